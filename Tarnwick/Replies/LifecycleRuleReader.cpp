// Reads one lifecycle rule of a bucket resource. Free of the host and of the
// extension's state, so that it can be linked on its own.
#include "../Records/LifecycleRule.h"
#include "../System/Text.h"

#include <limits>

namespace {

// The rule's counts are 32-bit fields: a larger value is unexpected, not cut.
std::int32_t CountMember(const JsonValue& object, const char* name) {
  return static_cast<std::int32_t>(IntegerMember(object, name,
                                                 std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::shared_ptr<Extension::LifecycleRule> ReadLifecycleRule(const JsonValue& ruleResource) {
  auto rule = std::make_shared<Extension::LifecycleRule>();
  const JsonValue& action = ObjectMember(ruleResource, "action");
  rule->action = Utf16(TextMember(action, "type"));
  if (Has(action, "storageClass")) rule->action += u" " + Utf16(TextMember(action, "storageClass"));

  static const JsonValue kNoConditions = JsonValue::object();
  const JsonValue& condition =
      Has(ruleResource, "condition") ? ObjectMember(ruleResource, "condition") : kNoConditions;
  if ((rule->hasAge = Has(condition, "age"))) rule->age = CountMember(condition, "age");
  if ((rule->hasCreatedBefore = Has(condition, "createdBefore")))
    rule->createdBefore = Utf16(TextMember(condition, "createdBefore"));
  if ((rule->hasNumNewerVersions = Has(condition, "numNewerVersions")))
    rule->numNewerVersions = CountMember(condition, "numNewerVersions");
  if ((rule->hasIsLive = Has(condition, "isLive"))) rule->isLive = TruthMember(condition, "isLive");
  if ((rule->hasMatchesStorageClass = Has(condition, "matchesStorageClass"))) {
    const web::json::array& classes = ArrayMember(condition, "matchesStorageClass");
    if (classes.size() == 0) throw RecordReadError(u"Unexpected empty matchesStorageClass action.");
    for (const JsonValue& storageClass : classes) {
      if (!storageClass.is_string())
        throw UnexpectedReply("an element of \"matchesStorageClass\" is not a text");
      rule->matchesStorageClass.push_back(Utf16(FromRest(storageClass.as_string())));
    }
  }
  rule->resource = ruleResource;
  return rule;
}
