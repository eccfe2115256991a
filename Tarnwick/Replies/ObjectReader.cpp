#include "ObjectReader.h"

#include <limits>

#include "../System/Text.h"

namespace {

std::u16string Text(const JsonValue& object, const char* name) {
  return Utf16(TextMember(object, name));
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
  if (Has(resource, "generation")) object->generation = Text(resource, "generation");
  // A composite object keeps no MD5, only its CRC32C.
  if (Has(resource, "md5Hash")) object->md5Hash = Text(resource, "md5Hash");
  object->crc32c = Text(resource, "crc32c");
  if (Has(resource, "owner")) {
    const JsonValue& owner = resource.at(U("owner"));
    if (Has(owner, "entityId")) object->ownerEntityId = Text(owner, "entityId");
    object->ownerEntity = Text(owner, "entity");
  }
  object->contentType = Text(resource, "contentType");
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
