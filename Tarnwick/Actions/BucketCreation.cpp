// Creating a bucket in the selected project, the older create action that
// only asks for the events to be remade, and deleting the selected bucket
// with every object in it.
#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "../../Marrowkit/Lib/Shared/Marrowkit.h"
#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/Object.h"
#include "../Records/Project.h"

namespace {

constexpr char16_t kCreateText[] = u"Creating new bucket";
constexpr char16_t kDeleteText[] = u"Deleting current bucket";
// Object deletions one bucket deletion keeps in flight at most.
constexpr std::size_t kDeletionsInFlight = 32;

struct StorageClassName {
  std::u16string_view accepted;
  const char* sent;
};
constexpr std::array<StorageClassName, 10> kStorageClasses{{
    {u"", "STANDARD"},
    {u"STANDARD", "STANDARD"},
    {u"REGIONAL", "REGIONAL"},
    {u"MULTI-REGIONAL", "MULTI_REGIONAL"},
    {u"MULTI_REGIONAL", "MULTI_REGIONAL"},
    {u"NEARLINE", "NEARLINE"},
    {u"COLDLINE", "COLDLINE"},
    {u"ARCHIVE", "ARCHIVE"},
    {u"DRA", "DURABLE_REDUCED_AVAILABILITY"},
    {u"DURABLE_REDUCED_AVAILABILITY", "DURABLE_REDUCED_AVAILABILITY"},
}};

// The class to send for the game's text, or null when it names none.
const char* StorageClassToSend(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  for (const auto& entry : kStorageClasses)
    if (entry.accepted == text) return entry.sent;
  return nullptr;
}

}  // namespace

// One deletion of a bucket and its objects: the object targets are taken when
// it starts, and each lane that ends well starts the next object.
struct Extension::BucketDeletion {
  std::shared_ptr<Project> project;
  std::shared_ptr<Bucket> bucket;
  std::string bucketTarget;
  std::vector<std::string> objectTargets;
  std::atomic<std::size_t> nextObject{0};
  std::atomic<std::size_t> objectsLeft{0};
  std::atomic<bool> refused{false};
};

void Extension::Bucket_Create(const char16_t* name, const char16_t* location,
                              const char16_t* storageClass) {
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucketList, kCreateText, true);
  if (!selection) return;
  const std::u16string wanted(name);
  const std::shared_ptr<Project> project = selection->project;
  {
    Lock hold(dataLock_);
    for (const auto& bucket : project->buckets)
      if (EqualsIgnoringAsciiCase(bucket->name, wanted))
        return ReportError(u"The bucket list already has a bucket with this name.", kCreateText);
  }
  if (!CheckBucketName(wanted)) return;
  const std::u16string where = *location == u'\0' ? u"US" : std::u16string(location);
  const char* classSent = StorageClassToSend(storageClass);
  if (classSent == nullptr)
    return ReportError(
        u"Storage class could not be recognised; must be \"Multi-Regional\", \"Regional\", "
        u"\"Nearline\", \"Coldline\", \"Archive\", \"Standard\" or \"DRA\".",
        kCreateText);

  JsonValue body = JsonValue::object(true);
  Field(body, "kind") = JsonText("storage#bucket");
  Field(body, "name") = JsonText(Utf8(wanted));
  Field(body, "location") = JsonText(Utf8(where));
  Field(body, "storageClass") = JsonText(classSent);
  std::string target;
  {
    Lock hold(dataLock_);
    target = "/b?projection=full&project=" + Utf8(project->encodedId);
  }
  web::http::http_request request = MakeRequest(web::http::methods::POST, target);
  request.set_body(body);
  auto self = shared_from_this();
  Wait(SendRequest(pipeline_.StorageClient(), request, kCreateText,
                   [self, project](const JsonValue& reply) { self->OnBucketCreated(reply, project); }));
}

void Extension::OnBucketCreated(const JsonValue& reply, const std::shared_ptr<Project>& project) {
  auto bucket = ReadBucketReporting(reply, project, kCreateText);
  if (!bucket) return;
  {
    Lock hold(dataLock_);
    project->buckets.push_back(bucket);
    selectedProject_ = project;
    selectedBucket_ = bucket;
    selectedObject_.reset();
  }
  if (!fullInfoOnEveryProject_ || stopTransfers_->load()) return;
  RefreshBucketList(project);
  if (!fullInfoOnEveryBucket_ || stopTransfers_->load()) return;
  if (auto selected = SelectedBucket()) RefreshObjectList(selected);
}

