// The project listing and the bucket routes: list, get, insert, patch, delete and the ACL,
// with the checks of names, lifecycle rules, logging, versioning, labels and CORS rules.
#include <cctype>
#include <cstring>

#include "ServiceImpl.h"

namespace storage {

namespace {

// Serves the bucket part of a storage JSON API: a request is checked, turned into a catalog row or
// looked up as one, and answered as a JSON resource. The free Check functions throw on bad input
// and return the value to store, so the handlers build a local row first and write it to the
// catalog only once the whole body has passed. ProjectFor and BucketFor combine lookup with the
// account's access check, and the handlers go through them before touching a project or bucket.
// Edits of an existing bucket read, change and rewrite the whole row, so PatchBucket, InsertAcl
// and DeleteAcl hold bucketEditMutex from the read to the write. AddBucket repeats the insert
// defaults for callers that have no request or session.
constexpr std::size_t kMaxBucketName = 222;

// The naming rules for new buckets; an empty text when the name keeps them all.
std::string BucketNameProblem(const std::string& name) {
  if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") != std::string::npos)
    return "Bucket names may hold only lowercase letters, digits, hyphens, underscores and dots.";
  const auto pieces = Split(name, '.');
  for (const auto& piece : pieces) {
    // The length test must come before the edge test below, because front() and back() need a part
    // that is not empty. A name without dots is a single part, so for it 63 is the limit for the
    // whole name.
    if (piece.size() < 3 || piece.size() > 63)
      return "Every dot-separated part of a bucket name must have 3 to 63 characters.";
    // The character set was checked above, so a part that does not start or end with a hyphen or
    // underscore must start and end with a letter or digit there.
    for (char edge : {piece.front(), piece.back()})
      if (edge == '-' || edge == '_')
        return "A bucket name and each dot-separated part must begin and end with a letter or "
               "digit.";
  }
  if (pieces.size() > 1) {
    // This cap matters only with dots: four parts of 63 characters and three dots would make 255
    // and pass the part test alone.
    if (name.size() > kMaxBucketName) return "A bucket name with dots may have at most 222 characters.";
    if (name.find_first_not_of("0123456789.") == std::string::npos)
      return "A bucket name cannot be an IP address.";
  }
  // rfind with position 0 can match only at the start, so it is a prefix test; the second word is
  // searched for anywhere in the name.
  if (name.rfind("lorv", 0) == 0 || name.find("lorvex") != std::string::npos)
    return "A bucket name cannot begin with \"lorv\" or contain \"lorvex\".";
  return {};
}

// Tests the shape and not the calendar: ten characters, hyphens at positions 4 and 7, digits in
// the other eight. The length is tested first so that the indexes below exist.
bool IsDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Parsed non-negative numbers may be held as unsigned, and one above the long long range turns
// negative in the first test. 18446744073709551615 reads as -1 there and is accepted by the second
// test. A value with a fraction part such as 3.0 is a float and fails both.
bool IsCount(const json& value) {
  return (value.is_number_integer() && value.get<long long>() >= 0) || value.is_number_unsigned();
}

// A lifecycle rule set as the bucket resource holds it; throws on anything else.
json CheckLifecycle(const json& lifecycle) {
  if (!lifecycle.is_object()) BadRequest("\"lifecycle\" must be an object or null.");
  for (auto it = lifecycle.begin(); it != lifecycle.end(); ++it)
    if (it.key() != "rule") BadRequest("Unknown member \"lifecycle." + it.key() + "\".");
  json rules = json::array();
  if (!lifecycle.contains("rule")) return rules;
  if (!lifecycle["rule"].is_array()) BadRequest("\"lifecycle.rule\" must be an array.");
  for (const auto& rule : lifecycle["rule"]) {
    if (!rule.is_object()) BadRequest("Every lifecycle rule must be an object.");
    for (auto it = rule.begin(); it != rule.end(); ++it)
      if (it.key() != "action" && it.key() != "condition")
        BadRequest("Unknown member \"" + it.key() + "\" in a lifecycle rule.");
    if (!rule.contains("action") || !rule["action"].is_object())
      BadRequest("A lifecycle rule needs an \"action\" object.", "required");
    const json& action = rule["action"];
    if (!action.contains("type") || !action["type"].is_string())
      BadRequest("A lifecycle action needs a \"type\" text.", "required");
    const std::string type = action["type"];
    for (auto it = action.begin(); it != action.end(); ++it)
      if (it.key() != "type" && it.key() != "storageClass")
        BadRequest("Unknown member \"" + it.key() + "\" in a lifecycle action.");
    if (type == "SetStorageClass") {
      if (!action.contains("storageClass") || !action["storageClass"].is_string() ||
          !IsStorageClass(action["storageClass"]))
        BadRequest("A SetStorageClass action needs a valid \"storageClass\".");
    } else if (type == "Delete" || type == "AbortIncompleteMultipartUpload") {
      if (action.contains("storageClass")) BadRequest("A " + type + " action takes no storage class.");
    } else {
      BadRequest("Unknown lifecycle action type \"" + type + "\".");
    }
    json condition = rule.contains("condition") ? rule["condition"] : json::object();
    if (!condition.is_object()) BadRequest("A lifecycle \"condition\" must be an object.");
    for (auto it = condition.begin(); it != condition.end(); ++it) {
      const std::string& key = it.key();
      const json& value = it.value();
      if (key == "age" || key == "numNewerVersions" || key == "daysSinceCustomTime" ||
          key == "daysSinceNoncurrentTime") {
        if (!IsCount(value) || value.get<unsigned long long>() > 2147483647u)
          BadRequest("\"" + key + "\" must be a non-negative 32-bit integer.");
      } else if (key == "createdBefore" || key == "customTimeBefore" || key == "noncurrentTimeBefore") {
        if (!value.is_string() || !IsDate(value)) BadRequest("\"" + key + "\" must be a date YYYY-MM-DD.");
      } else if (key == "isLive") {
        if (!value.is_boolean()) BadRequest("\"isLive\" must be true or false.");
      } else if (key == "matchesStorageClass") {
        if (!value.is_array()) BadRequest("\"matchesStorageClass\" must be an array.");
        for (const auto& item : value)
          if (!item.is_string() || !IsStorageClass(item))
            BadRequest("\"matchesStorageClass\" holds an unknown storage class.");
      } else if (key == "matchesPrefix" || key == "matchesSuffix") {
        if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const json& item) {
              return item.is_string() && ValidUtf8(item.get<std::string>());
            }))
          BadRequest("\"" + key + "\" must be an array of texts.");
      } else if (key == "matchesPattern") {
        if (!value.is_string() || !ValidUtf8(value.get<std::string>()))
          BadRequest("\"matchesPattern\" must be a text.");
      } else if (key == "sizeAboveBytes" || key == "sizeBelowBytes") {
        // int64 values travel as texts of digits.
        if (!value.is_string() || value.get<std::string>().empty() || value.get<std::string>().size() > 18 ||
            value.get<std::string>().find_first_not_of("0123456789") != std::string::npos)
          BadRequest("\"" + key + "\" must be a text of decimal digits.");
      } else {
        BadRequest("Unknown lifecycle condition \"" + key + "\".");
      }
    }
    rules.push_back({{"action", action}, {"condition", condition}});
  }
  return rules;
}

