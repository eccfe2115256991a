// Projects, accounts, buckets and object metadata in SQLite (WAL mode, so that
// the command line can add accounts while a server uses the same database).
#include <sqlite3.h>

#include "Internal.h"

namespace storage::detail {
namespace {

// Keeps projects, accounts, buckets, objects and kept object versions in one SQLite connection,
// which the methods share under mutex_. A method prepares a Statement, binds values in placeholder
// order and steps it; ReadBucket and ReadObject turn the current row into the struct that is
// returned. Work that needs several writes, or a check before a write, runs inside a Transaction,
// which is undone unless Commit is reached. Object contents stay outside: PutObject, DeleteVersion
// and DeleteObject hand back the name of a file whose row is gone.
class Statement {
 public:
  // SQLite copies the SQL while preparing it, so callers may pass the c_str() of a temporary
  // string.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(const std::string& text) {
    // Parameters count from 1, hence the increment first; Bind calls must follow the placeholder
    // order. SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as dump() results
    // can be bound.
    sqlite3_bind_text(statement_, ++index_, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(std::int64_t value) {
    sqlite3_bind_int64(statement_, ++index_, value);
    return *this;
  }
  // True while there is a row.
  bool Step() {
    // The SQL runs here, not in the constructor, so an INSERT or DELETE needs one call too; it
    // runs to the end and returns false.
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
  }
  // Columns count from 0, unlike parameters. The text is fetched before its length because
  // fetching may convert the value. NULL reads as an empty string.
  std::string Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                : std::string();
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  int index_ = 0;
};

void Execute(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("database: " + text);
  }
}

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at once, so what a method checks first, such as that a bucket
  // exists, still holds when it writes, even with another process on the database.
  explicit Transaction(sqlite3* db) : db_(db) { Execute(db_, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    // Execute would throw, which a destructor must not do during unwinding. A return without
    // Commit, or a COMMIT that failed, ends here too.
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    Execute(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

const char* const kBucketColumns =
    "name, project, location, storage_class, created, updated, metageneration, extra";
// The 14 names must stay in step with positions 0 to 13 in ReadObject and with the placeholders
// and Bind calls in PutObject. KeepAsVersion uses them on both sides of its copy.
const char* const kObjectColumns =
    "bucket, name, file, size, content_type, md5, crc32c, storage_class, generation, "
    "metageneration, created, updated, metadata, extra";

BucketRow ReadBucket(const Statement& s) {
  BucketRow row;
  row.name = s.Text(0);
  row.project = s.Text(1);
  row.location = s.Text(2);
  row.storageClass = s.Text(3);
  row.created = s.Int(4);
  row.updated = s.Int(5);
  row.metageneration = s.Int(6);
  // With exceptions off, unparsable text gives a discarded value. That is no object, so the next
  // line makes it {}, as it does with a stored array or number.
  row.extra = nlohmann::json::parse(s.Text(7), nullptr, false);
  if (!row.extra.is_object()) row.extra = nlohmann::json::object();
  return row;
}

ObjectRow ReadObject(const Statement& s) {
  ObjectRow row;
  row.bucket = s.Text(0);
  row.name = s.Text(1);
  row.file = s.Text(2);
  row.size = s.Int(3);
  row.contentType = s.Text(4);
  row.md5 = s.Text(5);
  row.crc32c = s.Text(6);
  row.storageClass = s.Text(7);
  row.generation = s.Int(8);
  row.metageneration = s.Int(9);
  row.created = s.Int(10);
  row.updated = s.Int(11);
  row.metadata = nlohmann::json::parse(s.Text(12), nullptr, false);
  if (!row.metadata.is_object()) row.metadata = nlohmann::json::object();
  row.extra = nlohmann::json::parse(s.Text(13), nullptr, false);
  if (!row.extra.is_object()) row.extra = nlohmann::json::object();
  return row;
}

}  // namespace

Catalog::Catalog(const std::filesystem::path& file) {
  // It holds the accounts' e-mails and every object's name and metadata. SQLite gives its
  // journal and shared-memory files the mode of the database.
  EnsurePrivateFile(file);
  if (sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // text is copied before that.
    std::string text = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + file.string() + ": " + text);
  }
  // Waits up to 10 seconds for another process's lock. It comes before the first statement because
  // changing the journal mode and creating tables can already meet one.
  sqlite3_busy_timeout(db_, 10000);
  Execute(db_, "PRAGMA journal_mode=WAL");
  // In WAL mode this skips the sync at each commit: a power failure may lose the latest commits
  // but leaves the database consistent.
  Execute(db_, "PRAGMA synchronous=NORMAL");
  // Harmless to repeat at each start. The table objects is created without extra even in a new
  // database; the probe after it then fails and adds the column.
  Execute(db_,
          "CREATE TABLE IF NOT EXISTS projects(id TEXT PRIMARY KEY, number TEXT NOT NULL, "
          "  name TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS accounts(email TEXT PRIMARY KEY, certificate TEXT NOT NULL, "
          "  read_only INTEGER NOT NULL);"
          "CREATE TABLE IF NOT EXISTS account_projects(email TEXT NOT NULL, project TEXT NOT NULL, "
          "  PRIMARY KEY(email, project));"
          "CREATE TABLE IF NOT EXISTS buckets(name TEXT PRIMARY KEY, project TEXT NOT NULL, "
          "  location TEXT NOT NULL, storage_class TEXT NOT NULL, created INTEGER NOT NULL, "
          "  updated INTEGER NOT NULL, metageneration INTEGER NOT NULL, extra TEXT NOT NULL);"
          "CREATE INDEX IF NOT EXISTS buckets_by_project ON buckets(project, name);"
          "CREATE TABLE IF NOT EXISTS objects(bucket TEXT NOT NULL, name TEXT NOT NULL, "
          "  file TEXT NOT NULL, size INTEGER NOT NULL, content_type TEXT NOT NULL, "
          "  md5 TEXT NOT NULL, crc32c TEXT NOT NULL, storage_class TEXT NOT NULL, "
          "  generation INTEGER NOT NULL, metageneration INTEGER NOT NULL, "
          "  created INTEGER NOT NULL, updated INTEGER NOT NULL, metadata TEXT NOT NULL, "
          "  PRIMARY KEY(bucket, name)) WITHOUT ROWID;");
  // Directories made before objects had these members get the column.
  if (sqlite3_exec(db_, "SELECT extra FROM objects LIMIT 0", nullptr, nullptr, nullptr) != SQLITE_OK)
    Execute(db_, "ALTER TABLE objects ADD COLUMN extra TEXT NOT NULL DEFAULT '{}'");
  // Replaced and deleted objects of buckets with versioning on.
  Execute(db_,
          "CREATE TABLE IF NOT EXISTS versions(bucket TEXT NOT NULL, name TEXT NOT NULL, "
          "  file TEXT NOT NULL, size INTEGER NOT NULL, content_type TEXT NOT NULL, "
          "  md5 TEXT NOT NULL, crc32c TEXT NOT NULL, storage_class TEXT NOT NULL, "
          "  generation INTEGER NOT NULL, metageneration INTEGER NOT NULL, "
          "  created INTEGER NOT NULL, updated INTEGER NOT NULL, metadata TEXT NOT NULL, "
          "  extra TEXT NOT NULL, PRIMARY KEY(bucket, name, generation)) WITHOUT ROWID;");
}

Catalog::~Catalog() { sqlite3_close(db_); }

// The update in place keeps the row's rowid, by which Projects sorts, so a renamed project keeps
// its position in the list.
void Catalog::UpsertProject(const ProjectRow& project) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement(db_,
            "INSERT INTO projects(id, number, name) VALUES(?, ?, ?) ON CONFLICT(id) DO UPDATE "
            "SET number = excluded.number, name = excluded.name")
      .Bind(project.id).Bind(project.number).Bind(project.name).Step();
}

std::vector<ProjectRow> Catalog::Projects() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT id, number, name FROM projects ORDER BY rowid");
  std::vector<ProjectRow> rows;
  while (s.Step()) rows.push_back({s.Text(0), s.Text(1), s.Text(2)});
  return rows;
}

void Catalog::UpsertAccount(const AccountRow& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_);
  Statement(db_,
            "INSERT INTO accounts(email, certificate, read_only) VALUES(?, ?, ?) "
            "ON CONFLICT(email) DO UPDATE SET certificate = excluded.certificate, "
            "read_only = excluded.read_only")
      .Bind(account.email).Bind(account.certificate).Bind(std::int64_t{account.readOnly}).Step();
  // The project list is replaced, not extended. With a, b stored and b, c, c given, both old rows
  // go and b, c remain, the repeat being ignored.
  Statement(db_, "DELETE FROM account_projects WHERE email = ?").Bind(account.email).Step();
  for (const auto& project : account.projects)
    Statement(db_, "INSERT OR IGNORE INTO account_projects(email, project) VALUES(?, ?)")
        .Bind(account.email).Bind(project).Step();
  transaction.Commit();
}

