// Custom metadata of the selected object.
#include <algorithm>

#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/Object.h"
#include "../Records/Project.h"
#include "../Replies/ObjectReader.h"

namespace {

constexpr char16_t kMetadataText[] = u"Setting metadata on current object";

}  // namespace

// A non-empty value is sent in quotation marks, as metadata stored earlier
// carries them; an empty value removes the key (JSON null).
void Extension::Object_SetMetadata(const char16_t* key, const char16_t* value) {
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsBucket | kNeedsObject, kMetadataText, true);
  if (!selection) return;
  const bool removing = *value == 0;
  const std::u16string valueText = removing ? u"" : u"\"" + std::u16string(value) + u"\"";
  const std::u16string name = key;
  if (name.empty())
    return ReportError(u"Can't set metadata on current object, key is blank.", kMetadataText);
  JsonValue metadata = JsonValue::object();
  Field(metadata, Utf8(name)) = removing ? JsonValue::null() : JsonText(Utf8(valueText));
  JsonValue body = JsonValue::object();
  Field(body, "kind") = JsonText("storage#object");
  Field(body, "metadata") = metadata;

  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  const std::shared_ptr<Object> object = selection->object;
  auto request = MakeRequest(web::http::methods::PATCH,
                             "/b/" + Utf8(bucket->encodedName) + "/o/" + Utf8(object->encodedName));
  request.set_body(body);
  SendRequest(
      pipeline_.StorageClient(), std::move(request), kMetadataText,
      [self = shared_from_this(), project, bucket, object, name, valueText, removing](
          const JsonValue& reply) {
        const bool refused = reply.is_object() && reply.has_field(U("error"));
        // The reply is the changed resource: its new markers, read off the lock.
        const ObjectChanges changes = refused ? ObjectChanges{} : ReadObjectChanges(reply);
        Lock hold(self->dataLock_);
        if (refused) {
          self->selectedProject_ = project;
          self->selectedBucket_ = bucket;
          self->selectedObject_ = object;
          return self->ReportServiceError(reply.at(U("error")), kMetadataText);
        }
        ApplyObjectChanges(changes, *object);
        auto& pairs = object->metadata;
        if (removing) {
          pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                     [&](const auto& pair) { return pair.first == name; }),
                      pairs.end());
          return;
        }
        // The newer pair goes in front of an older one with that key.
        auto at = pairs.begin();
        while (at != pairs.end() && at->first != name) ++at;
        pairs.insert(at, {name, valueText});
      },
      kRecordReplyLimit, ErrorMember::Continuation);
}
