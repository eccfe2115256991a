// Downloads of the selected object into a file and as text.
#include <cstdio>
#include <cstring>
#include <random>

#include "../../Marrowkit/Lib/Shared/TextCodec.h"

#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/Object.h"
#include "../Records/Project.h"
#include "../Records/Transfer.h"

namespace {

constexpr std::uint16_t kOnObjectDownloaded = 1;
constexpr char16_t kToFileText[] = u"Downloading current object to file";
constexpr char16_t kAsTextText[] = u"Reading currently selected object's content";
// A download into a file keeps none of its body in memory.
constexpr ReplyLimit kIntoFile{bodystream::ReplySink::kNoLimit, nullptr};

// A new file beside the target, so that moving it over the target is one
// rename on the same file system. The temporary files of a game that ended
// before its download to the same target did go first.
os::File CreateTemporaryBeside(const std::string& target, std::string& temporary, std::string& error) {
  constexpr char kLead[] = ".tarnwick-";
  os::RemoveAbandonedTemporaries(target, kLead, 8);
  std::random_device random;
  os::File file;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%s%08x", kLead, static_cast<unsigned>(random()));
    temporary = target + suffix;
    bool existed = false;
    if (file.CreateTemporary(temporary, target, error, existed) || !existed) break;
  }
  return file;
}

std::u16string ErrorStatusText(const char16_t* lead, const bodystream::ReplyHead& result,
                               const std::string& body) {
  return lead + Utf16(std::to_string(result.status)) + u":" + Utf16(result.reason) +
         u"\r\nError body:\r\n" + Utf16(body);
}

// The library's own text extraction, which decides which types and charsets
// read as text and how. The body moves into the reply made for it.
std::string LibraryText(std::string body, const std::string& contentType) {
  web::http::http_response copy(web::http::status_codes::OK);
  copy.set_body(std::move(body), contentType);
  copy.headers().set_content_type(ToRest(contentType));
  return copy._get_impl()->extract_utf8string(false);
}

// A body on its way to being the game's text: its bytes, and whether each
// byte is a character of its own (ISO-8859-1) or the bytes are UTF-8.
struct ContentBytes {
  std::string bytes;
  bool latin1 = false;
};

// The body as text, as the library would read it. A two-byte probe asks the
// library which of its conversions the content type names; for the common
// two, UTF-8 or ASCII as it stands and ISO-8859-1 byte by byte, the body is
// kept as it came, to be converted once, straight into the host's text; the
// rarer ones go through the library. Throws where the library does.
ContentBytes ReadableContent(std::string body, const std::string& contentType) {
  if (body.empty()) return {};
  const std::string probe("\xE9\0", 2), asLatin1("\xC3\xA9\0", 3);
  const std::string probed = LibraryText(probe, contentType);
  if (probed.empty()) return {};  // no content type: no text
  if (probed == probe) return {std::move(body)};
  if (probed == asLatin1) return {std::move(body), true};
  return {LibraryText(std::move(body), contentType)};
}

// Never more units than bytes: each byte or sequence becomes at most one unit
// (two for four bytes).
std::size_t WriteUtf16(const ContentBytes& content, char16_t* out) {
  const std::string& bytes = content.bytes;
  if (!content.latin1) return Marrowkit::TextCodec::Utf8ToUtf16(bytes.data(), bytes.size(), out);
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return bytes.size();
}

}  // namespace

// The object as the game's record knows it: the generation it fetches and
// the digest its bytes must have.
media::Source Extension::MediaSource(const std::shared_ptr<Bucket>& bucket, const std::shared_ptr<Object>& object) {
  auto client = pipeline_.StorageClient();
  if (!client) throw std::runtime_error(pipeline_.ConfigurationError());
  media::Source source;
  source.client = std::move(client);
  source.resource = "/b/" + Utf8(bucket->encodedName) + "/o/" + Utf8(object->encodedName);
  Lock hold(dataLock_);
  source.generation = Utf8(object->generation);
  source.expected = {Utf8(object->md5Hash), Utf8(object->crc32c)};
  return source;
}