std::optional<AccountRow> Catalog::Account(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT email, certificate, read_only FROM accounts WHERE email = ?");
  s.Bind(email);
  if (!s.Step()) return std::nullopt;
  AccountRow row{s.Text(0), s.Text(1), s.Int(2) != 0, {}};
  // The first query still stands on its row, which keeps SQLite's read transaction open, so both
  // queries see the same state. Ordering by rowid returns the projects as inserted.
  Statement projects(db_, "SELECT project FROM account_projects WHERE email = ? ORDER BY rowid");
  projects.Bind(email);
  while (projects.Step()) row.projects.push_back(projects.Text(0));
  return row;
}

// Leaves each row's project list empty; Account fills it.
std::vector<AccountRow> Catalog::Accounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, "SELECT email, certificate, read_only FROM accounts");
  std::vector<AccountRow> rows;
  while (s.Step()) rows.push_back({s.Text(0), s.Text(1), s.Int(2) != 0, {}});
  return rows;
}

bool Catalog::InsertBucket(const BucketRow& b) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_,
              "INSERT OR IGNORE INTO buckets(name, project, location, storage_class, created, "
              "updated, metageneration, extra) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  s.Bind(b.name).Bind(b.project).Bind(b.location).Bind(b.storageClass).Bind(b.created)
      .Bind(b.updated).Bind(b.metageneration).Bind(b.extra.dump()).Step();
  // A taken name is ignored without an error, so the count decides: 1 for inserted, 0 for taken.
  // It describes the connection's latest change and must be read under the same lock.
  return sqlite3_changes(db_) == 1;
}

