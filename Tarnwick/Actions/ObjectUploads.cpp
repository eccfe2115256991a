// Uploads from text, from a file and from memory.
#include <utility>

#include "../../Marrowkit/Lib/Shared/Platform.h"

#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/Object.h"
#include "../Records/Project.h"
#include "../Records/Transfer.h"
#include "../Replies/ObjectReader.h"
#include "../System/MemoryCopy.h"
#include "../Transport/FileUploads.h"
#include "../Transport/UploadBodies.h"

namespace {

constexpr std::uint16_t kOnObjectUploaded = 2;
constexpr char16_t kEmptyName[] = u"Can't use an empty object name.";

std::string UploadTarget(const std::u16string& encodedBucket, std::u16string_view objectName,
                         const char* type = "media") {
  return "/b/" + Utf8(encodedBucket) + "/o?uploadType=" + type + "&name=" + Utf8(UrlEncodeText(objectName));
}

}  // namespace

// Nothing waits for the deletion and nothing reports it: the game was told
// of the cancellation, and an object replaced meanwhile stays.
void Extension::DeleteCancelledUpload(const std::u16string& encodedBucket, const Object& object) {
  auto client = pipeline_.StorageClient();
  if (!client || object.generation.empty()) return;
  auto request = MakeRequest(web::http::methods::DEL, "/b/" + Utf8(encodedBucket) + "/o/" + Utf8(object.encodedName) +
                                                         "?ifGenerationMatch=" + Utf8(object.generation));
  pipeline_.Send(client, std::move(request), kRecordReplyLimit).then([](pplx::task<HttpReply> done) {
    try {
      done.get();
    } catch (...) {
      // Left to the service's rules for the bucket.
    }
  });
}

// A key set again replaces its value; an empty value is stored as it is.
void Extension::Upload_SetMetadata(const char16_t* key, const char16_t* value) {
  constexpr char16_t kText[] = u"Setting metadata for next upload";
  if (*key == 0) return ReportError(u"Can't set metadata for the next upload, key is blank.", kText);
  for (auto& pair : nextUploadMetadata_)
    if (pair.first == key) {
      pair.second = value;
      return;
    }
  nextUploadMetadata_.emplace_back(key, value);
}

JsonValue Extension::TakeUploadMetadata() {
  const MetadataPairs metadata = std::exchange(nextUploadMetadata_, {});
  if (metadata.empty()) return JsonValue::null();
  JsonValue pairs = JsonValue::object();
  for (const auto& [key, value] : metadata) Field(pairs, Utf8(key)) = JsonText(Utf8(value));
  return pairs;
}

// A multipart upload of bytes in memory: its MD5 and the metadata set for it
// in the resource, so that the object is stored with both or not at all.
web::http::http_request Extension::MultipartRequest(const std::shared_ptr<Bucket>& bucket,
                                                    std::u16string_view name, const void* content,
                                                    std::size_t size, const std::string& type,
                                                    const Transfer& transfer, std::string& md5) {
  uploads::Multipart multipart = uploads::MultipartBody(content, size, type, TakeUploadMetadata());
  md5 = multipart.md5;
  const std::size_t length = multipart.body.size();
  auto source = std::make_shared<bodystream::MemorySource>(std::move(multipart.body), TransferStop());
  source->Track(transfer.progress);
  transfer.progress->total.store(length, std::memory_order_relaxed);
  auto request = MakeRequest(web::http::methods::POST, UploadTarget(bucket->encodedName, name, "multipart"));
  request.set_body(Concurrency::streams::istream(Concurrency::streams::streambuf<std::uint8_t>(source)), length,
                   ToRest(multipart.contentType));
  return request;
}

pplx::task<HttpReply> Extension::Send(web::http::http_request request) {
  try {
    const auto client = pipeline_.UploadClient();
    if (!client) throw std::runtime_error(pipeline_.ConfigurationError());
    return pipeline_.Send(client, std::move(request), kRecordReplyLimit);
  } catch (...) {
    return pplx::task_from_exception<HttpReply>(std::current_exception());
  }
}

void Extension::SendUpload(pplx::task<HttpReply> reply, std::u16string actionText,
                           std::shared_ptr<Project> project, std::shared_ptr<Bucket> bucket,
                           std::u16string filePath, std::shared_ptr<bodystream::FileSource> file,
                           std::string md5, std::shared_ptr<Transfer> transfer) {
  ++pendingUploads_;
  auto self = shared_from_this();
  auto filed = std::make_shared<std::shared_ptr<Object>>();
  ChainReply(std::move(reply), std::move(actionText),
              [self, bucket, filed, filePath, file, md5, transfer](const JsonValue& reply) {
                auto object = ReadObject(bucket, reply, filePath);
                if (transfer->progress->cancelled.load()) {
                  // Cancelled after the service had the whole body: the
                  // object it stored goes again, unless replaced meanwhile.
                  self->DeleteCancelledUpload(bucket->encodedName, *object);
                  throw std::runtime_error("the transfer was cancelled");
                }
                if (file) uploads::CheckStored(reply, file->Md5Text(), file->Crc32cText());
                else uploads::CheckStored(reply, md5);
                Lock hold(self->dataLock_);
                bucket->objects.push_back(object);
                *filed = std::move(object);
              })
      .then([self, project, bucket, filed, file, transfer](pplx::task<void> chain) {
        try {
          chain.get();
        } catch (...) {
          // The chain reported its own failure.
        }
        self->EndTransfer(transfer);
        if (file) file->CloseFile();  // before the event announces the upload
        --self->pendingUploads_;
        if (*filed) self->QueueEvent(kOnObjectUploaded, project, bucket, *filed);
      });
}

