/*
 * Uploads a file in one of two ways, chosen by its size. Both first read the whole file for its
 * MD5 and put that into the object's resource. The smaller file then goes out in a single request,
 * streamed between two pieces of text. The larger one opens a session and moves between SendFrom,
 * which sends the remaining bytes, and Ask, which learns how many the session holds, with
 * AfterFailure waiting in between. The steps share one file source and its read position, so they
 * run strictly one after another.
 */
#include "FileUploads.h"
#include "UploadBodies.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Retries.h"

namespace uploads {

namespace {

using bodystream::Byte;

// The parts of a multipart body around a file: the resource, the file, the end.
class MultipartFileSource : public bodystream::BodyBuffer {
 public:
  // The file's size is taken once, here, and the body's length and the borders between its parts
  // follow from it. A file that shrinks later makes the read fail instead of moving the borders.
  MultipartFileSource(std::string head, std::shared_ptr<bodystream::FileSource> file, std::string tail,
                      bodystream::StopFlag stop)
      : BodyBuffer(std::ios_base::in, std::move(stop)),
        head_(std::move(head)),
        tail_(std::move(tail)),
        file_(std::move(file)),
        fileSize_(file_->Size()) {}
  bool has_size() const override { return true; }
  utility::size64_t size() const override { return head_.size() + fileSize_ + tail_.size(); }
  bool can_seek() const override { return true; }
  pos_type seekpos(pos_type pos, std::ios_base::openmode direction) override {
    return seekoff(static_cast<off_type>(pos), std::ios_base::beg, direction);
  }
  // Moves the position in the whole body and sets the file's own position to match, clamped to the
  // file. With a head of 200 bytes and a file of 1000, target 150 puts the file at 0, 700 at 500,
  // and 1205 at 1000. The position changes only once the file has accepted its seek, so a refused
  // seek leaves it as it was.
  pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode mode) override {
    const std::int64_t target = Target(position_, static_cast<std::int64_t>(size()), offset, way);
    if (!(mode & std::ios_base::in) || target < 0) return pos_type(-1);
    const std::int64_t inFile = std::min<std::int64_t>(std::max<std::int64_t>(target - static_cast<std::int64_t>(head_.size()), 0),
                                                       static_cast<std::int64_t>(fileSize_));
    if (file_->seekpos(pos_type(inFile), std::ios_base::in) == pos_type(-1)) return pos_type(-1);
    position_ = target;
    return pos_type(position_);
  }

 protected:
  // Each read is answered from one part only and may be shorter than asked. With a head of 200
  // bytes, a read of 64 at position 190 gives 10 bytes, and the next one starts in the file. An
  // empty file is skipped, as its end is then the head's end.
  pplx::task<std::size_t> _getn(Byte* ptr, std::size_t count) override {
    if (Stopped()) return pplx::task_from_exception<std::size_t>(std::runtime_error("the transfer was stopped because the object was destroyed"));
    const auto at = static_cast<std::uint64_t>(position_);
    const std::uint64_t fileEnd = head_.size() + fileSize_;
    if (at < head_.size() || at >= fileEnd) {
      const std::string& part = at < head_.size() ? head_ : tail_;
      const std::uint64_t from = at < head_.size() ? at : at - fileEnd;
      // At the end of the tail n is 0, which ends the stream. The inner min keeps the subtraction
      // from wrapping should the position lie past the end.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, part.size() - std::min<std::uint64_t>(from, part.size())));
      std::memcpy(ptr, part.data() + from, n);
      position_ += static_cast<std::int64_t>(n);
      return pplx::task_from_result(n);
    }
    // Holds this buffer until the file's read has completed, since the continuation still moves
    // its position.
    const auto self = std::static_pointer_cast<MultipartFileSource>(shared_from_this());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, fileEnd - at));
    return file_->getn(ptr, want).then([self](std::size_t n) {
      // The read began before the recorded end of the file, so no bytes here means that the file
      // became shorter. Ending quietly would leave the body short of the length already declared.
      if (n == 0) throw std::runtime_error("reading the file failed: it is shorter than it was");
      self->position_ += static_cast<std::int64_t>(n);
      return n;
    });
  }

 private:
  const std::string head_, tail_;
  const std::shared_ptr<bodystream::FileSource> file_;
  // Must stay declared after file_: members are initialized in the order of declaration, and this
  // one is read from the file.
  const std::uint64_t fileSize_;
};

