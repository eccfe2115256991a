/*
 * Decides whether a failed request may go out again, how long to wait first, and builds the
 * request to send. The checks on status, failure and request keep no state; a Schedule does, and
 * its clock runs from its construction, so the time spent in the tries themselves counts against
 * the total. A wait read by RetryAfter is meant for Schedule::Next, whose result After turns into
 * a task. Copy needs the body's starting position, which has to be noted before the first send
 * moves the stream.
 */
#include "Retries.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pplx/threadpool.h>

#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <memory>

#include "../Replies/RestText.h"
#include "RequestPipeline.h"

namespace retry {

bool IsPassingStatus(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool IsPassingFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RequestTimedOut&) {
    return true;
  } catch (const web::http::http_exception& e) {
    // The cast through unsigned int keeps a negative int from being sign-extended into a wider
    // long before OpenSSL's macros split the code into library and reason.
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(e.error_code().value()));
    return !(ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED);
  } catch (...) {
    // Such as ReplyTooLarge or HeadersTooLarge, which are no http_exception.
    return false;
  }
}

bool MayResend(const web::http::http_request& request) {
  const auto body = request.body();
  if (body && !body.can_seek()) return false;
  const auto& method = request.method();
  if (method == web::http::methods::GET || method == web::http::methods::HEAD) return true;
  const std::string query = FromRest(request.request_uri().query());
  const auto has = [&query](const char* name) {
    const std::string key = std::string(name) + "=";
    // The name must open the query or follow "&": "a=1&upload_id=7" matches, "my_upload_id=7" does
    // not.
    return query.rfind(key, 0) == 0 || query.find("&" + key) != std::string::npos;
  };
  if (method == web::http::methods::POST || method == web::http::methods::PUT)
    if (has("uploadType") || has("upload_id")) return true;
  return has("ifGenerationMatch") || has("ifMetagenerationMatch");
}

std::optional<Milliseconds> RetryAfter(const web::http::http_headers& headers) {
  const auto found = headers.find(U("Retry-After"));
  if (found == headers.end()) return std::nullopt;
  const std::string text = FromRest(found->second);
  // At most eight digits, so stol cannot go out of range; anything else is tried as a date.
  if (!text.empty() && text.size() < 9 && text.find_first_not_of("0123456789") == std::string::npos)
    return Milliseconds(std::stol(text) * 1000);
  const auto when = utility::datetime::from_string(found->second, utility::datetime::RFC_1123);
  if (!when.is_initialized()) return std::nullopt;
  const auto now = utility::datetime::utc_now();
  // The intervals are unsigned, so a date already past must give 0 rather than wrap round to a
  // huge wait.
  const auto ticks = when.to_interval() > now.to_interval() ? when.to_interval() - now.to_interval() : 0;
  return Milliseconds(static_cast<long long>(ticks / 10000));  // 100 ns ticks
}

Schedule::Schedule(Policy policy)
    : policy_(policy),
      start_(std::chrono::steady_clock::now()),
      base_(policy.first),
      random_(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())) {}

std::optional<Milliseconds> Schedule::Next(std::optional<Milliseconds> retryAfter) {
  if (policy_.total.count() <= 0) return std::nullopt;
  // Between three quarters and five quarters of the doubling wait, so that
  // clients that failed together do not come back together.
  std::uniform_int_distribution<long long> spread(base_.count() * 3 / 4, base_.count() * 5 / 4);
  Milliseconds wait(std::min<long long>(spread(random_), kLongestWait.count()));
  // Applied after the cap, so the service may ask for more than kLongestWait; only the total
  // bounds it. With a first wait of 1000 ms the spread is 750 to 1250, then 1500 to 2500.
  if (retryAfter) wait = std::max(wait, *retryAfter);
  base_ = std::min(base_ * 2, kLongestWait);
  const auto spent = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start_);
  if (spent + wait > policy_.total) return std::nullopt;
  ++tries_;
  return wait;
}

pplx::task<void> After(Milliseconds wait) {
  if (wait.count() <= 0) return pplx::task_from_result();
  auto timer = std::make_shared<boost::asio::steady_timer>(crossplat::threadpool::shared_instance().service());
  pplx::task_completion_event<void> done;
  timer->expires_after(wait);
  // The handler's copy of the timer keeps it alive until it fires; destroying it earlier would
  // cancel the wait.
  timer->async_wait([timer, done](const boost::system::error_code&) { done.set(); });
  return pplx::create_task(done);
}

web::http::http_request Copy(const web::http::http_request& request,
                             concurrency::streams::istream::pos_type bodyStart) {
  web::http::http_request copy(request.method());
  copy.set_request_uri(request.request_uri());
  copy.headers() = request.headers();
  auto body = request.body();
  if (body) {
    body.seek(bodyStart);
    copy.set_body(body);
    // set_body adds a default Content-Type when there is none, so the original headers are put
    // back.
    copy.headers() = request.headers();
  }
  return copy;
}

}  // namespace retry
