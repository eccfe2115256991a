// Sending again what met a passing failure: a busy or failing service (408,
// 429, 500, 502, 503, 504), a connection that failed or was cut, a reply that
// stalled past the time-out. Each wait doubles from the first, with jitter, at
// most kLongestWait, and honours the service's Retry-After; no retry begins
// once the total time would pass. A failure that outlasts its retries is the
// failure the caller sees; it never sees a retry.
#pragma once

#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace retry {

using Milliseconds = std::chrono::milliseconds;
constexpr Milliseconds kLongestWait{32000};

struct Policy {
  Milliseconds total{60000};  // 0: no retries
  Milliseconds first{1000};
};

bool IsPassingStatus(int status);
// A failure of the connection or a time-out, not of the certificate or of
// the caller's own body stream.
bool IsPassingFailure(std::exception_ptr failure);
// Whether the request may go out again: reads always; an upload, whose body
// is the same bytes each time; a change guarded by a precondition, which a
// second try cannot apply over a newer change. Its body must be seekable.
bool MayResend(const web::http::http_request& request);
// Retry-After in seconds (or as an HTTP date), when the reply gives one.
std::optional<Milliseconds> RetryAfter(const web::http::http_headers& headers);

// The waits of one request's retries.
class Schedule {
 public:
  explicit Schedule(Policy policy);
  // The wait before the next try, or nothing when no more tries fit.
  std::optional<Milliseconds> Next(std::optional<Milliseconds> retryAfter = std::nullopt);
  int Tries() const { return tries_; }

 private:
  Policy policy_;
  std::chrono::steady_clock::time_point start_;
  Milliseconds base_;
  int tries_ = 1;
  std::minstd_rand random_;
};

// Done after the wait, on the connection thread's timers.
pplx::task<void> After(Milliseconds wait);

// A copy of a request to send again: method, target, headers and body, its
// body stream back at `bodyStart`.
web::http::http_request Copy(const web::http::http_request& request,
                             concurrency::streams::istream::pos_type bodyStart);

}  // namespace retry