std::optional<BucketRow> Catalog::Bucket(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string("SELECT ") + kBucketColumns + " FROM buckets WHERE name = ?").c_str());
  s.Bind(name);
  if (!s.Step()) return std::nullopt;
  return ReadBucket(s);
}

void Catalog::UpdateBucket(const BucketRow& b) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement(db_,
            "UPDATE buckets SET location = ?, storage_class = ?, updated = ?, metageneration = ?, "
            "extra = ? WHERE name = ?")
      .Bind(b.location).Bind(b.storageClass).Bind(b.updated).Bind(b.metageneration)
      .Bind(b.extra.dump()).Bind(b.name).Step();
}

Catalog::DeleteResult Catalog::DeleteBucket(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Declared before the Statements, so it is destroyed after them and a rollback finds none of
  // them open. The early returns below leave without Commit, having written nothing.
  Transaction transaction(db_);
  Statement exists(db_, "SELECT 1 FROM buckets WHERE name = ?");
  if (!exists.Bind(name).Step()) return DeleteResult::Missing;
  Statement objects(db_, "SELECT 1 FROM objects WHERE bucket = ? LIMIT 1");
  if (objects.Bind(name).Step()) return DeleteResult::NotEmpty;
  // Kept versions count as content: a bucket with no live objects is still NotEmpty while it has
  // any.
  Statement versions(db_, "SELECT 1 FROM versions WHERE bucket = ? LIMIT 1");
  if (versions.Bind(name).Step()) return DeleteResult::NotEmpty;
  Statement(db_, "DELETE FROM buckets WHERE name = ?").Bind(name).Step();
  transaction.Commit();
  return DeleteResult::Deleted;
}

