#include "ObjectReader.h"

#include <limits>

#include "../System/Text.h"

namespace {

std::u16string Text(const JsonValue& object, const char* name) {
  return Utf16(TextMember(object, name));
}

// A member the service leaves out for some objects: empty when absent.
std::u16string OptionalText(const JsonValue& object, const char* name) {
  return Has(object, name) ? Text(object, name) : std::u16string();
}

}  // namespace

std::int64_t ParseObjectSize(std::string_view text) {
  std::size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate towards the sign so that the most negative value fits too.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (negative) {
      if (value < (kMin + digit) / 10) return kMin;
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    }
  }
  return value;
}

// The service writes both as texts of digits; an absent one stays empty.
void ReadChangeMarkers(const JsonValue& resource, Extension::Object& object) {
  if (Has(resource, "generation")) object.generation = Text(resource, "generation");
  if (Has(resource, "metageneration")) object.metageneration = Text(resource, "metageneration");
}

ObjectChanges ReadObjectChanges(const JsonValue& resource) {
  ObjectChanges changes;
  if (!resource.is_object()) return changes;
  const auto read = [&resource](const char* name, std::u16string& into) {
    if (Has(resource, name)) into = Text(resource, name);
  };
  read("generation", changes.generation);
  read("metageneration", changes.metageneration);
  read("md5Hash", changes.md5Hash);
  read("crc32c", changes.crc32c);
  read("updated", changes.updated);
  return changes;
}

void ApplyObjectChanges(const ObjectChanges& changes, Extension::Object& object) {
  const auto apply = [](const std::u16string& from, std::u16string& into) {
    if (!from.empty()) into = from;
  };
  apply(changes.generation, object.generation);
  apply(changes.metageneration, object.metageneration);
  apply(changes.md5Hash, object.md5Hash);
  apply(changes.crc32c, object.crc32c);
  apply(changes.updated, object.updated);
}

std::shared_ptr<Extension::Object> ReadObject(const std::shared_ptr<Extension::Bucket>& bucket,
                                              const JsonValue& resource,
                                              std::u16string uploadedFromPath) {
  auto object = std::make_shared<Extension::Object>();
  object->name = Text(resource, "name");
  object->id = Text(resource, "id");
  object->encodedName = UrlEncodeText(object->name);
  object->selfLink = Text(resource, "selfLink");
  object->timeCreated = Text(resource, "timeCreated");
  object->updated = Has(resource, "updated") ? Text(resource, "updated") : object->timeCreated;
  if (Has(resource, "timeDeleted")) object->timeDeleted = Text(resource, "timeDeleted");
  object->size = ParseObjectSize(TextMember(resource, "size"));
  // A composite object has no MD5 digest, only its CRC32C.
  object->md5Hash = OptionalText(resource, "md5Hash");
  object->crc32c = OptionalText(resource, "crc32c");
  ReadChangeMarkers(resource, *object);
  if (Has(resource, "owner")) {
    const JsonValue& owner = resource.at(U("owner"));
    if (Has(owner, "entityId")) object->ownerEntityId = Text(owner, "entityId");
    object->ownerEntity = Text(owner, "entity");
  }
  // An object stored without a type has none.
  object->contentType = OptionalText(resource, "contentType");
  object->uploadedFromPath = std::move(uploadedFromPath);
  if (Has(resource, "metadata")) {
    const JsonValue& metadata = resource.at(U("metadata"));
    if (!metadata.is_object()) throw UnexpectedReply("the member \"metadata\" is not an object");
    for (const auto& member : metadata.as_object()) {
      if (!member.second.is_string())
        throw UnexpectedReply("the metadata value \"" + FromRest(member.first) + "\" is not a text");
      object->metadata.emplace_back(Utf16(FromRest(member.first)), Utf16(FromRest(member.second.as_string())));
    }
  }
  object->bucket = bucket;
  if (bucket) object->project = bucket->project;
  return object;
}

std::shared_ptr<Extension::Object> ReadObject(const std::shared_ptr<Extension::Bucket>& bucket,
                                              const JsonValue& resource) {
  return ReadObject(bucket, resource, std::u16string());
}