json CheckLogging(const json& logging) {
  if (!logging.is_object()) BadRequest("\"logging\" must be an object or null.");
  for (auto it = logging.begin(); it != logging.end(); ++it)
    if (it.key() != "logBucket" && it.key() != "logObjectPrefix")
      BadRequest("Unknown member \"logging." + it.key() + "\".");
  if (!logging.contains("logBucket") || !logging["logBucket"].is_string() ||
      std::string(logging["logBucket"]).empty())
    BadRequest("\"logging.logBucket\" must be a bucket name.", "required");
  if (logging.contains("logObjectPrefix") && !logging["logObjectPrefix"].is_string())
    BadRequest("\"logging.logObjectPrefix\" must be a text.");
  // Logging set without a prefix is kept, and returned, without one.
  json out = {{"logBucket", logging["logBucket"]}};
  if (logging.contains("logObjectPrefix")) out["logObjectPrefix"] = logging["logObjectPrefix"];
  return out;
}

// An empty object is read as versioning off. Null is refused, unlike for lifecycle, logging,
// labels and cors in a patch, because PatchBucket hands it straight to this check.
json CheckVersioning(const json& versioning) {
  if (!versioning.is_object()) BadRequest("\"versioning\" must be an object.");
  for (auto it = versioning.begin(); it != versioning.end(); ++it)
    if (it.key() != "enabled" || !it.value().is_boolean())
      BadRequest("\"versioning\" holds only \"enabled\", true or false.");
  return {{"enabled", versioning.value("enabled", false)}};
}

