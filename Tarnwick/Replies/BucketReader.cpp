// Reads one bucket resource of the storage service into a new record. Free of
// the host and of the extension's state, so that it can be linked on its own.
#include "../Records/Bucket.h"
#include "../System/Text.h"

namespace {

std::u16string Text(const JsonValue& object, const char* name) {
  return Utf16(TextMember(object, name));
}

}  // namespace

std::shared_ptr<Extension::Bucket> ReadBucket(const JsonValue& resource,
                                              const std::shared_ptr<Extension::Project>& project,
                                              std::u16string_view analyticsGroupEmail,
                                              std::u16string* warning) {
  if (!resource.is_object()) throw UnexpectedReply("a bucket resource is not an object");
  auto bucket = std::make_shared<Extension::Bucket>();
  bucket->project = project;
  bucket->id = Text(resource, "id");
  bucket->selfLink = Text(resource, "selfLink");
  bucket->projectNumber = Text(resource, "projectNumber");
  bucket->name = Text(resource, "name");
  bucket->encodedName = UrlEncodeText(bucket->name);
  bucket->timeCreated = Text(resource, "timeCreated");
  bucket->updated = Has(resource, "updated") ? Text(resource, "updated") : bucket->timeCreated;
  if (Has(resource, "owner")) {
    const JsonValue& owner = ObjectMember(resource, "owner");
    bucket->ownerEntity = Text(owner, "entity");
    if (Has(owner, "entityId")) bucket->ownerEntityId = Text(owner, "entityId");
  }
  bucket->location = Text(resource, "location");
  if (Has(resource, "versioning")) {
    const JsonValue& versioning = ObjectMember(resource, "versioning");
    if (Has(versioning, "enabled")) {
      const JsonValue& enabled = versioning.at(U("enabled"));
      if (!enabled.is_boolean())
        throw UnexpectedReply("the member \"enabled\" is not true or false");
      bucket->versioningEnabled = enabled.as_bool();
    }
  }
  if (Has(resource, "logging")) {
    const JsonValue& logging = ObjectMember(resource, "logging");
    bucket->logBucket = Text(logging, "logBucket");
    // Logging set without a prefix comes back without one.
    if (Has(logging, "logObjectPrefix")) bucket->logObjectPrefix = Text(logging, "logObjectPrefix");
  }
  if (Has(resource, "acl")) {
    const std::u16string groupEntity = u"group-" + std::u16string(analyticsGroupEmail);
    for (const JsonValue& entry : ArrayMember(resource, "acl")) {
      if (Text(entry, "entity") != groupEntity) continue;
      // Another role is told, and the bucket is read on without the access.
      if (Text(entry, "role") == u"WRITER")
        bucket->loggingServiceAccess = true;
      else if (warning)
        *warning = u"Unexpected permissions for '" + std::u16string(analyticsGroupEmail) +
                   u"' group. For logging, WRITER is needed, and anything bar WRITER is "
                   u"unexpected.";
      break;
    }
  }
  if (Has(resource, "lifecycle")) {
    const JsonValue& lifecycle = ObjectMember(resource, "lifecycle");
    if (Has(lifecycle, "rule"))
      for (const JsonValue& rule : ArrayMember(lifecycle, "rule"))
        bucket->lifecycleRules.push_back(ReadLifecycleRule(rule));
  }
  return bucket;
}
