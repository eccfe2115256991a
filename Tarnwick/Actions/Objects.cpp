// The object list of a bucket, object selection, the object loop and the
// expressions that read the selected object.
#include <limits>

#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/ContentTypes.h"
#include "../Records/Object.h"
#include "../Records/Project.h"
#include "../Replies/ObjectReader.h"

namespace {

constexpr std::uint16_t kOnObjectLoop = 6;
constexpr std::uint16_t kOnObjectSelected = 17;
constexpr char16_t kDeleteText[] = u"Deleting current object";

enum class PageAnswer { Failed, Complete, More };

}  // namespace

// Pages are read completely off the lock; each is published in one short
// locked section, the first one replacing the whole list.
bool Extension::RefreshObjectList(const std::shared_ptr<Bucket>& bucket) {
  return RefreshObjectList(bucket, u"", u"");
}

bool Extension::RefreshObjectList(const std::shared_ptr<Bucket>& bucket, std::u16string_view prefix,
                                  std::u16string_view delimiter) {
  std::u16string bucketName, encodedName;
  {
    Lock hold(dataLock_);
    bucketName = bucket->name;
    encodedName = bucket->encodedName;
  }
  const std::u16string actionText = u"Rebuilding object list for bucket " + bucketName;
  std::string query;
  if (!prefix.empty()) query += "&prefix=" + Utf8(UrlEncodeText(prefix));
  if (!delimiter.empty()) query += "&delimiter=" + Utf8(UrlEncodeText(delimiter));
  std::string base = "/b/" + Utf8(encodedName) + "/o";
  if (!query.empty()) base += "?" + query.substr(1);
  const char* const tokenLead = query.empty() ? "?pageToken=" : "&pageToken=";
  std::string pageSuffix;
  for (;;) {
    auto answer = std::make_shared<PageAnswer>(PageAnswer::Failed);
    auto next = std::make_shared<std::string>();
    const bool firstPage = pageSuffix.empty();
    auto self = shared_from_this();
    Wait(SendRequest(pipeline_.StorageClient(), MakeRequest(web::http::methods::GET, base + pageSuffix),
                     actionText, [self, bucket, answer, next, firstPage, actionText](const JsonValue& reply) {
                       std::vector<std::shared_ptr<Object>> read;
                       std::vector<std::u16string> folders;
                       const bool hasItems = reply.is_object() && reply.has_field(U("items"));
                       // An object that cannot be read is reported and left out;
                       // the rest of the page is kept.
                       const bool hasFolders = reply.is_object() && reply.has_field(U("prefixes"));
                       if (hasItems) {
                         const web::json::array& items = ArrayMember(reply, "items");
                         for (std::size_t i = 0; i < items.size(); ++i) try {
                             read.push_back(ReadObject(bucket, items.at(i)));
                           } catch (const std::exception&) {
                             self->ReportUnreadableResource(u"object", items.at(i), i,
                                                            std::current_exception(), actionText);
                           }
                       }
                       if (hasFolders)
                         for (const JsonValue& folder : ArrayMember(reply, "prefixes")) {
                           if (!folder.is_string())
                             throw UnexpectedReply("an element of \"prefixes\" is not a text");
                           folders.push_back(Utf16(FromRest(folder.as_string())));
                         }
                       // A page of folders alone goes on as one of objects does.
                       if ((hasItems || hasFolders) && reply.has_field(U("nextPageToken")))
                         *next = TextMember(reply, "nextPageToken");
                       Lock hold(self->dataLock_);
                       if (firstPage) {
                         bucket->objects.clear();
                         bucket->folders.clear();
                       }
                       bucket->objects.insert(bucket->objects.end(), read.begin(), read.end());
                       bucket->folders.insert(bucket->folders.end(), folders.begin(), folders.end());
                       if (next->empty()) bucket->objectListLoaded = true;
                       *answer = next->empty() ? PageAnswer::Complete : PageAnswer::More;
                     },
                     pipeline_.ListReplyLimit()));
    if (*answer != PageAnswer::More) return *answer == PageAnswer::Complete;
    pageSuffix = tokenLead + PercentEncode(*next);  // a token may hold '+', '/' and '='
  }
}