// Null values pass because in a patch a null label is the request to remove that label.
json CheckLabels(const json& labels) {
  if (!labels.is_object()) BadRequest("\"labels\" must be an object.");
  for (auto it = labels.begin(); it != labels.end(); ++it)
    if (!it.value().is_string() && !it.value().is_null())
      BadRequest("Label values must be texts.");
  return labels;
}

// Cross-origin rules as the bucket resource holds them; an empty list is none.
json CheckCors(const json& cors) {
  if (!cors.is_array()) BadRequest("\"cors\" must be an array of rules or null.");
  for (const auto& rule : cors) {
    if (!rule.is_object()) BadRequest("Every CORS rule must be an object.");
    for (auto it = rule.begin(); it != rule.end(); ++it) {
      const std::string& key = it.key();
      const json& value = it.value();
      if (key == "origin" || key == "method" || key == "responseHeader") {
        // The UTF-8 test matters because the rules are later written with dump(), which by default
        // throws on malformed text.
        if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const json& item) {
              return item.is_string() && ValidUtf8(item.get<std::string>());
            }))
          BadRequest("\"cors." + key + "\" must be an array of texts.");
      } else if (key == "maxAgeSeconds") {
        if (!IsCount(value)) BadRequest("\"cors.maxAgeSeconds\" must be a non-negative integer.");
      } else {
        BadRequest("Unknown member \"" + key + "\" in a CORS rule.");
      }
    }
  }
  // The rules come back unchanged. The callers use the result only to see whether the list is
  // empty, and then store the value they passed in.
  return cors;
}

bool IsRole(const std::string& role) { return role == "OWNER" || role == "WRITER" || role == "READER"; }

}  // namespace

// The list is built once, on the first call, and shared from then on. IsStorageClass and
// StorageClassOf both read it, so a class added here is accepted by both.
const std::vector<std::string>& StorageClasses() {
  static const std::vector<std::string> classes = {
      "STANDARD", "NEARLINE", "COLDLINE", "ARCHIVE", "MULTI_REGIONAL", "REGIONAL",
      "DURABLE_REDUCED_AVAILABILITY"};
  return classes;
}
bool IsStorageClass(const std::string& text) {
  const auto& classes = StorageClasses();
  return std::find(classes.begin(), classes.end(), text) != classes.end();
}
// Returns the listed spelling and not the client's, so "nearline" is stored as "NEARLINE". A value
// that is not a string skips the loop and is refused like an unknown name. Nothing is returned
// after BadRequest, so this relies on it throwing.
std::string StorageClassOf(const json& value) {
  if (value.is_string())
    for (const auto& known : StorageClasses())
      if (EqualsIgnoreCase(value.get<std::string>(), known)) return known;
  BadRequest("Unknown storage class.");
}

// --- projects ---

