// Copies of one stored object over another on the service side. The service
// may need several calls; each further call carries its rewrite token.
#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/Object.h"
#include "../Records/Project.h"
#include "../Records/RecordLists.h"
#include "../Replies/ObjectReader.h"

namespace {

constexpr std::uint16_t kOnObjectRewritten = 13;

}  // namespace

struct Extension::RewriteJob {
  std::string target;  // of the first call
  std::u16string actionText;
  bool currentIsDestination;
  std::shared_ptr<Project> project;
  std::shared_ptr<Bucket> bucket;
  std::shared_ptr<Object> object;
};

void Extension::Object_RewriteCurrentWithAnother(const char16_t* bucketName, const char16_t* objectName) {
  StartRewrite(true, bucketName, objectName);
}

void Extension::Object_RewriteAnotherWithCurrent(const char16_t* bucketName, const char16_t* objectName) {
  StartRewrite(false, bucketName, objectName);
}

void Extension::StartRewrite(bool currentIsDestination, std::u16string_view bucketName,
                             std::u16string_view objectName) {
  auto job = std::make_shared<RewriteJob>();
  job->currentIsDestination = currentIsDestination;
  job->actionText = currentIsDestination ? u"Rewriting current object with another"
                                         : u"Rewriting another object with current one";
  const std::u16string& text = job->actionText;
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket | kNeedsObject, text, true);
  if (!selection) return;
  if (!bucketName.empty() && !CheckBucketName(std::u16string(bucketName)))
    return ReportError(u"Checking bucket name failed.", text);
  job->project = selection->project;
  job->bucket = selection->bucket;
  job->object = selection->object;
  std::u16string otherBucket;
  {
    Lock hold(dataLock_);
    otherBucket = bucketName.empty() ? job->bucket->encodedName : UrlEncodeText(bucketName);
  }
  const std::string other = "/b/" + Utf8(otherBucket) + "/o/" + Utf8(UrlEncodeText(objectName));
  const std::string current = "/b/" + Utf8(job->bucket->encodedName) + "/o/" + Utf8(job->object->encodedName);
  job->target = currentIsDestination ? other + "/rewriteTo" + current : current + "/rewriteTo" + other;
  auto request = MakeRequest(web::http::methods::POST, job->target);
  request.set_body(std::string("{}"), "application/json");  // no changes to the copy
  SendRewriteCall(job, std::move(request));
}

// Each reply that is not done sends the next call from its own continuation,
// so no worker waits; a destroyed instance sends no further call.
void Extension::SendRewriteCall(std::shared_ptr<RewriteJob> job, web::http::http_request request) {
  auto self = shared_from_this();
  SendRequest(pipeline_.StorageClient(), std::move(request), job->actionText,
              [self, job](const JsonValue& reply) {
                const JsonValue& done = Member(reply, "done");
                if (!done.is_boolean()) throw UnexpectedReply("the member \"done\" is not a truth value");
                if (!done.as_bool()) {
                  const std::string token = TextMember(reply, "rewriteToken");
                  if (self->stopTransfers_->load()) return;
                  return self->SendRewriteCall(
                      job, MakeRequest(web::http::methods::POST,
                                       job->target + "?rewriteToken=" + PercentEncode(token)));
                }
                self->FileRewritten(*job, ReadObject(job->bucket, Member(reply, "resource")));
              });
}

void Extension::FileRewritten(const RewriteJob& job, std::shared_ptr<Object> result) {
  {
    Lock hold(dataLock_);
    // A29 files the copy only while its bucket is listed in the selected project.
    const bool file = job.currentIsDestination ||
                      (selectedProject_ && Contains(selectedProject_->buckets, job.bucket));
    if (file) {
      auto& objects = job.bucket->objects;
      auto at = objects.begin();
      while (at != objects.end() && *at != job.object) ++at;
      objects.insert(at, result);  // in front of the older record, or at the end
    }
  }
  QueueEvent(kOnObjectRewritten, job.project, job.bucket,
             job.currentIsDestination ? result : job.object);
}
