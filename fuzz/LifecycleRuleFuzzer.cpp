// The lifecycle-rule reader over each rule of a bucket resource (or a rule on
// its own), and the rule's JSON form: adding or deleting a rule writes every
// rule read from the service back to it, so a rule read must be written
// exactly as it came, and read again the same.
#include <cstdlib>

#include "Records/LifecycleRule.h"
#include "ReplyJson.h"

namespace {

bool Same(const Extension::LifecycleRule& a, const Extension::LifecycleRule& b) {
  return a.createdBefore == b.createdBefore && a.numNewerVersions == b.numNewerVersions &&
         a.age == b.age && a.isLive == b.isLive && a.matchesStorageClass == b.matchesStorageClass &&
         a.action == b.action && a.hasAge == b.hasAge &&
         a.hasNumNewerVersions == b.hasNumNewerVersions && a.hasCreatedBefore == b.hasCreatedBefore &&
         a.hasIsLive == b.hasIsLive && a.hasMatchesStorageClass == b.hasMatchesStorageClass;
}

void ReadRule(const web::json::value& resource) {
  std::shared_ptr<Extension::LifecycleRule> rule;
  try {
    rule = ReadLifecycleRule(resource);
  } catch (const UnexpectedReply&) {
    return;
  } catch (const RecordReadError&) {
    return;
  } catch (const web::json::json_exception&) {
    return;
  }
  const web::json::value written = WriteLifecycleJson({rule});
  if (written.at("rule").at(0).serialize() != resource.serialize()) std::abort();
  const auto again = ReadLifecycleRule(written.at("rule").at(0));
  if (!Same(*rule, *again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = ParseReply(data, size);
  if (!reply) return 0;
  const web::json::value* rules = nullptr;
  if (reply->is_object() && reply->has_field("lifecycle") && reply->at("lifecycle").is_object() &&
      reply->at("lifecycle").has_field("rule") && reply->at("lifecycle").at("rule").is_array()) {
    rules = &reply->at("lifecycle").at("rule");
  }
  if (rules == nullptr) {
    ReadRule(*reply);
    return 0;
  }
  for (const web::json::value& rule : rules->as_array()) ReadRule(rule);
  return 0;
}
