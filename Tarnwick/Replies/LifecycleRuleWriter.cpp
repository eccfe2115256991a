// Writes lifecycle rules as the service takes them. Objects keep the order in
// which their members are added, so the body reads as the rule is defined.
#include "../Records/LifecycleRule.h"

JsonValue WriteRuleJson(const Extension::LifecycleRule& rule) {
  // A rule the service sent goes back whole, conditions the record does not
  // hold included.
  if (!rule.resource.is_null()) return rule.resource;
  // The action text is the type, then, for a class change, a space and the
  // class.
  JsonValue action = JsonValue::object(true);
  const std::size_t space = rule.action.find(u' ');
  Field(action, "type") = JsonText(Utf8(rule.action.substr(0, space)));
  if (space != std::u16string::npos)
    Field(action, "storageClass") = JsonText(Utf8(rule.action.substr(space + 1)));

  JsonValue condition = JsonValue::object(true);
  if (rule.hasAge) Field(condition, "age") = JsonValue::number(rule.age);
  if (rule.hasCreatedBefore) Field(condition, "createdBefore") = JsonText(Utf8(rule.createdBefore));
  if (rule.hasNumNewerVersions) Field(condition, "numNewerVersions") = JsonValue::number(rule.numNewerVersions);
  if (rule.hasIsLive) Field(condition, "isLive") = JsonValue::boolean(rule.isLive);
  if (rule.hasMatchesStorageClass) {
    JsonValue classes = JsonValue::array();
    for (std::size_t i = 0; i < rule.matchesStorageClass.size(); ++i)
      classes[i] = JsonText(Utf8(rule.matchesStorageClass[i]));
    Field(condition, "matchesStorageClass") = std::move(classes);
  }

  JsonValue out = JsonValue::object(true);
  Field(out, "action") = std::move(action);
  Field(out, "condition") = std::move(condition);
  return out;
}

JsonValue WriteLifecycleJson(const std::vector<std::shared_ptr<Extension::LifecycleRule>>& rules) {
  JsonValue array = JsonValue::array();
  for (std::size_t i = 0; i < rules.size(); ++i) array[i] = WriteRuleJson(*rules[i]);
  JsonValue out = JsonValue::object(true);
  Field(out, "rule") = std::move(array);
  return out;
}