void Extension::Object_DownloadToFile(const char16_t* filePath) {
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucketList | kNeedsBucket | kNeedsObject,
                       kToFileText, true);
  if (!selection) return;
  const std::shared_ptr<Project> project = selection->project;
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  const std::shared_ptr<Object> object = selection->object;
  const std::u16string path = filePath;
  const std::string target = Utf8(path);
  std::u16string bucketName, objectName;
  std::int64_t listedSize = 0;
  bool running = false;
  {
    Lock hold(dataLock_);
    bucketName = bucket->name;
    objectName = object->name;
    listedSize = object->size;
    for (const auto& transfer : transfers_)
      running = running || (!transfer->filePath.empty() && transfer->filePath == path &&
                            transfer->bucketName == bucketName && transfer->objectName == objectName);
  }
  // One download of an object into a file at a time: a second would write
  // the same file again for nothing.
  if (running)
    return ReportError(u"The object is already being downloaded into \"" + path +
                           u"\"; wait for it, or cancel it first.",
                       kToFileText);
  std::string temporary;
  std::string why = os::NoSuchFileText();
  os::File file;
  if (!target.empty()) file = CreateTemporaryBeside(target, temporary, why);
  if (!file.IsOpen())
    return ReportError(u"The file \"" + path + u"\" could not be opened for writing (" + Utf16(why) + u").",
                       kToFileText);
  auto writer = std::make_shared<bodystream::BlockWriter>(std::move(file));
  auto transfer = StartTransfer(bucketName, objectName, path, listedSize > 0 ? static_cast<std::uint64_t>(listedSize) : 0);
  auto self = shared_from_this();
  // Runs once the file is written and closed, whatever became of the
  // request: a failure to write is the cause when the request then failed.
  auto finish = [self, project, bucket, object, path, target, temporary, writer, transfer](
                    pplx::task<media::Result> done) {
    self->EndTransfer(transfer);
    const std::string writeError = writer->Failure();
    const auto notWritten = [&] {
      self->ReportError(u"The file \"" + path + u"\" could not be written (" + Utf16(writeError) + u").",
                        kToFileText);
    };
    bool moved = false;
    try {
      const media::Result result = done.get();
      if (result.head.status != web::http::status_codes::OK) {
        self->ReportError(ErrorStatusText(u"Failed to download object to file. Error status ", result.head,
                                          result.body),
                          kToFileText);
      } else if (!writeError.empty()) {
        notWritten();
      } else if (self->stopTransfers_->load()) {
        // Destroyed meanwhile: the game no longer waits for this file.
      } else if (transfer->progress->cancelled.load()) {
        // Cancelled after the last block: the file stays as it was.
        self->ReportError(u"The request failed: the transfer was cancelled", kToFileText);
      } else if (std::string why; !os::MoveOver(temporary, target, why)) {
        self->ReportError(u"The file \"" + path + u"\" could not be replaced (" + Utf16(why) + u").",
                          kToFileText);
      } else {
        moved = true;
      }
    } catch (...) {
      if (!writeError.empty()) notWritten();
      else self->ReportFailure(std::current_exception(), kToFileText);
    }
    if (!moved) {
      os::RemoveFile(temporary);
      return;
    }
    {
      Lock hold(self->dataLock_);
      object->downloadedToPath = path;
    }
    self->QueueEvent(kOnObjectDownloaded, project, bucket, object);
  };
  try {
    media::Download(pipeline_, MediaSource(bucket, object), writer, kIntoFile, TransferStop(), transfer->progress)
        .then(finish);
  } catch (...) {
    writer->Finish().then([finish, failure = std::current_exception()] {
      finish(pplx::task_from_exception<media::Result>(failure));
    });
  }
}

HostText Extension::Object_ContentAsText() {
  const auto selection =
      CheckedSelection(kNeedsLogin | kNeedsProject | kNeedsBucketList | kNeedsBucket | kNeedsObject,
                       kAsTextText, true);
  if (!selection) return ReturnText(u"");
  const std::shared_ptr<Bucket> bucket = selection->bucket;
  const std::shared_ptr<Object> object = selection->object;
  std::int64_t listedSize = 0;
  {
    Lock hold(dataLock_);
    listedSize = object->size;
  }
  const ReplyLimit limit = pipeline_.ObjectTextLimit();
  if (listedSize > 0 && static_cast<std::uint64_t>(listedSize) > limit.bytes) {
    ReportError(Utf16("The object is " + std::to_string(listedSize) + " bytes, and at most " +
                      LimitText(limit) + " are read as text."),
                kAsTextText);
    return ReturnText(u"");
  }
  auto content = std::make_shared<ContentBytes>();
  auto self = shared_from_this();
  auto finish = [self, content](pplx::task<media::Result> done) {
    try {
      media::Result result = done.get();
      if (result.head.status != web::http::status_codes::OK)
        return self->ReportError(
            ErrorStatusText(u"Failed to download object and express as string. Error status ",
                            result.head, result.body),
            kAsTextText);
      try {
        *content = ReadableContent(std::move(result.body), result.head.contentType);
      } catch (...) {
        *content = {};
        self->ReportError(u"Tried to read an object's content as a string, but an error occured.",
                          kAsTextText);
      }
    } catch (...) {
      self->ReportFailure(std::current_exception(), kAsTextText);
    }
  };
  try {
    Wait(media::Download(pipeline_, MediaSource(bucket, object), nullptr, limit, TransferStop()).then(finish));
  } catch (...) {
    finish(pplx::task_from_exception<media::Result>(std::current_exception()));
  }
  return HostText{host_.FillText(content->bytes.size(),
                                 [&content](char16_t* out) { return WriteUtf16(*content, out); })};
}