std::vector<BucketRow> Catalog::Buckets(const std::string& project, const std::string& after,
                                        const std::string& prefix, int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string("SELECT ") + kBucketColumns +
                    " FROM buckets WHERE project = ? AND name > ? AND name >= ? ORDER BY name "
                    "LIMIT ?").c_str());
  s.Bind(project).Bind(after).Bind(prefix).Bind(std::int64_t{limit});
  std::vector<BucketRow> rows;
  while (s.Step()) {
    BucketRow row = ReadBucket(s);
    // Names sharing a prefix are adjacent, so the first one without it ends the list. For prefix
    // ab and buckets aa, ab1, abc, b, the query starts at ab1 and the loop stops at b.
    if (row.name.compare(0, prefix.size(), prefix) != 0) break;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<ObjectRow> Catalog::Object(const std::string& bucket, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement s(db_, (std::string("SELECT ") + kObjectColumns +
                    " FROM objects WHERE bucket = ? AND name = ?").c_str());
  s.Bind(bucket).Bind(name);
  if (!s.Step()) return std::nullopt;
  return ReadObject(s);
}

// Returns false and writes nothing if the bucket is missing. replacedFile is assigned just when an
// old row is replaced without being kept; otherwise it stays as passed.
bool Catalog::PutObject(const ObjectRow& o, std::string& replacedFile, bool keepReplaced) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_);
  Statement bucket(db_, "SELECT 1 FROM buckets WHERE name = ?");
  if (!bucket.Bind(o.bucket).Step()) return false;
  Statement old(db_, "SELECT file FROM objects WHERE bucket = ? AND name = ?");
  if (old.Bind(o.bucket).Bind(o.name).Step()) {
    // Has to happen before the INSERT OR REPLACE, which removes the old row that KeepAsVersion
    // copies from objects.
    if (keepReplaced) KeepAsVersion(o.bucket, o.name);
    else replacedFile = old.Text(0);
  }
  Statement(db_, (std::string("INSERT OR REPLACE INTO objects(") + kObjectColumns +
                  ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)").c_str())
      .Bind(o.bucket).Bind(o.name).Bind(o.file).Bind(o.size).Bind(o.contentType).Bind(o.md5)
      .Bind(o.crc32c).Bind(o.storageClass).Bind(o.generation).Bind(o.metageneration)
      .Bind(o.created).Bind(o.updated).Bind(o.metadata.dump()).Bind(o.extra.dump()).Step();
  transaction.Commit();
  return true;
}

// Copies the live row and leaves it for the caller to replace or delete. It must run under the
// caller's mutex_ and Transaction: locking again would deadlock, and without the transaction a
// failure could leave both copies.
void Catalog::KeepAsVersion(const std::string& bucket, const std::string& name) {
  Statement(db_, (std::string("INSERT OR REPLACE INTO versions(") + kObjectColumns + ") SELECT " +
                  kObjectColumns + " FROM objects WHERE bucket = ? AND name = ?").c_str())
      .Bind(bucket).Bind(name).Step();
}

std::optional<ObjectRow> Catalog::ObjectVersion(const std::string& bucket, const std::string& name,
                                                std::int64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const char* table : {"objects", "versions"}) {
    Statement s(db_, (std::string("SELECT ") + kObjectColumns + " FROM " + table +
                      " WHERE bucket = ? AND name = ? AND generation = ?").c_str());
    s.Bind(bucket).Bind(name).Bind(generation);
    if (s.Step()) return ReadObject(s);
  }
  return std::nullopt;
}