void Extension::Objects_Refresh() {
  constexpr char16_t kText[] = u"Rebuilding object list in current bucket";
  if (const auto selection =
          CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kText, true))
    RefreshObjectList(selection->bucket);
}

std::shared_ptr<Extension::Object> Extension::FindObject(const std::shared_ptr<Bucket>& bucket,
                                                         std::u16string_view name) {
  Lock hold(dataLock_);
  if (!bucket) return nullptr;
  for (const auto& object : bucket->objects)
    if (EqualsIgnoringAsciiCase(object->name, name)) return object;
  return nullptr;
}

void Extension::Object_SelectByName(const char16_t* name) {
  constexpr char16_t kText[] = u"Selecting object by name";
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kText, true);
  if (!selection) return;
  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  std::u16string encodedBucket;
  {
    Lock hold(dataLock_);
    encodedBucket = bucket->encodedName;
  }
  if (auto found = FindObject(bucket, name)) {
    {
      Lock hold(dataLock_);
      selectedObject_ = std::move(found);
    }
    Trigger(kOnObjectSelected);
    return;
  }
  {
    Lock hold(dataLock_);
    selectedObject_.reset();
  }
  const std::string target = "/b/" + Utf8(encodedBucket) + "/o/" + Utf8(UrlEncodeText(name));
  auto self = shared_from_this();
  SendRequest(pipeline_.StorageClient(), MakeRequest(web::http::methods::GET, target),
              u"Downloading object details into cache for selecting",
              [self, project, bucket](const JsonValue& reply) {
                auto object = ReadObject(bucket, reply);
                {
                  Lock hold(self->dataLock_);
                  bucket->objects.push_back(object);
                }
                self->QueueEvent(kOnObjectSelected, project, bucket, object);
              });
}

// The game's events run with no lock held; the list length is read again
// before every step, since an event may change the list.
void Extension::Objects_LoopByName(const char16_t* prefix) {
  constexpr char16_t kText[] = u"Looping objects by name";
  const auto selection = CheckedSelection(
      kNeedsLogin | kNeedsProject | kNeedsBucketList | kNeedsBucket | kNeedsObjectList, kText,
      true);
  if (!selection) return;
  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  for (std::size_t i = 0;; ++i) {
    {
      Lock hold(dataLock_);
      if (i >= bucket->objects.size()) return;
      const std::shared_ptr<Object>& object = bucket->objects[i];
      if (!StartsWithIgnoringAsciiCase(object->name, prefix)) continue;
      selectedProject_ = project;
      selectedBucket_ = bucket;
      selectedObject_ = object;
    }
    if (!Trigger(kOnObjectLoop)) return;  // destroyed by the event
  }
}

bool Extension::Object_Exists(const char16_t* name) {
  constexpr char16_t kText[] = u"Testing if an object exists in the current bucket";
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket | kNeedsObjectList, kText, true);
  return selection && FindObject(selection->bucket, name) != nullptr;
}

// The expressions report nothing: a failed guard gives the fallback.
std::shared_ptr<Extension::Object> Extension::ObjectForExpression(std::u16string_view text,
                                                                  ObjectGuards guards) {
  unsigned needs = kNeedsLogin | kNeedsBucket | kNeedsObject;
  if (guards == ObjectGuards::WithProject) needs |= kNeedsProject;
  if (guards == ObjectGuards::WithFullInfo) needs |= kNeedsObjectList;
  const auto selection = CheckedSelection(needs, text, false);
  return selection ? selection->object : nullptr;
}

HostText Extension::ObjectText(std::u16string_view text, ObjectGuards guards,
                               std::u16string Object::*field) {
  std::u16string value;
  if (auto object = ObjectForExpression(text, guards)) {
    Lock hold(dataLock_);
    value = (*object).*field;
  }
  return ReturnText(value);
}