// Both common forms of project listing, paged as the bucket and object lists
// are. The page token holds "+", "/" and "=", which a client must
// percent-encode for it to arrive whole.
namespace {

std::string ProjectPageToken(std::size_t start) { return "p+/" + std::to_string(start) + "="; }

std::size_t ProjectPageStart(const std::string& token) {
  if (token.empty()) return 0;
  const std::string digits = token.size() > 4 ? token.substr(3, token.size() - 4) : std::string();
  if (token.compare(0, 3, "p+/") != 0 || token.back() != '=' || digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    BadRequest("Invalid page token.");
  return static_cast<std::size_t>(std::stoul(digits));
}

}  // namespace

void LocalStorageService::Impl::ListProjects(Call& c, ProjectListing form) {
  std::vector<detail::ProjectRow> seen;
  for (const auto& p : catalog->Projects())
    if (c.Sees(p.id)) seen.push_back(p);
  const std::size_t start = std::min(ProjectPageStart(c.Query("pageToken")), seen.size());
  const std::size_t end = std::min(seen.size(), start + static_cast<std::size_t>(PageSize(c)));
  json projects = json::array();
  for (std::size_t i = start; i < end; ++i) {
    const auto& p = seen[i];
    if (form == ProjectListing::Registry)
      projects.push_back({{"kind", "registry#project"},
                          {"id", p.id},
                          {"numericId", p.number},
                          {"projectReference", {{"projectId", p.id}}},
                          {"friendlyName", p.name}});
    else
      projects.push_back({{"projectId", p.id},
                          {"projectNumber", p.number},
                          {"name", p.name},
                          {"lifecycleState", "ACTIVE"},
                          {"createTime", "2024-01-01T00:00:00.000Z"},
                          {"labels", json::object()}});
  }
  json reply = json::object();
  if (form == ProjectListing::Registry) reply["kind"] = "registry#projectList";
  // The other form leaves "projects" out of an empty list.
  if (form == ProjectListing::Registry || !projects.empty()) reply["projects"] = std::move(projects);
  if (end < seen.size()) reply["nextPageToken"] = ProjectPageToken(end);
  if (form == ProjectListing::Registry) reply["totalItems"] = seen.size();
  SendJson(c, 200, reply);
}

// The project a bucket request names, by id or number, that the account sees.
detail::ProjectRow LocalStorageService::Impl::ProjectFor(const Call& c, const std::string& idOrNumber) {
  if (idOrNumber.empty()) BadRequest("Required parameter: project", "required");
  // The first project whose id or number equals the text decides the outcome. If the account
  // cannot see it the search ends with 403, and 404 is left for a text that matches no project.
  for (const auto& p : catalog->Projects())
    if (p.id == idOrNumber || p.number == idOrNumber) {
      if (!c.Sees(p.id))
        throw ApiError(403, "forbidden",
                       c.session.email + " does not have storage.buckets.list access to the project " + p.id + ".");
      return p;
    }
  throw ApiError(404, "notFound", "Unknown project id: " + idOrNumber);
}

// Falls back to "0" for an unknown id instead of throwing, so a bucket whose project row is absent
// can still be described. It reads the whole project list on each call, and BucketResource calls
// it once for each bucket.
std::string LocalStorageService::Impl::ProjectNumber(const std::string& id) {
  for (const auto& p : catalog->Projects())
    if (p.id == id) return p.number;
  return "0";
}

// --- buckets ---

detail::BucketRow LocalStorageService::Impl::BucketFor(const Call& c, const std::string& name) {
  // Access to a bucket is decided by its project alone; the stored ACL plays no part here. A
  // missing bucket gives 404 before access is tested. The returned row is the caller's own copy,
  // and changes to it reach the database only through UpdateBucket.
  auto bucket = catalog->Bucket(name);
  if (!bucket) NotFound("The specified bucket does not exist.");
  if (!c.Sees(bucket->project))
    throw ApiError(403, "forbidden",
                   c.session.email + " does not have storage access to the bucket " + name + ".");
  return std::move(*bucket);
}

// Expands a stored pair of entity and role into the full resource. The entry must hold both
// members, since they are read without a test.
json LocalStorageService::Impl::AclEntry(const std::string& bucket, const json& entry) {
  const std::string entity = entry["entity"];
  json out = {{"kind", "storage#bucketAccessControl"},
              {"id", bucket + "/" + entity},
              {"selfLink", Origin() + "/storage/v1/b/" + PercentEncode(bucket) + "/acl/" + PercentEncode(entity)},
              {"bucket", bucket},
              {"entity", entity},
              {"role", entry["role"]},
              {"etag", "CAE="}};
  // The email is what follows the prefix: "group-team" gives "team". Entities such as
  // "project-owners-123" match neither prefix and get no email member.
  for (const char* prefix : {"user-", "group-"})
    if (entity.rfind(prefix, 0) == 0) out["email"] = entity.substr(std::strlen(prefix));
  return out;
}

// Builds the client's view from the row. The optional settings appear only if they are stored, so
// a bucket without labels has no "labels" member rather than an empty one. The etag is derived
// from the metageneration, which is why an edit must raise that number for clients to notice the
// change.
json LocalStorageService::Impl::BucketResource(const detail::BucketRow& b, bool full) {
  const std::string number = ProjectNumber(b.project);
  json out = {{"kind", "storage#bucket"},
              {"selfLink", Origin() + "/storage/v1/b/" + PercentEncode(b.name)},
              {"id", b.name},
              {"name", b.name},
              {"projectNumber", number},
              {"metageneration", std::to_string(b.metageneration)},
              {"location", b.location},
              {"storageClass", b.storageClass},
              {"etag", detail::Base64("metageneration " + std::to_string(b.metageneration))},
              {"timeCreated", detail::FormatTime(b.created)},
              {"updated", detail::FormatTime(b.updated)},
              {"locationType", b.location.find('-') == std::string::npos ? "multi-region" : "region"}};
  if (b.extra.contains("versioning")) out["versioning"] = b.extra["versioning"];
  if (b.extra.contains("logging")) out["logging"] = b.extra["logging"];
  if (b.extra.contains("lifecycle")) out["lifecycle"] = b.extra["lifecycle"];
  if (b.extra.contains("labels")) out["labels"] = b.extra["labels"];
  if (b.extra.contains("iamConfiguration")) out["iamConfiguration"] = b.extra["iamConfiguration"];
  if (b.extra.contains("cors")) out["cors"] = b.extra["cors"];
  // The ACL entries come from the row, while the default object ACL and the owner are made up here
  // from the project number and are not stored.
  if (full) {
    json acl = json::array();
    for (const auto& entry : b.extra.value("acl", nlohmann::json::array()))
      acl.push_back(AclEntry(b.name, entry));
    out["acl"] = std::move(acl);
    out["defaultObjectAcl"] = json::array(
        {{{"kind", "storage#objectAccessControl"}, {"entity", "project-owners-" + number}, {"role", "OWNER"}}});
    out["owner"] = {{"entity", "project-owners-" + number}};
  }
  return out;
}

// A missing projection counts as noAcl, and any other word is refused. Insert and patch call this
// before they write, so a bad parameter cannot fail a request whose change is already stored.
bool LocalStorageService::Impl::FullProjection(const Call& c) {
  const std::string projection = c.Query("projection");
  if (!projection.empty() && projection != "full" && projection != "noAcl")
    BadRequest("Invalid projection: " + projection);
  return projection == "full";
}

void LocalStorageService::Impl::ListBuckets(Call& c) {
  const auto project = ProjectFor(c, c.Query("project"));
  const bool full = FullProjection(c);
  const int size = PageSize(c);
  auto rows = catalog->Buckets(project.id, PageStart(c), c.Query("prefix"), size + 1);
  json out = {{"kind", "storage#buckets"}};
  if (static_cast<int>(rows.size()) > size) {
    rows.resize(static_cast<std::size_t>(size));
    out["nextPageToken"] = detail::PageToken(rows.back().name);
  }
  if (!rows.empty()) {
    json items = json::array();
    for (const auto& row : rows) items.push_back(BucketResource(row, full));
    out["items"] = std::move(items);
  }
  SendJson(c, 200, out);
}

void LocalStorageService::Impl::GetBucket(Call& c, const std::string& name) {
  SendJson(c, 200, BucketResource(BucketFor(c, name), FullProjection(c)));
}

void LocalStorageService::Impl::InsertBucket(Call& c) {
  RequireWrite(c);
  const auto project = ProjectFor(c, c.Query("project"));
  const bool full = FullProjection(c);
  const json body = ParseJsonBody(c, true);
  detail::BucketRow row;
  row.project = project.id;
  row.location = "US";
  row.storageClass = "STANDARD";
  // Members may come in any order, so the loop only fills the row and the checks of the name wait
  // until it ends. Unknown members are refused here, whereas a patch ignores them.
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    if (key == "kind") {
      if (value != "storage#bucket") BadRequest("\"kind\" must be storage#bucket.");
    } else if (key == "name") {
      if (!value.is_string()) BadRequest("\"name\" must be a text.");
      row.name = value;
    } else if (key == "location") {
      if (!value.is_string() || std::string(value).empty() || std::string(value).size() > 64)
        BadRequest("\"location\" must be a location name.");
      row.location = value;
      // Locations are stored in capitals, so "us-east1" becomes "US-EAST1". The lambda takes an
      // unsigned char because toupper is undefined for negative values.
      std::transform(row.location.begin(), row.location.end(), row.location.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    } else if (key == "storageClass") {
      row.storageClass = StorageClassOf(value);
    } else if (key == "versioning") {
      row.extra["versioning"] = CheckVersioning(value);
    } else if (key == "labels") {
      row.extra["labels"] = CheckLabels(value);
    } else if (key == "lifecycle") {
      if (!value.is_null()) {
        const json rules = CheckLifecycle(value);
        // An empty rule list is the same as none and leaves no member behind, which matches what a
        // patch does.
        if (!rules.empty()) row.extra["lifecycle"] = {{"rule", rules}};
      }
    } else if (key == "logging") {
      if (!value.is_null()) row.extra["logging"] = CheckLogging(value);
    } else if (key == "cors") {
      if (!value.is_null() && !CheckCors(value).empty()) row.extra["cors"] = value;
    } else {
      BadRequest("Unknown member \"" + key + "\" in a bucket.");
    }
  }
  if (row.name.empty()) BadRequest("Required: the bucket's \"name\".", "required");
  // This comes before the naming rules so that an overlong name is not repeated in the error text
  // below.
  if (row.name.size() > kMaxBucketName) BadRequest("Invalid bucket name: the name is too long.");
  if (const std::string problem = BucketNameProblem(row.name); !problem.empty())
    BadRequest("Invalid bucket name: '" + row.name + "'. " + problem);
  const std::string number = project.number;
  // The default entries name the project by its number, not its id. AddBucket writes the same
  // three, so a change here belongs there too.
  row.extra["acl"] = nlohmann::json::array({{{"entity", "project-owners-" + number}, {"role", "OWNER"}},
                                            {{"entity", "project-editors-" + number}, {"role", "OWNER"}},
                                            {{"entity", "project-viewers-" + number}, {"role", "READER"}}});
  row.created = row.updated = detail::NowMilliseconds();
  // No lookup is made beforehand: the name is the table's primary key, so the insert itself
  // decides between two requests for one name, and the loser gets false and the 409.
  if (!catalog->InsertBucket(row))
    throw ApiError(409, "conflict",
                   "The requested bucket name is not available. The bucket namespace is shared "
                   "by all users of the system. Please select a different name and try again.");
  SendJson(c, 200, BucketResource(row, full));
}

// The bucket's access settings as clients send them: uniform access on or off, and the
// public-access prevention word.
static json CheckIamConfiguration(const json& value) {
  if (!value.is_object()) BadRequest("\"iamConfiguration\" must be an object.");
  // The result is built anew from known members, so unknown ones are dropped without an error. A
  // member the client did not send stays absent rather than being stored as off.
  json out = json::object();
  for (const char* member : {"uniformBucketLevelAccess", "bucketPolicyOnly"}) {
    if (!value.contains(member)) continue;
    const json& access = value[member];
    if (!access.is_object() || (access.contains("enabled") && !access["enabled"].is_boolean()))
      BadRequest("\"iamConfiguration." + std::string(member) + "\" must be an object with \"enabled\" true or false.");
    out[member] = {{"enabled", access.value("enabled", false)}};
  }
  if (value.contains("publicAccessPrevention")) {
    if (!value["publicAccessPrevention"].is_string())
      BadRequest("\"iamConfiguration.publicAccessPrevention\" must be a text.");
    // Any text is kept as sent; only its type is checked.
    out["publicAccessPrevention"] = value["publicAccessPrevention"];
  }
  return out;
}

// A patch changes the members the body holds; an update (replace) also clears the
// writable ones it leaves out. Read-only members (name, id, location, timeCreated, ...)
// and unknown ones are ignored, as the JSON API does; a known member of the wrong type
// is refused.
void LocalStorageService::Impl::PatchBucket(Call& c, const std::string& name, bool replace) {
  RequireWrite(c);
  const json body = ParseJsonBody(c, true);
  const bool full = FullProjection(c);
  std::lock_guard<std::mutex> lock(bucketEditMutex);
  auto row = BucketFor(c, name);
  if (replace)
    for (const char* member : {"lifecycle", "logging", "versioning", "labels", "iamConfiguration", "cors"})
      row.extra.erase(member);
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    if (key == "kind") {
      if (value != "storage#bucket") BadRequest("\"kind\" must be storage#bucket.");
    } else if (key == "lifecycle") {
      const json rules = value.is_null() ? json::array() : CheckLifecycle(value);
      if (rules.empty()) row.extra.erase("lifecycle");
      else row.extra["lifecycle"] = nlohmann::json::parse(json{{"rule", rules}}.dump());
    } else if (key == "logging") {
      if (value.is_null()) row.extra.erase("logging");
      else row.extra["logging"] = nlohmann::json::parse(CheckLogging(value).dump());
    } else if (key == "versioning") {
      row.extra["versioning"] = nlohmann::json::parse(CheckVersioning(value).dump());
    } else if (key == "labels") {
      if (value.is_null()) {
        row.extra.erase("labels");
      } else {
        auto labels = row.extra.value("labels", nlohmann::json::object());
        for (auto label = value.begin(); label != value.end(); ++label)
          if (label.value().is_null()) labels.erase(label.key());
          else labels[label.key()] = label.value().get<std::string>();
        CheckLabels(json::parse(labels.dump()));
        row.extra["labels"] = labels;
      }
    } else if (key == "storageClass") {
      row.storageClass = StorageClassOf(value);
    } else if (key == "cors") {
      if (value.is_null() || CheckCors(value).empty()) row.extra.erase("cors");
      else row.extra["cors"] = nlohmann::json::parse(value.dump());
    } else if (key == "iamConfiguration") {
      if (value.is_null()) row.extra.erase("iamConfiguration");
      else row.extra["iamConfiguration"] = nlohmann::json::parse(CheckIamConfiguration(value).dump());
    }
  }
  row.metageneration += 1;
  row.updated = detail::NowMilliseconds();
  catalog->UpdateBucket(row);
  SendJson(c, 200, BucketResource(row, full));
}