// Keeps only the pipeline's address, so the pipeline must outlive the returned task. The file is
// digested inside the task, and a read failure comes out as the task's exception.
pplx::task<HttpReply> SendMultipart(const RequestPipeline& pipeline, FileUpload upload) {
  const RequestPipeline* sender = &pipeline;
  return pplx::create_task([sender, upload]() {
    std::string why;
    if (!upload.file->DigestWhole(why)) throw std::runtime_error("reading the file failed: " + why);
    const web::json::value resource = Resource(upload.file->Md5Text(), upload.contentType, upload.metadata);
    const std::string boundary = Boundary();
    std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                       FromRest(resource.serialize()) + "\r\n--" + boundary + "\r\nContent-Type: " +
                       upload.contentType + "\r\n\r\n";
    auto body = std::make_shared<MultipartFileSource>(std::move(head), upload.file, "\r\n--" + boundary + "--\r\n",
                                                      upload.stop);
    auto request = MakeRequest(web::http::methods::POST,
                               upload.bucketPath + "/o?uploadType=multipart&name=" + upload.encodedName);
    // Head, file and tail together; the request declares this length, so it must equal what _getn
    // will deliver.
    const auto length = body->size();
    request.set_body(Concurrency::streams::istream(Concurrency::streams::streambuf<Byte>(body)), length,
                     ToRest("multipart/related; boundary=" + boundary));
    return sender->Send(upload.client, std::move(request), kRecordReplyLimit);
  });
}

// One resumable upload's steps after its session opened.
struct Session {
  const RequestPipeline* pipeline;
  FileUpload upload;
  std::string target;  // the session, relative to the upload client
  // One schedule serves the whole session. Every failure that may be tried again draws on it, and
  // progress in between does not start it afresh.
  retry::Schedule schedule;
  bool Stopped() const { return upload.stop && upload.stop->load(); }
};

bool Done(const HttpReply& reply) { return reply.status == 200 || reply.status == 201; }

pplx::task<HttpReply> Ask(std::shared_ptr<Session> session);

// After a passing failure: wait, then ask what arrived; or give up with it.
pplx::task<HttpReply> AfterFailure(std::shared_ptr<Session> session, std::exception_ptr failure,
                                   std::optional<HttpReply> reply) {
  // Either failure is set or reply holds a value, as the reply is read without a check when
  // failure is null. The schedule is asked only if another try is allowed. Giving up rethrows the
  // failure, or returns the refusing reply as an ordinary result.
  std::optional<retry::Milliseconds> wait;
  const bool passing = failure ? retry::IsPassingFailure(failure) : retry::IsPassingStatus(reply->status);
  if (!session->Stopped() && passing) wait = session->schedule.Next(reply ? reply->retryAfter : std::nullopt);
  if (!wait) {
    if (failure) std::rethrow_exception(failure);
    return pplx::task_from_result(*reply);
  }
  // Asks rather than sends again, because a cut does not tell how many of the bytes had arrived.
  return retry::After(*wait).then([session] { return Ask(session); });
}

pplx::task<HttpReply> Try(std::shared_ptr<Session> session, web::http::http_request request,
                          std::function<pplx::task<HttpReply>(HttpReply)> next) {
  pplx::task<HttpReply> sent;
  try {
    sent = session->pipeline->SendOnce(session->upload.client, std::move(request), kRecordReplyLimit);
  } catch (...) {
    // A throw from SendOnce itself becomes a failed task, so that it takes the same way as a
    // failure during the transfer.
    sent = pplx::task_from_exception<HttpReply>(std::current_exception());
  }
  return sent.then([session, next](pplx::task<HttpReply> done) {
    HttpReply reply;
    try {
      reply = done.get();
    } catch (...) {
      return AfterFailure(session, std::current_exception(), std::nullopt);
    }
    // Outside the try block on purpose: what next throws ends the upload and is not taken for a
    // failure of the connection.
    return next(std::move(reply));
  });
}