HostText Extension::Object_Name() {
  return ObjectText(u"Reading currently selected object's name", ObjectGuards::WithProject,
                    &Object::name);
}

// The exact size while it fits in 31 bits; larger objects answer the largest
// integer the host can hold rather than a wrapped value.
std::int32_t Extension::Object_Size() {
  auto object = ObjectForExpression(u"Reading currently selected object's size in bytes",
                                    ObjectGuards::WithProject);
  if (!object) return -1;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(object->size > kMax ? kMax : object->size);
}

HostText Extension::Object_ContentType() {
  return ObjectText(u"Reading currently selected object's type", ObjectGuards::WithProject,
                    &Object::contentType);
}

HostText Extension::Object_TimeCreated() {
  return ObjectText(u"Reading currently selected object's created time", ObjectGuards::Plain,
                    &Object::timeCreated);
}

HostText Extension::Object_TimeUpdated() {
  return ObjectText(u"Reading currently selected object's last update time", ObjectGuards::Plain,
                    &Object::updated);
}

HostText Extension::Object_DownloadedToPath() {
  return ObjectText(u"Reading currently selected object's last-downloaded-to file path",
                    ObjectGuards::Plain, &Object::downloadedToPath);
}

HostText Extension::Object_UploadedFromPath() {
  return ObjectText(u"Reading currently selected object's upload-from file path",
                    ObjectGuards::Plain, &Object::uploadedFromPath);
}

// The change markers, as the newest resource this instance read gave them.
HostText Extension::Object_Generation() {
  return ObjectText(u"Reading currently selected object's generation", ObjectGuards::Plain,
                    &Object::generation);
}

HostText Extension::Object_Metageneration() {
  return ObjectText(u"Reading currently selected object's metageneration", ObjectGuards::Plain,
                    &Object::metageneration);
}

HostText Extension::Object_MD5() {
  return ObjectText(u"Reading currently selected object's MD5 digest", ObjectGuards::Plain,
                    &Object::md5Hash);
}

HostText Extension::Object_CRC32C() {
  return ObjectText(u"Reading currently selected object's CRC32C checksum", ObjectGuards::Plain,
                    &Object::crc32c);
}

HostText Extension::Object_Metadata(const char16_t* key) {
  std::u16string value;
  if (auto object = ObjectForExpression(u"Reading current object metadata", ObjectGuards::WithFullInfo)) {
    Lock hold(dataLock_);
    for (const auto& pair : object->metadata)
      if (EqualsIgnoringAsciiCase(pair.first, key)) {
        value = pair.second;
        break;
      }
  }
  return ReturnText(value);
}

std::u16string Extension::GuessContentType(std::u16string_view path) {
  if (path.empty()) return {};
  return Utf16(GuessContentTypeForPath(Utf8(path)));
}

void Extension::Object_DeleteCurrent() {
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket | kNeedsObject,
                                          kDeleteText, true);
  if (!selection) return;
  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  const std::shared_ptr<Object> object = selection->object;
  const std::string target = "/b/" + Utf8(bucket->encodedName) + "/o/" + Utf8(object->encodedName);
  SendRequest(
      pipeline_.StorageClient(), MakeRequest(web::http::methods::DEL, target), kDeleteText,
      [self = shared_from_this(), project, bucket, object](const JsonValue& reply) {
        Lock hold(self->dataLock_);
        if (reply.is_object() && reply.has_field(U("error"))) {
          // A refused deletion selects what was selected when the action ran.
          self->selectedProject_ = project;
          self->selectedBucket_ = bucket;
          self->selectedObject_ = object;
          return self->ReportServiceError(reply.at(U("error")), kDeleteText);
        }
        auto& objects = bucket->objects;
        for (auto it = objects.begin(); it != objects.end(); ++it)
          if (*it == object) {
            objects.erase(it);
            break;
          }
        if (self->selectedObject_ == object) self->selectedObject_.reset();
      },
      kRecordReplyLimit, ErrorMember::Continuation);
}
