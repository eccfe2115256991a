// The bucket list of a project: its paged refresh, the selections, the loop,
// the existence test and the expressions of the selected bucket.
#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/Project.h"

namespace {

constexpr std::uint16_t kOnBucketLoop = 4;
constexpr std::uint16_t kOnBucketSelected = 16;
constexpr char16_t kSelectByNameText[] = u"Selecting bucket by name";

}  // namespace

std::shared_ptr<Extension::Bucket> Extension::ReadBucketReporting(
    const JsonValue& resource, const std::shared_ptr<Project>& project,
    std::u16string_view actionText) {
  std::u16string warning;
  std::shared_ptr<Bucket> bucket;
  try {
    bucket = ReadBucket(resource, project, AnalyticsGroupEmail(), &warning);
  } catch (const RecordReadError& refused) {
    ReportError(refused.text, actionText);
    return nullptr;
  }
  if (!warning.empty()) ReportError(warning, actionText);
  return bucket;
}

void Extension::ReportUnreadableResource(const char16_t* kind, const JsonValue& resource,
                                         std::size_t index, std::exception_ptr failure,
                                         std::u16string_view actionText) {
  std::u16string reason;
  try {
    std::rethrow_exception(failure);
  } catch (const RecordReadError& refused) {
    reason = refused.text;
  } catch (...) {
    reason = FailureText(std::current_exception());
  }
  std::u16string which = u"The " + std::u16string(kind) + u" number " +
                        Utf16(std::to_string(index + 1)) + u" of the page";
  try {
    if (resource.is_object() && resource.has_field(U("name")) && resource.at(U("name")).is_string())
      which = u"The " + std::u16string(kind) + u" \"" + Utf16(TextMember(resource, "name")) + u"\"";
  } catch (...) {
    // A name that is no text of its own keeps the place on the page.
  }
  ReportError(which + u" is left out of the list: " + reason, actionText);
}

// One request per page, each sent once the previous page has been handled.
// The loop waits on the calling thread and holds no lock while it waits. With
// "Get full info on every bucket" ticked, the records of a page get their
// object lists here, on this thread, before the page is published: the waits
// stay on one thread however deep the downloads go.
bool Extension::RefreshBucketList(const std::shared_ptr<Project>& project) {
  std::u16string actionText;
  std::string target;
  {
    Lock hold(dataLock_);
    actionText = u"Rebuilding bucket list for project " + project->friendlyName;
    target = "/b?projection=full&project=" + Utf8(project->encodedId);
  }
  // Shared with the page step: a chain may outlive this frame when it ends by
  // its deadline.
  struct Paging {
    std::vector<std::shared_ptr<Bucket>> page;
    std::u16string nextPageToken;
    PageResult result = PageResult::Failed;
  };
  auto self = shared_from_this();
  std::string pageToken;  // the query's part for the next page, or empty
  for (;;) {
    auto paging = std::make_shared<Paging>();
    web::http::http_request request;
    try {
      request = MakeRequest(web::http::methods::GET, target + pageToken);
    } catch (...) {
      ReportFailure(std::current_exception(), actionText);
      return false;
    }
    Wait(SendRequest(pipeline_.StorageClient(), request, actionText,
                     [self, project, paging, actionText](const JsonValue& reply) {
                       paging->result = self->OnBucketListPage(reply, project, paging->page,
                                                               paging->nextPageToken, actionText);
                     },
                     pipeline_.ListReplyLimit()));
    if (paging->result == PageResult::Failed) return false;
    if (fullInfoOnEveryBucket_)
      for (const auto& bucket : paging->page) {
        if (stopTransfers_->load()) return false;
        RefreshObjectList(bucket);  // a failure is reported; the bucket stays without its list
      }
    {
      Lock hold(dataLock_);
      if (pageToken.empty()) project->buckets.clear();
      project->buckets.insert(project->buckets.end(), paging->page.begin(), paging->page.end());
      if (paging->result == PageResult::Complete) project->bucketListLoaded = true;
    }
    if (paging->result == PageResult::Complete) return true;
    if (stopTransfers_->load()) return false;
    // A token may hold '+', '/' and '=': it goes into the query encoded.
    pageToken = "&pageToken=" + PercentEncode(Utf8(paging->nextPageToken));
  }
}

// The page is read completely, off the lock, into records nothing else can
// see yet: a page that cannot be read leaves the list as the earlier pages
// made it.
Extension::PageResult Extension::OnBucketListPage(const JsonValue& reply,
                                                  const std::shared_ptr<Project>& project,
                                                  std::vector<std::shared_ptr<Bucket>>& page,
                                                  std::u16string& nextPageToken,
                                                  const std::u16string& actionText) {
  if (!reply.is_object()) throw UnexpectedReply("the bucket list page is not an object");
  std::vector<std::shared_ptr<Bucket>> read;
  std::u16string next;
  if (reply.has_field(U("items"))) {
    // A bucket that cannot be read is reported and left out; the rest of the
    // page is kept.
    const web::json::array& items = ArrayMember(reply, "items");
    for (std::size_t i = 0; i < items.size(); ++i) {
      const JsonValue& item = items.at(i);
      try {
        std::u16string warning;
        read.push_back(ReadBucket(item, project, AnalyticsGroupEmail(), &warning));
        if (!warning.empty()) ReportError(warning, actionText);
      } catch (const std::exception&) {
        ReportUnreadableResource(u"bucket", item, i, std::current_exception(), actionText);
      }
    }
    if (reply.has_field(U("nextPageToken"))) next = Utf16(TextMember(reply, "nextPageToken"));
  }
  page = std::move(read);
  nextPageToken = std::move(next);
  return nextPageToken.empty() ? PageResult::Complete : PageResult::MorePages;
}