void Extension::Object_CreateFromText(const char16_t* name, const char16_t* content) {
  constexpr char16_t kText[] = u"Creating object from text";
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kText, true);
  if (!selection) return;
  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  {
    Lock hold(dataLock_);
    selectedObject_.reset();  // also when the upload is refused below
  }
  if (*name == 0) return ReportError(kEmptyName, kText);
  const std::string text = Utf8(content);
  auto transfer = StartTransfer(bucket->name, name, u"", text.size());
  std::string md5;
  auto request = MultipartRequest(bucket, name, text.data(), text.size(), "text/plain; charset=utf-8", *transfer, md5);
  SendUpload(Send(std::move(request)), kText, project, bucket, u"", nullptr, md5, transfer);
}

void Extension::Object_CreateFromFile(const char16_t* name, const char16_t* filePath,
                                      const char16_t* contentType) {
  constexpr char16_t kText[] = u"Creating object from file";
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kText, true);
  if (!selection) return;
  {
    Lock hold(dataLock_);
    selectedObject_.reset();
  }
  if (*name == 0) return ReportError(kEmptyName, kText);
  std::u16string type = contentType;
  if (type.empty()) type = GuessContentType(filePath);
  if (type.empty())
    return ReportError(
        u"Empty Content-Type supplied, and couldn't guess the Content Type from the filepath in "
        u"Create Object From File.",
        kText);
  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  const std::u16string path = filePath;
  if (path.empty() || !Marrowkit::Platform::PathExists(Utf8(path)))
    return ReportError(u"The filename \"" + path +
                           u"\" supplied to upload as an object could not be found.",
                       kText);
  auto source = std::make_shared<bodystream::FileSource>(TransferStop());
  std::string why;
  if (!source->Open(Utf8(path), why))
    return ReportError(u"The file \"" + path + u"\" could not be opened for reading (" + Utf16(why) + u").",
                       kText);
  auto transfer = StartTransfer(bucket->name, name, u"", source->Size());
  source->Track(transfer->progress);
  uploads::FileUpload upload{pipeline_.UploadClient(), "/b/" + Utf8(bucket->encodedName),
                             Utf8(UrlEncodeText(name)), Utf8(type), source,
                             pipeline_.Config().resumableUploadSize, TransferStop(), TakeUploadMetadata()};
  pplx::task<HttpReply> reply;
  try {
    if (!upload.client) throw std::runtime_error(pipeline_.ConfigurationError());
    reply = uploads::SendFile(pipeline_, std::move(upload));
  } catch (...) {
    reply = pplx::task_from_exception<HttpReply>(std::current_exception());
  }
  SendUpload(std::move(reply), kText, project, bucket, path, source, {}, transfer);
}

// The two integers are the address and the length of the content in the
// host's process. The bytes are copied now, so the game may reuse them at once.
void Extension::Object_CreateFromMemory(const char16_t* name, std::int32_t address,
                                        std::int32_t length, const char16_t* contentType) {
  constexpr char16_t kText[] = u"Creating object from memory";
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucket, kText, true);
  if (!selection) return;
  if (*name == 0) return ReportError(kEmptyName, kText);
  if (*contentType == 0)
    return ReportError(
        u"Can't use an empty Content Type parameter in Create Object From Memory.\r\nThere is no "
        u"quick way to guess the MIME type from the content.",
        kText);
  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  const auto where = static_cast<std::uintptr_t>(static_cast<std::uint32_t>(address));
  if (where == 0) return ReportError(u"Can't read the content: the address is 0.", kText);
  if (length < 0)
    return ReportError(u"Can't read the content: the length " + Utf16(std::to_string(length)) +
                           u" is negative.",
                       kText);
  std::unique_ptr<std::uint8_t[]> bytes;
  std::string why;
  if (!CopyOwnMemory(where, static_cast<std::size_t>(length), bytes, why))
    return ReportError(u"Can't read " + Utf16(std::to_string(length)) + u" bytes of content at address " +
                           Utf16(std::to_string(where)) + u": " + Utf16(why) + u".",
                       kText);
  const auto size = static_cast<std::size_t>(length);
  auto transfer = StartTransfer(bucket->name, name, u"", size);
  std::string md5;
  auto request = MultipartRequest(bucket, name, bytes.get(), size, Utf8(contentType), *transfer, md5);
  bytes.reset();
  SendUpload(Send(std::move(request)), kText, project, bucket, u"", nullptr, md5, transfer);
}
