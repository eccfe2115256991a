/*
 * Downloads an object into memory or through a block writer, going on after passing failures and
 * checking the digest at the end. Download first reads the object's resource if no generation was
 * given, then starts Try, which calls itself through Again until the body is whole or the schedule
 * gives up. A shared Run carries the state between the tries; how far a written download has come
 * is read from the writer each time. Check runs once, after the last try.
 */
#include "MediaDownloads.h"

#include <stdexcept>

#include "../Replies/ReplyMembers.h"
#include "Retries.h"

namespace media {

namespace {

struct Run {
  // Held by address, so the pipeline must outlive the download's task.
  const RequestPipeline* pipeline;
  Source source;
  std::shared_ptr<bodystream::BlockWriter> writer;
  ReplyLimit limit;
  bodystream::StopFlag stop;
  // Null when there is nothing to compare with; Check then passes the body as it is.
  std::shared_ptr<digest::ContentDigest> digest;
  retry::Schedule schedule;
  std::shared_ptr<bodystream::TransferProgress> progress;  // may be null

  // Destroyed, or cancelled by the game: nothing is tried again.
  bool Stopped() const {
    return (stop && stop->load()) || (progress && progress->cancelled.load(std::memory_order_relaxed));
  }
};

// Where a partial reply's body begins, from its Content-Range.
bool StartsAt(const web::http::http_response& response, std::uint64_t offset) {
  const auto found = response.headers().find(U("Content-Range"));
  if (found == response.headers().end()) return false;
  // The dash ends the number, so that offset 50 does not accept a body that begins at 500.
  return FromRest(found->second).rfind("bytes " + std::to_string(offset) + "-", 0) == 0;
}

pplx::task<Result> Try(std::shared_ptr<Run> run);

pplx::task<Result> Again(std::shared_ptr<Run> run, retry::Milliseconds wait) {
  return retry::After(wait).then([run] { return Try(run); });
}

pplx::task<Result> Try(std::shared_ptr<Run> run) {
  // With a writer, the bytes already appended stay and the next request asks for the rest: 500
  // appended gives "bytes=500-". Without one, each try starts at 0 with a new sink.
  const std::uint64_t offset = run->writer ? run->writer->Appended() : 0;
  auto sink = std::make_shared<bodystream::ReplySink>(
      run->stop, run->writer ? bodystream::ReplySink::kNoLimit : run->limit.bytes);
  if (run->writer) sink->WriteThrough(run->writer);
  if (run->progress) sink->Track(run->progress);
  std::string target = run->source.resource + "?alt=media";
  // Holds every try to the same generation, so that a body fetched in several pieces is not joined
  // from two versions of the object.
  if (!run->source.generation.empty()) target += "&generation=" + run->source.generation;
  auto request = MakeRequest(web::http::methods::GET, target);
  if (offset > 0) request.headers()[U("Range")] = ToRest("bytes=" + std::to_string(offset) + "-");
  request.set_response_stream(
      Concurrency::streams::ostream(Concurrency::streams::streambuf<std::uint8_t>(sink)));
  const ReplyLimit limit = run->limit;
  auto read = [sink, limit, offset](web::http::http_response response, RequestPipeline::Cut cut) {
    const auto status = response.status_code();
    // A 200 in answer to a range request carries the object from its first byte, and appending
    // that after the offset would spoil the file. Only a 206 that starts at the offset is accepted
    // then.
    const bool accepted = offset == 0 ? status == web::http::status_codes::OK
                                      : status == web::http::status_codes::PartialContent &&
                                            StartsAt(response, offset);
    return RequestPipeline::ReadBody(response, sink, limit, accepted, cut);
  };
  pplx::task<HttpReply> sent;
  try {
    sent = run->pipeline->Send(run->source.client, std::move(request), read);
  } catch (...) {
    sent = pplx::task_from_exception<HttpReply>(std::current_exception());
  }
  return sent.then([run, sink, offset](pplx::task<HttpReply> done) -> pplx::task<Result> {
    HttpReply head;
    try {
      head = done.get();
    } catch (...) {
      const bool writable = !run->writer || run->writer->Failure().empty();
      std::optional<retry::Milliseconds> wait;
      // The wait is drawn last, so the schedule moves on only when another try will follow. A
      // writer that has failed is not tried again, since a new request cannot mend it.
      if (run->Stopped() || !writable || !retry::IsPassingFailure(std::current_exception()) ||
          !(wait = run->schedule.Next()))
        throw;
      return Again(run, *wait);
    }
    const bool whole = offset == 0 ? head.status == web::http::status_codes::OK
                                   : head.status == web::http::status_codes::PartialContent;
    if (!whole && retry::IsPassingStatus(head.status) && !run->Stopped())
      if (const auto wait = run->schedule.Next(head.retryAfter)) return Again(run, *wait);
    // Without this, a 200 to a resumed request would be handed on as a success although its body
    // was not accepted.
    if (!whole && offset > 0 && head.status < 300)
      throw std::runtime_error("the service did not go on with the body at byte " + std::to_string(offset) +
                               " (status " + std::to_string(head.status) + ")");
    Result result{{head.status, head.reason, head.contentType}, sink->Kept()};
    // The last piece of a resumed download came with 206; the caller and Check see 200 for any
    // whole body.
    if (whole) result.head.status = web::http::status_codes::OK;
    return pplx::task_from_result(std::move(result));
  });
}

// Reads the generation and digests of the object as it is now.
pplx::task<void> ReadResource(std::shared_ptr<Run> run, std::shared_ptr<Result> refused) {
  return run->pipeline->Send(run->source.client, MakeRequest(web::http::methods::GET, run->source.resource),
                             kRecordReplyLimit)
      .then([run, refused](HttpReply reply) {
        if (reply.status != web::http::status_codes::OK) {
          *refused = {{reply.status, reply.reason, reply.contentType}, std::move(reply.body)};
          return;
        }
        const JsonValue resource = JsonValue::parse(ToRest(reply.body));
        run->source.generation = TextMember(resource, "generation");
        run->source.expected.md5 = Has(resource, "md5Hash") ? TextMember(resource, "md5Hash") : "";
        run->source.expected.crc32c = Has(resource, "crc32c") ? TextMember(resource, "crc32c") : "";
      });
}

// Must run only once for each download: without a writer, it is this call that feeds the body to
// the digest. With one, the writer was given the digest before the first try.
void Check(Run& run, Result& result) {
  if (result.head.status != web::http::status_codes::OK || !run.digest) return;
  if (!run.writer) run.digest->Update(result.body.data(), result.body.size());
  const std::string differs = run.digest->Mismatch(run.source.expected);
  if (!differs.empty())
    throw digest::DigestMismatch("The bytes that arrived are not the object's (their " + differs +
                                 "); they were not kept.");
}

}  // namespace

pplx::task<Result> Download(const RequestPipeline& pipeline, Source source,
                            std::shared_ptr<bodystream::BlockWriter> writer, ReplyLimit limit,
                            bodystream::StopFlag stop, std::shared_ptr<bodystream::TransferProgress> progress) {
  auto run = std::make_shared<Run>(Run{&pipeline, std::move(source), std::move(writer), limit, std::move(stop),
                                       nullptr, retry::Schedule(pipeline.RetryPolicy()), std::move(progress)});
  auto refused = std::make_shared<Result>();
  pplx::task<void> known = pplx::task_from_result();
  if (run->source.generation.empty()) known = ReadResource(run, refused);
  pplx::task<Result> fetched = known.then([run, refused]() -> pplx::task<Result> {
    // The status stays 0 unless ReadResource stored a refusal.
    if (refused->head.status != 0) return pplx::task_from_result(*refused);
    if (!run->source.expected.Empty()) {
      run->digest = std::make_shared<digest::ContentDigest>(run->source.expected);
      if (run->writer) run->writer->DigestWith(run->digest);
    }
    return Try(run);
  });
  if (!run->writer)
    return fetched.then([run](Result result) {
      Check(*run, result);
      return result;
    });
  // The file is closed and its last block digested before the outcome is told.
  return fetched.then([run](pplx::task<Result> done) {
    // This continuation takes the task, not its result, so the writer is finished after a failed
    // download too; done.get() then throws that failure on.
    return run->writer->Finish().then([run, done]() {
      Result result = done.get();
      // After a failed write the digest is not compared, as a mismatch would hide the real cause.
      // The result is returned as it stands, so the writer's owner has to look at Failure() as
      // well.
      if (run->writer->Failure().empty()) Check(*run, result);
      return result;
    });
  });
}

}  // namespace media