void Extension::Bucket_CreateOld(const char16_t*, const char16_t*) {
  ReportError(u"The Bucket Create actions need to be remade as a new parameter was added.",
              kCreateText);
  Marrowkit::ShowMessageBox(
      std::u16string_view(u"Tarnwick ext error"),
      std::u16string_view(
          u"At least one of the Bucket Create actions need to be remade as a new parameter was added."),
      Marrowkit::BoxIcon::Error);
}

// Blocks only while the object list is read; the deletions run on and the
// action returns at once.
void Extension::Bucket_DeleteCurrent() {
  const auto selection = CheckedSelection(
      kNeedsLogin | kNeedsProject | kNeedsBucketList | kNeedsBucket, kDeleteText, true);
  if (!selection) return;
  auto run = std::make_shared<BucketDeletion>();
  run->project = selection->project;
  run->bucket = selection->bucket;
  if (!RefreshObjectList(run->bucket)) {
    std::u16string id;
    {
      Lock hold(dataLock_);
      id = run->bucket->id;
    }
    return ReportError(u"Can't delete bucket ID \"" + id + u"\", couldn't look up bucket contents.",
                       kDeleteText);
  }
  {
    Lock hold(dataLock_);
    run->bucketTarget = "/b/" + Utf8(run->bucket->encodedName);
    for (const auto& object : run->bucket->objects)
      run->objectTargets.push_back(run->bucketTarget + "/o/" + Utf8(object->encodedName));
  }
  if (run->objectTargets.empty()) return SendBucketDeletion(run);
  run->objectsLeft = run->objectTargets.size();
  const std::size_t lanes = std::min(kDeletionsInFlight, run->objectTargets.size());
  // Each new connection costs its sender a TLS set-up, tens of milliseconds
  // on a busy machine: the lanes start on a worker so the action returns at once.
  auto self = shared_from_this();
  pplx::create_task([self, run, lanes] {
    try {
      for (std::size_t i = 0; i < lanes; ++i) self->SendNextObjectDeletion(run);
    } catch (...) {
      run->refused = true;
      self->ReportFailure(std::current_exception(), kDeleteText);
    }
  });
}

// A lane ends well only when the service confirmed the deletion; any other
// end has been reported by the reply chain and stops the whole run.
void Extension::SendNextObjectDeletion(const std::shared_ptr<BucketDeletion>& run) {
  if (stopTransfers_->load() || run->refused.load()) return;
  const std::size_t index = run->nextObject.fetch_add(1);
  if (index >= run->objectTargets.size()) return;
  auto deleted = std::make_shared<bool>(false);
  web::http::http_request request;
  try {
    request = MakeRequest(web::http::methods::DEL, run->objectTargets[index]);
  } catch (...) {
    run->refused = true;
    return ReportFailure(std::current_exception(), kDeleteText);
  }
  auto self = shared_from_this();
  SendRequest(pipeline_.StorageClient(), request, kDeleteText,
              [deleted](const JsonValue&) { *deleted = true; })
      .then([self, run, deleted](pplx::task<void> ended) {
        try {
          ended.get();
        } catch (...) {
          *deleted = false;
        }
        if (!*deleted) {
          run->refused = true;
          return;
        }
        try {
          self->OnObjectDeleted(run);
        } catch (...) {
          run->refused = true;
          self->ReportFailure(std::current_exception(), kDeleteText);
        }
      });
}

void Extension::OnObjectDeleted(const std::shared_ptr<BucketDeletion>& run) {
  if (stopTransfers_->load() || run->refused.load()) return;
  if (run->objectsLeft.fetch_sub(1) == 1) return SendBucketDeletion(run);
  SendNextObjectDeletion(run);
}

void Extension::SendBucketDeletion(const std::shared_ptr<BucketDeletion>& run) {
  auto self = shared_from_this();
  SendRequest(pipeline_.StorageClient(), MakeRequest(web::http::methods::DEL, run->bucketTarget),
              kDeleteText, [self, run](const JsonValue&) { self->OnBucketDeleted(*run); });
}

void Extension::OnBucketDeleted(const BucketDeletion& run) {
  Lock hold(dataLock_);
  auto& buckets = run.project->buckets;
  buckets.erase(std::remove(buckets.begin(), buckets.end(), run.bucket), buckets.end());
  if (selectedBucket_ == run.bucket) {
    selectedBucket_.reset();
    selectedObject_.reset();
  }
}