void LocalStorageService::Impl::DeleteBucket(Call& c, const std::string& name) {
  RequireWrite(c);
  // Called for its checks alone: it throws if the bucket is missing or out of the account's reach.
  BucketFor(c, name);
  // The bucket can vanish between the check above and this call, so Missing is still handled. The
  // catalog tests for emptiness and deletes in one transaction, so an object added meanwhile is
  // not orphaned. The first case has no break and relies on NotFound throwing.
  switch (catalog->DeleteBucket(name)) {
    case detail::Catalog::DeleteResult::Missing: NotFound("The specified bucket does not exist.");
    case detail::Catalog::DeleteResult::NotEmpty:
      throw ApiError(409, "conflict", "The bucket you tried to delete is not empty.");
    case detail::Catalog::DeleteResult::Deleted: break;
  }
  c.res.status = 204;
}

void LocalStorageService::Impl::ListAcl(Call& c, const std::string& name) {
  const auto row = BucketFor(c, name);
  json items = json::array();
  // A row without an "acl" member is read as one with an empty list.
  for (const auto& entry : row.extra.value("acl", nlohmann::json::array())) items.push_back(AclEntry(name, entry));
  SendJson(c, 200, {{"kind", "storage#bucketAccessControls"}, {"items", items}});
}

// The entity must match exactly, prefix included. The first match is sent and ends the call, so
// NotFound is reached only without one.
void LocalStorageService::Impl::GetAcl(Call& c, const std::string& name, const std::string& entity) {
  const auto row = BucketFor(c, name);
  for (const auto& entry : row.extra.value("acl", nlohmann::json::array()))
    if (entry["entity"] == entity) return SendJson(c, 200, AclEntry(name, entry));
  NotFound("No such ACL entry: " + entity);
}

