// One lifecycle rule of a bucket, its reader and its JSON form.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../Extension.h"

struct Extension::LifecycleRule {
  std::u16string createdBefore;  // a date as text; empty when absent
  std::int32_t numNewerVersions = 0;
  std::int32_t age = 0;
  bool isLive = false;
  std::vector<std::u16string> matchesStorageClass;
  std::u16string action;  // "Delete", or "SetStorageClass " and the target class
  bool hasAge = false;
  bool hasNumNewerVersions = false;
  bool hasCreatedBefore = false;
  bool hasIsLive = false;
  bool hasMatchesStorageClass = false;
  // The rule exactly as the service sent it, members the fields above do not
  // hold included; null for a rule the game built. A rule set sent back
  // carries this, so that no condition is lost on the way.
  JsonValue resource;
};

// A resource the readers refuse for a reason the game is told in words; the
// text is reported exactly. Missing or mistyped members throw UnexpectedReply.
struct RecordReadError : std::runtime_error {
  explicit RecordReadError(std::u16string text)
      : std::runtime_error("unreadable record"), text(std::move(text)) {}
  std::u16string text;
};

// One element of a bucket resource's "rule" array. Throws RecordReadError or
// UnexpectedReply.
std::shared_ptr<Extension::LifecycleRule> ReadLifecycleRule(const JsonValue& rule);

// The rule as the service takes it: a rule read from the service as it came;
// one the game built as "action", then "condition" with only the conditions
// the rule has, members in a fixed order.
JsonValue WriteRuleJson(const Extension::LifecycleRule& rule);
// {"rule": [...]}, the value of a bucket's "lifecycle" member.
JsonValue WriteLifecycleJson(const std::vector<std::shared_ptr<Extension::LifecycleRule>>& rules);
