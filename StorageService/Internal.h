// Pieces of the local storage service shared between its sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace storage::detail {

// A failure that becomes an error reply.
struct ApiError : std::runtime_error {
  ApiError(int status, std::string reason, const std::string& message)
      : std::runtime_error(message), status(status), reason(std::move(reason)) {}
  int status;
  std::string reason;
};

// --- crypto and encodings (Crypto.cpp) ---
std::string RandomToken(std::size_t bytes);  // base64url, no padding
std::string Base64(const std::string& bytes);
std::string Base64Url(const std::string& bytes);
std::optional<std::string> Base64UrlDecode(const std::string& text);
// Page and rewrite tokens are standard base64 that always holds '+', '/' and '=', as
// the real service's may: a client that does not percent-encode them in a query
// loses them. A page token carries the last name of its page.
std::string PageToken(const std::string& lastName);
std::optional<std::string> PageTokenStart(const std::string& token);  // the name, or none
std::string RewriteToken();  // random

struct KeyAndCertificate {
  std::string keyPem, certificatePem;
};
// RSA 2048 keys, made once per process and slot: making one takes seconds in a 32-bit
// build, and a test process starts many services. Callers give every role and every
// account of one data directory its own slot.
std::string PooledKeyPem(std::size_t slot);
std::string PublicKeyOfKey(const std::string& keyPem);                  // DER
std::string PublicKeyOfCertificate(const std::string& certificatePem);  // DER
// A CA with basicConstraints CA:TRUE.
KeyAndCertificate MakeAuthority(const std::string& commonName, const std::string& keyPem);
// A server certificate signed by the authority, with the given subject alternative names
// ("IP:127.0.0.1,DNS:localhost").
KeyAndCertificate MakeServerCertificate(const KeyAndCertificate& authority,
                                        const std::string& commonName,
                                        const std::string& alternativeNames,
                                        const std::string& keyPem);
// The self-signed certificate of a service account's key.
std::string MakeAccountCertificate(const std::string& email, const std::string& keyPem);
// The id of the key a certificate holds, as a JSON key file and a login token's "kid"
// give it: the SHA-1 of its public key in 40 hexadecimal digits.
std::string KeyId(const std::string& certificatePem);
// A self-signed key pair for a service account; writes the PKCS#12 file and returns the
// certificate PEM.
std::string MakeAccountKeyFile(const std::string& email, const std::string& password,
                               const std::filesystem::path& keyFile, const std::string& keyPem);
// RS256 (RSASSA-PKCS1-v1_5 with SHA-256) against the certificate's public key.
bool VerifyRs256(const std::string& certificatePem, const std::string& input,
                 const std::string& signature);

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const char* data, std::size_t length);
  std::string Finish();  // the 16 raw bytes
 private:
  void* context_;
};

std::uint32_t Crc32c(std::uint32_t crc, const char* data, std::size_t length);  // start with 0
std::string Crc32cText(std::uint32_t crc);  // base64 of the big-endian bytes

// --- files with 64-bit offsets (Files.cpp) ---
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  static File OpenRead(const std::filesystem::path& path);  // throws on failure
  static File Create(const std::filesystem::path& path);    // new file, write only
  static File OpenAppend(const std::filesystem::path& path);  // existing file, writes at its end
  bool IsOpen() const { return fd_ >= 0; }
  void WriteAll(const char* data, std::size_t length);      // throws on failure
  // Reads up to length bytes at offset; returns the count (0 at the end), -1 on error.
  long long ReadAt(std::uint64_t offset, char* data, std::size_t length) const;
  std::uint64_t Size() const;
  void Close();

 private:
  friend void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes, bool secret);
  int fd_ = -1;
};

// Writes a whole file through "PATH.new", made with its final mode from the start (0600
// for a secret, else 0644 less the umask: never wider, then narrowed), renamed over PATH.
void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes, bool secret);
// Creates a file that holds a secret, 0600, when it is missing; one that an older build
// left readable to others is narrowed.
void EnsurePrivateFile(const std::filesystem::path& path);

// --- metadata in SQLite (Catalog.cpp) ---
struct ProjectRow {
  std::string id, number, name;
};
struct AccountRow {
  std::string email, certificate;
  bool readOnly = false;
  std::vector<std::string> projects;
};
struct BucketRow {
  std::string name, project, location, storageClass;
  std::int64_t created = 0, updated = 0, metageneration = 1;
  nlohmann::json extra = nlohmann::json::object();  // acl, lifecycle, logging, versioning, labels, iamConfiguration, cors
};
struct ObjectRow {
  std::string bucket, name, file, contentType, md5, crc32c, storageClass;
  std::int64_t size = 0, generation = 0, metageneration = 1, created = 0, updated = 0;
  nlohmann::json metadata = nlohmann::json::object();
  nlohmann::json extra = nlohmann::json::object();  // cacheControl, contentDisposition, contentEncoding, contentLanguage
};

// One page of an object listing, in name order (and generation order with versions).
struct ObjectQuery {
  std::string bucket;
  std::string after;                 // names after this one (or this name at a later generation)
  std::int64_t afterGeneration = std::numeric_limits<std::int64_t>::max();
  std::string prefix, start, end;    // end: names before it, "" for no bound
  bool versions = false;             // also the replaced and deleted versions
  int limit = 1000;
};

class Catalog {
 public:
  explicit Catalog(const std::filesystem::path& file);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  void UpsertProject(const ProjectRow& project);
  std::vector<ProjectRow> Projects();
  void UpsertAccount(const AccountRow& account);
  std::optional<AccountRow> Account(const std::string& email);
  std::vector<AccountRow> Accounts();  // without their projects

  bool InsertBucket(const BucketRow& bucket);  // false when the name is taken
  std::optional<BucketRow> Bucket(const std::string& name);
  void UpdateBucket(const BucketRow& bucket);
  enum class DeleteResult { Deleted, Missing, NotEmpty };
  DeleteResult DeleteBucket(const std::string& name);
  // Buckets of a project in name order, names after `after`, at most `limit`.
  std::vector<BucketRow> Buckets(const std::string& project, const std::string& after,
                                 const std::string& prefix, int limit);

  std::optional<ObjectRow> Object(const std::string& bucket, const std::string& name);
  // Inserts or replaces; false when the bucket is gone. `replacedFile` gets the file of the
  // object it replaced, or stays empty.
  // With `keepReplaced` (versioning on) the replaced object stays as an older version.
  bool PutObject(const ObjectRow& object, std::string& replacedFile, bool keepReplaced = false);
  std::vector<ObjectRow> ListObjects(const ObjectQuery& query);
  // The live object or an older version with that generation.
  std::optional<ObjectRow> ObjectVersion(const std::string& bucket, const std::string& name,
                                         std::int64_t generation);
  // The removed version's file, or nothing when there was none.
  std::optional<std::string> DeleteVersion(const std::string& bucket, const std::string& name,
                                           std::int64_t generation);
  void UpdateObject(const ObjectRow& object);  // metadata, content type, metageneration
  // The removed object's file, or nothing when there was none.
  // With `keep` the object stays as an older version and the file given back is empty.
  std::optional<std::string> DeleteObject(const std::string& bucket, const std::string& name,
                                          bool keep = false);

 private:
  void KeepAsVersion(const std::string& bucket, const std::string& name);  // inside a transaction
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

// --- times ---
std::int64_t NowMilliseconds();
std::string FormatTime(std::int64_t milliseconds);  // RFC 3339, milliseconds, Z

}  // namespace storage::detail