void LocalStorageService::Impl::InsertAcl(Call& c, const std::string& name) {
  RequireWrite(c);
  const json body = ParseJsonBody(c, true);
  std::string entity, role;
  // A member with the right name but the wrong type falls through to the last branch, so "role": 5
  // is refused just like an unknown member.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() == "entity" && it.value().is_string()) entity = it.value();
    else if (it.key() == "role" && it.value().is_string()) role = it.value();
    else if (it.key() == "kind" && it.value().is_string()) continue;
    else BadRequest("Unknown or mistyped member \"" + it.key() + "\" in an ACL entry.");
  }
  if (entity.empty() || entity.size() > 512 || !ValidUtf8(entity)) BadRequest("An ACL entry needs an \"entity\".", "required");
  if (!IsRole(role)) BadRequest("An ACL \"role\" must be OWNER, WRITER or READER.");
  // The same lock as in PatchBucket, taken before the row is read, since the ACL lives in the same
  // extra object as the other settings.
  std::lock_guard<std::mutex> lock(bucketEditMutex);
  auto row = BucketFor(c, name);
  auto acl = row.extra.value("acl", nlohmann::json::array());
  bool replaced = false;
  // An entity already listed gets the new role in place, so inserting twice changes the role and
  // adds no duplicate.
  for (auto& entry : acl)
    if (entry["entity"] == entity) {
      entry["role"] = role;
      replaced = true;
    }
  if (!replaced) acl.push_back({{"entity", entity}, {"role", role}});
  row.extra["acl"] = acl;
  row.metageneration += 1;
  row.updated = detail::NowMilliseconds();
  catalog->UpdateBucket(row);
  SendJson(c, 200, AclEntry(name, {{"entity", entity}, {"role", role}}));
}

