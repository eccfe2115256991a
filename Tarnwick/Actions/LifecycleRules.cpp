// A bucket's lifecycle rules: adding and deleting one (each sends the whole
// new rule set), the loop over them and the expressions of the looped rule.
#include <algorithm>

#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/LifecycleRule.h"
#include "../Records/Project.h"

namespace {

constexpr std::uint16_t kOnLifecycleRuleLoop = 5;
constexpr char16_t kAddText[] = u"Adding new lifecycle rule to bucket";
constexpr char16_t kDeleteText[] = u"Deleting a lifecycle rule from bucket";
constexpr char16_t kNeedsFullControl[] =
    u"Changes to lifecycle rules require full-control permissions (selected in login).";

const char16_t* const kActions[] = {u"Delete", u"SetStorageClass NEARLINE",
                                    u"SetStorageClass COLDLINE", u"SetStorageClass ARCHIVE"};
// The class names the game may type, and the service's name for each.
struct StorageClassName {
  const char16_t* accepted;
  const char16_t* sent;
};
const StorageClassName kStorageClasses[] = {
    {u"STANDARD", u"STANDARD"},
    {u"REGIONAL", u"REGIONAL"},
    {u"MULTI-REGIONAL", u"MULTI_REGIONAL"},
    {u"MULTI_REGIONAL", u"MULTI_REGIONAL"},
    {u"NEARLINE", u"NEARLINE"},
    {u"COLDLINE", u"COLDLINE"},
    {u"ARCHIVE", u"ARCHIVE"},
    {u"DRA", u"DURABLE_REDUCED_AVAILABILITY"},
    {u"DURABLE_REDUCED_AVAILABILITY", u"DURABLE_REDUCED_AVAILABILITY"}};

// The service's name for an accepted class (exact, case-sensitive), or null.
const char16_t* StorageClassToSend(std::u16string_view text) {
  for (const StorageClassName& name : kStorageClasses)
    if (text == name.accepted) return name.sent;
  return nullptr;
}

template <std::size_t N>
bool IsOneOf(std::u16string_view text, const char16_t* const (&accepted)[N]) {
  for (const char16_t* candidate : accepted)
    if (text == candidate) return true;
  return false;
}

std::u16string Decimal(std::int32_t value) { return Utf16(std::to_string(value)); }

}  // namespace

bool Extension::HasFullControl() {
  Lock hold(dataLock_);
  return loginScope_.find(u"full_control") != std::u16string::npos;
}

void Extension::LifecycleRule_Add(std::int32_t age, const char16_t* createdBefore,
                                  std::int32_t numNewerVersions, std::int32_t isLive,
                                  const char16_t* matchesStorageClass, const char16_t* action) {
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kAddText, true);
  if (!selection) return;
  const std::u16string_view created(createdBefore);
  if (created.empty() && age == 0 && numNewerVersions == 0 && isLive == -1)
    return ReportError(u"A lifecycle rule must have at least one filtering condition.", kAddText);
  if (!IsOneOf(action, kActions))
    return ReportError(u"A lifecycle rule action must be \"Delete\", \"SetStorageClass NEARLINE\", "
                       u"\"SetStorageClass COLDLINE\", or \"SetStorageClass ARCHIVE\" (case "
                       u"sensitive).",
                       kAddText);
  if (!HasFullControl()) return ReportError(kNeedsFullControl, kAddText);
  std::u16string classes(matchesStorageClass);
  std::vector<std::u16string> classList;
  if (!classes.empty()) {
    classes.erase(std::remove(classes.begin(), classes.end(), u' '), classes.end());
    for (const std::u16string_view piece : SplitAt(classes, u',')) {
      const char16_t* sent = StorageClassToSend(piece);
      if (!sent)
        return ReportError(u"Lifecycle bucket list contains \"" + std::u16string(piece) +
                               u"\", invalid type.",
                           kAddText);
      classList.emplace_back(sent);
    }
  }

  auto rule = std::make_shared<LifecycleRule>();
  rule->age = age;
  rule->hasAge = age > 0;
  rule->createdBefore = std::u16string(created);
  rule->hasCreatedBefore = !created.empty();
  rule->numNewerVersions = numNewerVersions;
  rule->hasNumNewerVersions = numNewerVersions > 0;
  rule->isLive = isLive == 1;
  rule->hasIsLive = isLive == 0 || isLive == 1;
  rule->hasMatchesStorageClass = !classes.empty();
  if (rule->hasMatchesStorageClass) rule->matchesStorageClass = std::move(classList);
  rule->action = action;

  std::vector<std::shared_ptr<LifecycleRule>> rules;
  {
    Lock hold(dataLock_);
    rules = selection->bucket->lifecycleRules;
  }
  rules.push_back(std::move(rule));
  SendLifecycle(selection->project, selection->bucket, rules, kAddText, true);
}

void Extension::LifecycleRule_Delete(std::int32_t index) {
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kDeleteText, true);
  if (!selection) return;
  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  std::vector<std::shared_ptr<LifecycleRule>> rules;
  {
    Lock hold(dataLock_);
    rules = bucket->lifecycleRules;
  }
  if (rules.empty())
    return ReportError(u"This bucket contains no lifecycle rules, so cannot delete one.",
                       kDeleteText);
  if (!HasFullControl()) return ReportError(kNeedsFullControl, kDeleteText);
  const auto count = static_cast<std::int32_t>(rules.size());
  if (index < 0 || index >= count)
    return ReportError(u"The Lifecycle Rule index " + Decimal(index) +
                           u" is not valid, must be between 0 and " + Decimal(count - 1) + u".",
                       kDeleteText);
  rules.erase(rules.begin() + index);
  SendLifecycle(project, bucket, rules, kDeleteText, false);
}