// Sends the file from `offset` to its end.
pplx::task<HttpReply> SendFrom(std::shared_ptr<Session> session, std::uint64_t offset) {
  // Both ends of the range are inclusive: offset 100 of 1000 bytes gives "bytes 100-999/1000" and
  // a body of 900. The size must be at least 1 for this, which holds because SendFile sends an
  // empty file the other way.
  const std::uint64_t size = session->upload.file->Size();
  auto request = MakeRequest(web::http::methods::PUT, session->target);
  request.headers()[U("Content-Range")] =
      ToRest("bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  // The body is read from the file's current position, which the digest or an earlier try has
  // moved.
  if (session->upload.file->seekpos(bodystream::FileSource::pos_type(offset), std::ios_base::in) ==
      bodystream::FileSource::pos_type(-1))
    throw std::runtime_error("reading the file failed: it is shorter than it was");
  request.set_body(Concurrency::streams::istream(Concurrency::streams::streambuf<Byte>(session->upload.file)),
                   size - offset, ToRest(session->upload.contentType));
  return Try(session, std::move(request), [session](HttpReply reply) -> pplx::task<HttpReply> {
    if (Done(reply)) return pplx::task_from_result(std::move(reply));
    // Here 308 means that the session is still open and lacks bytes, so Ask finds out where to go
    // on.
    if (reply.status == 308) return Ask(session);
    return AfterFailure(session, nullptr, std::move(reply));
  });
}

// Asks the session how many bytes it holds, and sends the rest.
pplx::task<HttpReply> Ask(std::shared_ptr<Session> session) {
  const std::uint64_t size = session->upload.file->Size();
  auto request = MakeRequest(web::http::methods::PUT, session->target);
  request.headers()[U("Content-Range")] = ToRest("bytes */" + std::to_string(size));
  return Try(session, std::move(request), [session, size](HttpReply reply) -> pplx::task<HttpReply> {
    if (Done(reply)) return pplx::task_from_result(std::move(reply));
    if (reply.status != 308) return AfterFailure(session, nullptr, std::move(reply));
    std::uint64_t held = 0;  // "bytes=0-N": N + 1 bytes
    // "bytes=0-499" gives 500 held bytes. Without a range the session holds nothing, and the file
    // is sent from its start.
    if (reply.range.rfind("bytes=0-", 0) == 0) held = std::stoull(reply.range.substr(8)) + 1;
    // Nothing would be left to send, and SendFrom would build a range that ends before it begins.
    if (held >= size) throw std::runtime_error("the service holds the whole upload but did not end it");
    return SendFrom(session, held);
  });
}

// The file is read once for its MD5 before the session opens, so that the
// session's resource carries it and the service refuses, at the end, bytes
// that changed on the way: the object it replaces stays as it was.
pplx::task<HttpReply> SendResumable(const RequestPipeline& pipeline, FileUpload upload) {
  const RequestPipeline* sender = &pipeline;
  return pplx::create_task([sender, upload]() {
           std::string why;
           if (!upload.file->DigestWhole(why)) throw std::runtime_error("reading the file failed: " + why);
           const web::json::value resource = Resource(upload.file->Md5Text(), upload.contentType, upload.metadata);
           auto request = MakeRequest(web::http::methods::POST,
                                      upload.bucketPath + "/o?uploadType=resumable&name=" + upload.encodedName);
           // This request's body is only the resource; these two headers announce the type and
           // length of the file that follows.
           request.headers()[U("X-Upload-Content-Type")] = ToRest(upload.contentType);
           request.headers()[U("X-Upload-Content-Length")] = ToRest(std::to_string(upload.file->Size()));
           request.set_body(resource);
           return sender->Send(upload.client, std::move(request), kRecordReplyLimit);
         })
      .then([sender, upload](HttpReply opened) -> pplx::task<HttpReply> {
        if (opened.status != 200) return pplx::task_from_result(std::move(opened));
        // The session goes on through the upload client, to the origin this
        // library was given: only the address's path and query are taken,
        // and its path must be the client's.
        std::string base = FromRest(upload.client->base_uri().path());
        // The closing slash makes the prefix match whole path segments: a base of "/a/b/" accepts
        // "/a/b/c", which becomes "/c", but not "/a/bc".
        if (base.empty() || base.back() != '/') base += '/';
        const RestText location = ToRest(opened.location);
        // Text that is no valid address becomes an empty one, which has no https scheme and so is
        // refused below with the clear message.
        const web::uri address(web::uri::validate(location) ? location : RestText());
        const std::string path = FromRest(address.path());
        if (path.rfind(base, 0) != 0 || address.scheme() != U("https"))
          throw std::runtime_error("the upload session's address \"" + opened.location + "\" is not the service's");
        const std::string target = "/" + path.substr(base.size()) + "?" + FromRest(address.query());
        auto session = std::make_shared<Session>(Session{sender, upload, target, retry::Schedule(sender->RetryPolicy())});
        return SendFrom(session, 0);
      });
}

}  // namespace

// A file of exactly resumableAbove bytes still goes as multipart. With a limit of 0, only an empty
// file does.
pplx::task<HttpReply> SendFile(const RequestPipeline& pipeline, FileUpload upload) {
  if (upload.file->Size() > upload.resumableAbove) return SendResumable(pipeline, std::move(upload));
  return SendMultipart(pipeline, std::move(upload));
}

}  // namespace uploads