void LocalStorageService::Impl::DeleteAcl(Call& c, const std::string& name, const std::string& entity) {
  RequireWrite(c);
  std::lock_guard<std::mutex> lock(bucketEditMutex);
  auto row = BucketFor(c, name);
  auto acl = row.extra.value("acl", nlohmann::json::array());
  const auto before = acl.size();
  acl.erase(std::remove_if(acl.begin(), acl.end(), [&](const auto& entry) { return entry["entity"] == entity; }),
            acl.end());
  // An unchanged size means nothing matched. The throw comes before UpdateBucket, so the
  // metageneration does not move for a failed delete.
  if (acl.size() == before) NotFound("No such ACL entry: " + entity);
  row.extra["acl"] = acl;
  row.metageneration += 1;
  row.updated = detail::NowMilliseconds();
  catalog->UpdateBucket(row);
  c.res.status = 204;
}

// A bucket added from outside the API, with the rules and defaults of an insert.
void LocalStorageService::AddBucket(const std::string& projectId, const std::string& name) {
  // The number stays empty if no project has this id, and that is the sign tested below. Failures
  // here are std::invalid_argument and not ApiError, as there is no request to answer.
  std::string number;
  for (const auto& project : impl_->catalog->Projects())
    if (project.id == projectId) number = project.number;
  if (number.empty()) throw std::invalid_argument("no project with the id " + projectId);
  if (const std::string problem = BucketNameProblem(name); !problem.empty() || name.size() > kMaxBucketName)
    throw std::invalid_argument("invalid bucket name '" + name + "'. " + problem);
  detail::BucketRow row;
  row.name = name;
  row.project = projectId;
  row.location = "US";
  row.storageClass = "STANDARD";
  row.extra["acl"] = nlohmann::json::array({{{"entity", "project-owners-" + number}, {"role", "OWNER"}},
                                            {{"entity", "project-editors-" + number}, {"role", "OWNER"}},
                                            {{"entity", "project-viewers-" + number}, {"role", "READER"}}});
  row.created = row.updated = detail::NowMilliseconds();
  // As in the request handler, the insert itself detects a name already in use.
  if (!impl_->catalog->InsertBucket(row)) throw std::invalid_argument("the bucket name " + name + " is taken");
}

}  // namespace storage

namespace storage {

// Command-line clients read it before a move or a recursive delete; the service has a
// flat namespace.
void LocalStorageService::Impl::StorageLayout(Call& c, const std::string& bucket) {
  // BucketFor also makes the existence and access checks, so this route answers 404 and 403 like
  // the others.
  const auto row = BucketFor(c, bucket);
  SendJson(c, 200, {{"kind", "storage#storageLayout"},
                    {"bucket", row.name},
                    {"location", row.location},
                    {"locationType", row.location.find('-') == std::string::npos ? "multi-region" : "region"},
                    {"hierarchicalNamespace", {{"enabled", false}}}});
}

}  // namespace storage
