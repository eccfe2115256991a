// Object bodies as the JSON API takes them (writable members stored, read-only and
// unknown ones ignored, a known member of the wrong type refused) and preconditions.
#include "ObjectFields.h"

#include "ServiceImpl.h"

namespace storage {

namespace {

// Header-like texts stored beside the object and sent back with its bytes.
const char* const kTextMembers[] = {"cacheControl", "contentDisposition", "contentEncoding",
                                    "contentLanguage"};

void CheckText(const std::string& key, const json& value) {
  if (!value.is_string()) BadRequest("\"" + key + "\" must be a text.");
  const std::string text = value;
  if (!ValidUtf8(text) || text.size() > 8192) BadRequest("\"" + key + "\" is not a valid value.");
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7F) BadRequest("\"" + key + "\" holds a control character.");
}

[[noreturn]] void PreconditionFailed() {
  throw ApiError(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.");
}

}  // namespace

std::optional<std::int64_t> QueryNumber(const std::vector<std::pair<std::string, std::string>>& query,
                                        const std::string& name) {
  for (const auto& [key, value] : query) {
    if (key != name) continue;
    const bool negative = !value.empty() && value[0] == '-';
    const std::string digits = negative ? value.substr(1) : value;
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
      BadRequest("Invalid value for " + name + ": it must be a whole number.");
    const std::int64_t number = std::stoll(digits);
    return negative ? -number : number;
  }
  return std::nullopt;
}

Preconditions Preconditions::FromQuery(const std::vector<std::pair<std::string, std::string>>& query,
                                       const std::string& prefix) {
  Preconditions p;
  p.generationMatch = QueryNumber(query, prefix + "GenerationMatch");
  p.generationNotMatch = QueryNumber(query, prefix + "GenerationNotMatch");
  p.metagenerationMatch = QueryNumber(query, prefix + "MetagenerationMatch");
  p.metagenerationNotMatch = QueryNumber(query, prefix + "MetagenerationNotMatch");
  return p;
}

void Preconditions::Check(const detail::ObjectRow* live) const {
  if (generationMatch) {
    if (*generationMatch == 0 ? live != nullptr : live == nullptr || live->generation != *generationMatch)
      PreconditionFailed();
  }
  if (generationNotMatch && live != nullptr && live->generation == *generationNotMatch) PreconditionFailed();
  if (metagenerationMatch && (live == nullptr || live->metageneration != *metagenerationMatch))
    PreconditionFailed();
  if (metagenerationNotMatch && live != nullptr && live->metageneration == *metagenerationNotMatch)
    PreconditionFailed();
}

// `replace` (an update) clears the writable members the body leaves out; otherwise (a
// patch, an upload's or a rewrite's resource) they keep their values and metadata merges.
void LocalStorageService::Impl::ApplyObjectChanges(const json& body, detail::ObjectRow& row, bool replace) {
  if (replace) {
    row.metadata = nlohmann::json::object();
    const auto components = row.extra.find("componentCount");  // read-only, kept
    nlohmann::json kept = nlohmann::json::object();
    if (components != row.extra.end()) kept["componentCount"] = *components;
    row.extra = std::move(kept);
    row.contentType.clear();  // an update without a type leaves the object without one
  }
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    if (key == "kind") {
      if (value != "storage#object") BadRequest("\"kind\" must be storage#object.");
    } else if (key == "contentType") {
      if (value.is_null()) {
        row.contentType.clear();  // null removes the type
        continue;
      }
      CheckText(key, value);
      row.contentType = value;
    } else if (std::find(std::begin(kTextMembers), std::end(kTextMembers), key) != std::end(kTextMembers)) {
      if (value.is_null()) {
        row.extra.erase(key);
        continue;
      }
      CheckText(key, value);
      row.extra[key] = value.get<std::string>();
    } else if (key == "storageClass") {
      if (value.is_null()) continue;
      row.storageClass = StorageClassOf(value);
    } else if (key == "metadata") {
      if (value.is_null()) {
        row.metadata = nlohmann::json::object();
        continue;
      }
      if (!value.is_object()) BadRequest("\"metadata\" must be an object.");
      for (auto entry = value.begin(); entry != value.end(); ++entry) {
        if (entry.key().empty() || entry.key().size() > 1024 || !ValidUtf8(entry.key()))
          BadRequest("Invalid metadata key.");
        if (entry.value().is_null()) {
          row.metadata.erase(entry.key());
        } else if (entry.value().is_string() && ValidUtf8(entry.value().get<std::string>())) {
          row.metadata[entry.key()] = entry.value().get<std::string>();
        } else {
          BadRequest("Metadata values must be texts.");
        }
      }
    }
    // Everything else is either read-only (name, bucket, generation, md5Hash, size, ...),
    // set by its own call (acl), or unknown: the JSON API ignores those, and so do we.
  }
}

}  // namespace storage