// The bucket's record changes only when the service's reply arrives.
void Extension::SendLifecycle(const std::shared_ptr<Project>& project,
                              const std::shared_ptr<Bucket>& bucket,
                              const std::vector<std::shared_ptr<LifecycleRule>>& rules,
                              const std::u16string& actionText, bool added) {
  JsonValue body = JsonValue::object(true);
  Field(body, "lifecycle") = WriteLifecycleJson(rules);
  std::string target;
  {
    Lock hold(dataLock_);
    target = "/b/" + Utf8(bucket->encodedName) + "?projection=full";
  }
  web::http::http_request request = MakeRequest(web::http::methods::PATCH, target);
  request.set_body(body);
  auto self = shared_from_this();
  SendRequest(pipeline_.StorageClient(), request, actionText,
              [self, project, bucket, added](const JsonValue& reply) {
                if (added)
                  self->OnRuleAdded(reply, project, bucket);
                else
                  self->OnRuleDeleted(reply, project, bucket);
              });
}

// The reply is the updated bucket: it replaces the listed record's fields in
// place, so the bucket keeps its place and every reference to it.
void Extension::OnRuleAdded(const JsonValue& reply, const std::shared_ptr<Project>& project,
                            const std::shared_ptr<Bucket>& bucket) {
  auto updated = ReadBucketReporting(reply, project, kAddText);
  if (!updated) return;
  Lock hold(dataLock_);
  std::shared_ptr<Bucket> record;
  for (const auto& listed : project->buckets)
    if (listed->name == bucket->name) {
      record = listed;
      break;
    }
  if (record) {
    *record = std::move(*updated);
  } else {
    record = std::move(updated);
    project->buckets.push_back(record);
  }
  ReselectChangedBucket(project, record);
  currentRule_.reset();
}

// The updated bucket comes back as a new record at the end of the list.
void Extension::OnRuleDeleted(const JsonValue& reply, const std::shared_ptr<Project>& project,
                              const std::shared_ptr<Bucket>& bucket) {
  auto updated = ReadBucketReporting(reply, project, kDeleteText);
  if (!updated) return;
  Lock hold(dataLock_);
  auto& buckets = project->buckets;
  for (auto it = buckets.begin(); it != buckets.end(); ++it)
    if ((*it)->name == bucket->name) {
      buckets.erase(it);
      break;
    }
  buckets.push_back(updated);
  ReselectChangedBucket(project, updated);
  currentRule_.reset();
}

// Called with dataLock held.
void Extension::ReselectChangedBucket(const std::shared_ptr<Project>& project,
                                      const std::shared_ptr<Bucket>& record) {
  if (selectedProject_ && selectedProject_->friendlyName == project->friendlyName &&
      selectedBucket_ && selectedBucket_->name == record->name) {
    selectedBucket_ = record;
    selectedObject_.reset();
  }
}

void Extension::LifecycleRules_Loop() {
  constexpr char16_t kText[] = u"Enumerating lifecycle rules in bucket";
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kText, true);
  if (!selection) return;
  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  for (std::size_t i = 0;; ++i) {
    {
      Lock hold(dataLock_);
      if (i >= bucket->lifecycleRules.size()) return;
      selectedProject_ = project;
      selectedBucket_ = bucket;
      currentRule_ = bucket->lifecycleRules[i];
      currentRuleIndex_ = static_cast<std::int32_t>(i);
    }
    if (!Trigger(kOnLifecycleRuleLoop)) return;
  }
}

void Extension::LifecycleRule_AddOld(std::int32_t, const char16_t*, std::int32_t) {
  ReportError(u"You're using the old action for adding a lifecycle rule. Recreate your event.",
              kAddText);
}

void Extension::LifecycleRule_SetIsLive(std::int32_t, std::int32_t) {
  ReportError(u"This Set Rule Is Live action was deprecated. Delete and create a new rule if you "
              u"need to modify it.",
              u"Changing is-live rule for lifecycle rule");
}

void Extension::Bucket_EnableNotificationChannel(std::int32_t, std::int32_t) {
  ReportError(u"Missing Func", u"Extension::Bucket_EnableNotificationChannel");
}

HostText Extension::LifecycleRule_Action() {
  Lock hold(dataLock_);
  return ReturnText(currentRule_ ? currentRule_->action : u"");
}

std::int32_t Extension::LifecycleRule_Age() {
  Lock hold(dataLock_);
  return currentRule_ && currentRule_->hasAge ? currentRule_->age : -1;
}

HostText Extension::LifecycleRule_CreatedBefore() {
  Lock hold(dataLock_);
  return ReturnText(currentRule_ && currentRule_->hasCreatedBefore ? currentRule_->createdBefore
                                                                    : u"");
}

std::int32_t Extension::LifecycleRule_NumNewerVersions() {
  Lock hold(dataLock_);
  return currentRule_ && currentRule_->hasNumNewerVersions ? currentRule_->numNewerVersions : -1;
}

std::int32_t Extension::LifecycleRule_IsLive() {
  Lock hold(dataLock_);
  if (!currentRule_ || !currentRule_->hasIsLive) return -1;
  return currentRule_->isLive ? 1 : 0;
}

HostText Extension::LifecycleRule_MatchesStorageClass() {
  std::u16string joined;
  {
    Lock hold(dataLock_);
    if (currentRule_ && currentRule_->hasMatchesStorageClass)
      for (std::size_t i = 0; i < currentRule_->matchesStorageClass.size(); ++i)
        joined += (i == 0 ? u"" : u", ") + currentRule_->matchesStorageClass[i];
  }
  return ReturnText(joined);
}

std::int32_t Extension::LifecycleRule_Index() {
  Lock hold(dataLock_);
  return currentRule_ ? currentRuleIndex_ : -1;
}