void Extension::Buckets_Refresh() {
  constexpr char16_t kText[] = u"Refreshing bucket list";
  if (const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject, kText, true))
    RefreshBucketList(selection->project);
}

void Extension::Buckets_LoopByName(const char16_t* prefix) {
  constexpr char16_t kText[] = u"Looping buckets by name";
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucketList, kText, true);
  if (!selection) return;
  const std::shared_ptr<Project> project = selection->project;
  for (std::size_t i = 0;;) {
    std::weak_ptr<Bucket> visited;
    {
      Lock hold(dataLock_);
      if (i >= project->buckets.size()) return;
      const std::shared_ptr<Bucket>& bucket = project->buckets[i];
      if (!StartsWithIgnoringAsciiCase(bucket->name, prefix)) {
        ++i;
        continue;
      }
      selectedProject_ = project;
      selectedBucket_ = bucket;
      selectedObject_.reset();
      visited = bucket;
    }
    // No lock is held and no reference kept while the events run: a bucket
    // that nothing holds afterwards has left the list, and the one that moved
    // into its place is visited next.
    if (!Trigger(kOnBucketLoop)) return;
    if (!visited.expired()) ++i;
  }
}

void Extension::Bucket_SelectByName(const char16_t* name) {
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject, kSelectByNameText, true);
  if (!selection) return;
  const std::shared_ptr<Project> project = selection->project;
  bool listed = false;
  {
    Lock hold(dataLock_);
    selectedObject_.reset();
    selectedBucket_.reset();
    for (const auto& bucket : project->buckets)
      if (EqualsIgnoringAsciiCase(bucket->name, name)) {
        selectedBucket_ = bucket;
        listed = true;
        break;
      }
  }
  if (listed) {
    Trigger(kOnBucketSelected);
    return;
  }
  auto self = shared_from_this();
  SendRequest(pipeline_.StorageClient(),
              MakeRequest(web::http::methods::GET, "/b/" + Utf8(UrlEncodeText(name))),
              kSelectByNameText,
              [self, project](const JsonValue& reply) { self->OnBucketReply(reply, project); });
}

void Extension::OnBucketReply(const JsonValue& reply, const std::shared_ptr<Project>& project) {
  auto bucket = ReadBucketReporting(reply, project, kSelectByNameText);
  if (!bucket) return;
  // With "Get full info on every bucket" ticked, the new record gets its full
  // object list here, before it is published.
  if (fullInfoOnEveryBucket_ && !stopTransfers_->load()) RefreshObjectList(bucket);
  {
    Lock hold(dataLock_);
    project->buckets.push_back(bucket);
  }
  QueueEvent(kOnBucketSelected, project, std::move(bucket), nullptr);
}

void Extension::Bucket_SelectByID(const char16_t* id) {
  constexpr char16_t kText[] = u"Selecting bucket by ID";
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucketList, kText, true);
  if (!selection) return;
  {
    Lock hold(dataLock_);
    selectedObject_.reset();
    selectedBucket_.reset();
    for (const auto& bucket : selection->project->buckets)
        if (EqualsIgnoringAsciiCase(bucket->id, id)) {
          selectedBucket_ = bucket;
          return;
        }
  }
  ReportError(u"Can't select a bucket with ID \"" + std::u16string(id) +
                  u"\", it does not exist in this project.",
              kText);
}

bool Extension::Bucket_Exists(const char16_t* name) {
  constexpr char16_t kText[] = u"Testing if a bucket exists in the current project";
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucketList, kText, true);
  if (!selection) return false;
  Lock hold(dataLock_);
  for (const auto& bucket : selection->project->buckets)
    if (EqualsIgnoringAsciiCase(bucket->name, name)) return true;
  return false;
}

HostText Extension::BucketText(std::u16string Bucket::*field, bool needsProject) {
  const auto selection = CheckedSelection(
      kNeedsLogin | (needsProject ? kNeedsProject : 0u) | kNeedsBucket, u"", false);
  if (!selection) return ReturnText(u"");
  std::u16string text;
  {
    Lock hold(dataLock_);
    text = (*selection->bucket).*field;
  }
  return ReturnText(text);
}

HostText Extension::Bucket_Name() { return BucketText(&Bucket::name, false); }
HostText Extension::Bucket_ID() { return BucketText(&Bucket::id, false); }
HostText Extension::Bucket_OwnerName() { return BucketText(&Bucket::ownerEntity, false); }
HostText Extension::Bucket_OwnerID() { return BucketText(&Bucket::ownerEntityId, false); }
HostText Extension::Bucket_URI() { return BucketText(&Bucket::selfLink, true); }

std::int32_t Extension::Bucket_ObjectCount() {
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket | kNeedsObjectList, u"", false);
  if (!selection) return -1;
  Lock hold(dataLock_);
  return static_cast<std::int32_t>(selection->bucket->objects.size());
}

std::int32_t Extension::Bucket_LifecycleRuleCount() {
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, u"", false);
  if (!selection) return -1;
  Lock hold(dataLock_);
  return static_cast<std::int32_t>(selection->bucket->lifecycleRules.size());
}