// Removes one generation, live or kept, and returns its file name. A live row removed this way is
// not copied to versions, and no older version takes its place.
std::optional<std::string> Catalog::DeleteVersion(const std::string& bucket, const std::string& name,
                                                  std::int64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_);
  for (const char* table : {"objects", "versions"}) {
    Statement old(db_, (std::string("SELECT file FROM ") + table +
                        " WHERE bucket = ? AND name = ? AND generation = ?").c_str());
    if (!old.Bind(bucket).Bind(name).Bind(generation).Step()) continue;
    std::string file = old.Text(0);
    Statement(db_, (std::string("DELETE FROM ") + table + " WHERE bucket = ? AND name = ? AND generation = ?").c_str())
        .Bind(bucket).Bind(name).Bind(generation).Step();
    transaction.Commit();
    return file;
  }
  return std::nullopt;
}

std::vector<ObjectRow> Catalog::ListObjects(const ObjectQuery& q) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string columns = kObjectColumns;
  // With versions wanted, live and kept rows form one subquery with the same column names, so the
  // conditions below fit either source.
  const std::string source =
      q.versions ? "(SELECT " + columns + " FROM objects WHERE bucket = ?1 UNION ALL SELECT " + columns +
                       " FROM versions WHERE bucket = ?1)"
                 : std::string("objects");
  // "name >= after" keeps the search a range of the primary key; the row at `after`
  // itself passes only at a later generation.
  std::string sql = "SELECT " + columns + " FROM " + source +
                    " WHERE bucket = ?1 AND name >= ?2 AND NOT (name = ?2 AND generation <= ?3) AND name >= ?4"
                    " AND name >= ?5";
  if (!q.end.empty()) sql += " AND name < ?6";
  // Generation orders the rows of one name, which resuming relies on: after name b at generation
  // 5, the row b 5 is skipped while b 7 and then c follow.
  sql += q.versions ? " ORDER BY name, generation LIMIT ?7" : " ORDER BY name LIMIT ?7";
  Statement s(db_, sql.c_str());
  // Each value is bound once although ?1 and ?2 occur repeatedly. Without an end, ?6 is absent
  // from the SQL, but ?7 still makes SQLite number seven parameters, so the order holds.
  s.Bind(q.bucket).Bind(q.after).Bind(q.afterGeneration).Bind(q.prefix).Bind(q.start).Bind(q.end)
      .Bind(std::int64_t{q.limit});
  std::vector<ObjectRow> rows;
  while (s.Step()) {
    ObjectRow row = ReadObject(s);
    if (row.name.compare(0, q.prefix.size(), q.prefix) != 0) break;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Matching the generation makes this do nothing if the object was replaced since the caller read
// it. File, size and checksums are not written, and kept versions are not touched.
void Catalog::UpdateObject(const ObjectRow& o) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement(db_,
            "UPDATE objects SET content_type = ?, metadata = ?, metageneration = ?, updated = ?, "
            "storage_class = ?, extra = ? WHERE bucket = ? AND name = ? AND generation = ?")
      .Bind(o.contentType).Bind(o.metadata.dump()).Bind(o.metageneration).Bind(o.updated)
      .Bind(o.storageClass).Bind(o.extra.dump())
      .Bind(o.bucket).Bind(o.name).Bind(o.generation).Step();
}

// No value means there was no such live object; an empty string means the row moved to versions,
// which still needs the file; otherwise the result is the file of the deleted row.
std::optional<std::string> Catalog::DeleteObject(const std::string& bucket, const std::string& name,
                                                 bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_);
  Statement old(db_, "SELECT file FROM objects WHERE bucket = ? AND name = ?");
  if (!old.Bind(bucket).Bind(name).Step()) return std::nullopt;
  std::string file = keep ? std::string() : old.Text(0);
  if (keep) KeepAsVersion(bucket, name);
  Statement(db_, "DELETE FROM objects WHERE bucket = ? AND name = ?").Bind(bucket).Bind(name).Step();
  transaction.Commit();
  return file;
}

}  // namespace storage::detail
