// A bucket's logging destination and the logging service's write access to a
// bucket that receives logs.
#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/Project.h"

namespace {

// Sends changes to a bucket's logging settings to the storage service and mirrors them in the
// local records. Both setters check the selection, build a target under dataLock_, send the
// request and return without waiting for it. The matching reply handler later takes dataLock_
// again and updates the record, so a getter called straight after a setter may still give the old
// value.
constexpr char16_t kDestinationText[] = u"Setting logging destination";
constexpr char16_t kAccessText[] = u"Modifying logging service access";

}  // namespace

// Name and prefix must be both filled or both blank: ("logs", "a/") turns logging on, ("", "")
// turns it off, and a half-filled pair is reported without sending anything.
void Extension::Bucket_SetLoggingDestination(const char16_t* bucketName, const char16_t* prefix) {
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kDestinationText, true);
  if (!selection) return;
  const std::u16string logBucket(bucketName);
  const std::u16string logObjectPrefix(prefix);
  JsonValue logging;  // null switches logging off
  if (!logBucket.empty()) {
    if (!CheckBucketName(logBucket)) return;
    if (logObjectPrefix.empty())
      return ReportError(u"Can't use an empty object name prefix.", kDestinationText);
    logging = JsonValue::object(true);
    Field(logging, "logBucket") = JsonText(Utf8(logBucket));
    Field(logging, "logObjectPrefix") = JsonText(Utf8(logObjectPrefix));
  } else if (!logObjectPrefix.empty()) {
    return ReportError(u"Both parameters should be blank if disabling logging.", kDestinationText);
  }
  JsonValue body = JsonValue::object(true);
  // With blank parameters the body is {"logging": null}. The explicit null matters, since a PATCH
  // leaves fields absent from its body unchanged.
  Field(body, "logging") = std::move(logging);

  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  std::string target;
  {
    // Held just long enough to read the record, and released before the request goes out.
    Lock hold(dataLock_);
    target = "/b/" + Utf8(bucket->encodedName);
  }
  web::http::http_request request = MakeRequest(web::http::methods::PATCH, target);
  request.set_body(body);
  auto self = shared_from_this();
  // The reply can arrive after this action has returned, so the lambda keeps shared pointers and
  // its own copies of both texts, not the caller's raw pointers.
  SendRequest(pipeline_.StorageClient(), request, kDestinationText,
              [self, project, bucket, logBucket, logObjectPrefix](const JsonValue& reply) {
                self->OnLoggingReply(reply, project, bucket, logBucket, logObjectPrefix);
              });
}

// The listed record of that name takes the new destination; the rest of the
// reply is not read.
void Extension::OnLoggingReply(const JsonValue&, const std::shared_ptr<Project>& project,
                               const std::shared_ptr<Bucket>& bucket,
                               const std::u16string& logBucket,
                               const std::u16string& logObjectPrefix) {
  {
    Lock hold(dataLock_);
    // Matches by name, not by pointer, so a different record object listed under the same name
    // still gets the new values.
    for (const auto& listed : project->buckets)
      if (listed->name == bucket->name) {
        listed->logBucket = logBucket;
        listed->logObjectPrefix = logObjectPrefix;
        return;
      }
  }
  // Reached when no listed record has the name; the lock has been released by then and no record
  // was changed.
  ReportError(u"Warning: Unexpectedly lost track of a bucket while a PATCH request was "
              u"completing. Recommend Bucket List Refresh.",
              kDestinationText);
}

void Extension::Bucket_SetLoggingServiceAccess(std::int32_t enabled) {
  if (enabled != 0 && enabled != 1)
    return ReportError(u"Set Logging Service Access action requires 0 or 1 for Enabled parameter.",
                       kAccessText);
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kAccessText, true);
  if (!selection) return;
  const bool granting = enabled == 1;
  const std::u16string entity = u"group-" + AnalyticsGroupEmail();
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  std::string target;
  bool isLogSource = false;
  {
    Lock hold(dataLock_);
    target = "/b/" + Utf8(bucket->encodedName) + "/acl";
    // Noted under the lock so that the warning below can be raised without holding it.
    isLogSource = !bucket->logBucket.empty();
  }
  web::http::http_request request;
  if (granting) {
    JsonValue body = JsonValue::object(true);
    Field(body, "entity") = JsonText(Utf8(entity));
    Field(body, "role") = JsonText("WRITER");
    // This warns but does not stop the action: the grant is still sent.
    if (isLogSource)
      ReportError(u"WARNING: The bucket you've just set to grant logging service access is already "
                  u"a *source* for logging.You will get excess log information as the action of "
                  u"writing the logs may itself cause log entries.If this is unintended behaviour, "
                  u"ensure you disable logging on this bucket.",
                  kAccessText);
    request = MakeRequest(web::http::methods::POST, target);
    request.set_body(body);
  } else {
    // Granting posts the entity in the body to "/acl"; revoking names it in the path instead, so
    // it has to be URL-encoded.
    request = MakeRequest(web::http::methods::DEL, target + "/" + Utf8(UrlEncodeText(entity)));
  }
  auto self = shared_from_this();
  SendRequest(pipeline_.StorageClient(), request, kAccessText,
              [self, bucket, granting](const JsonValue&) {
                self->OnLoggingAccessReply(bucket, granting);
              });
}

// The record that was selected takes the flag, listed or not.
void Extension::OnLoggingAccessReply(const std::shared_ptr<Bucket>& bucket, bool granted) {
  Lock hold(dataLock_);
  bucket->loggingServiceAccess = granted;
}

// Answers from the local record without asking the service. A failed selection check also gives
// false, so false alone does not prove that access is missing.
bool Extension::Bucket_HasLoggingServiceAccess() {
  constexpr char16_t kText[] = u"Reading logging-destination-bucket name";
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsBucket, kText, true);
  if (!selection) return false;
  Lock hold(dataLock_);
  return selection->bucket->loggingServiceAccess;
}

HostText Extension::Bucket_LoggingBucket() { return BucketText(&Bucket::logBucket, false); }
