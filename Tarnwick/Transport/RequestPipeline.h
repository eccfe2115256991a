// The four HTTP clients, the bearer token of the current login, and sending a
// request with its time-out and its one retry on a stale connection.
#pragma once

#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../Replies/ReplyMembers.h"
#include "../System/Settings.h"
#include "Retries.h"

using HttpClient = web::http::client::http_client;

namespace bodystream {
class ReplySink;
}

// A request for a target relative to a client's base URL.
web::http::http_request MakeRequest(const web::http::method& method, const std::string& target);

// A reply read to its last byte.
struct HttpReply {
  web::http::status_code status = 0;
  std::string reason;
  std::string contentType;
  std::string body;
  std::string location;  // where a resumable upload's bytes go (Location)
  std::string range;     // the bytes a resumable upload's session holds (Range)
  // The wait the service asked for before a retry (Retry-After), if any.
  std::optional<std::chrono::milliseconds> retryAfter;
};

// A 3xx reply, which is never followed.
inline bool IsRedirect(web::http::status_code status) { return status >= 300 && status < 400; }

// The request did not end within the time-out.
struct RequestTimedOut : std::runtime_error {
  RequestTimedOut() : std::runtime_error("the request timed out") {}
};

// The reply's status line and headers together passed their ceiling, or the
// connection delivered that much without ending them. Its connection is closed.
struct HeadersTooLarge : std::runtime_error {
  static constexpr std::uint64_t kCeiling = 64 * 1024;
  HeadersTooLarge() : std::runtime_error("the reply's headers are too large") {}
};

// The most bytes of a reply read into memory.
struct ReplyLimit {
  std::uint64_t bytes;
  const char* setting;  // the variable that sets it, or null when it is fixed
};
// A token reply holds an access token, its type and its lifetime: a few
// hundred bytes, a few KiB with the longest tokens.
constexpr ReplyLimit kTokenReplyLimit{64 * 1024, nullptr};
// One bucket or object resource, a rewrite's progress or an empty reply: a
// bucket with the most rules, labels and access entries is some tens of KiB.
constexpr ReplyLimit kRecordReplyLimit{1024 * 1024, nullptr};

// A reply longer than its limit: refused at the length it declared, or cut
// off where it passed the limit when it declared none. Its connection is
// closed.
struct ReplyTooLarge : std::runtime_error {
  ReplyTooLarge(ReplyLimit limit, std::optional<std::uint64_t> declared)
      : std::runtime_error("the reply is longer than its limit"), limit(limit), declared(declared) {}
  ReplyLimit limit;
  std::optional<std::uint64_t> declared;
};

class RequestPipeline {
 public:
  explicit RequestPipeline(Settings settings);

  // Every member may be called from any thread: a login continuation stores
  // its token while the host's thread sends requests.

  // Fresh service clients, for a new origin; a login keeps the clients and
  // their open connections. The previous clients live on while a request in
  // flight still uses them.
  void RebuildClients();
  // A token the token endpoint granted, with its lifetime in seconds.
  struct GrantedToken {
    std::string accessToken;
    std::int64_t expiresIn = 0;
  };
  // Signs and sends a new login token: its task ends with the new token, or
  // with none once the failure has been reported.
  using Renewal = std::function<pplx::task<std::optional<GrantedToken>>()>;
  // From now on every request of the service clients carries this token.
  // With a renewal, the token is renewed before it expires: the first request
  // sent once it is due starts the renewal, and every request sent while it
  // is under way waits for it and then carries the new token. A failed
  // renewal is not tried again; the requests carry the token they have.
  void StoreAccessToken(const std::string& accessToken, std::int64_t expiresIn = 0,
                        Renewal renew = {});
  std::string AccessToken() const;

  std::shared_ptr<HttpClient> StorageClient() const;
  std::shared_ptr<HttpClient> UploadClient() const;
  std::shared_ptr<HttpClient> RegistryClient() const;
  std::shared_ptr<HttpClient> TokenClient() const;

  // Sends the request and reads the whole reply, at most `limit` bytes of
  // its body, as SendOnce; a request that may go out again (retry::MayResend)
  // and meets a passing failure is sent again by the retry policy, each time
  // a copy with its body from where it began.
  pplx::task<HttpReply> Send(const std::shared_ptr<HttpClient>& client,
                             web::http::http_request request, ReplyLimit limit) const;
  // One try: sends the request and reads the whole reply, at most `limit` bytes of
  // its body, or the task fails with ReplyTooLarge. Both end within the
  // time-out, counted from sending or from the last byte of a body still
  // being sent, or the task fails with RequestTimedOut; the request's
  // progress handler and response stream are taken for this. A request that
  // fails on a connection the service closed while it was pooled, before any
  // reply, is sent once more when its body can be sent again.
  pplx::task<HttpReply> SendOnce(const std::shared_ptr<HttpClient>& client,
                                 web::http::http_request request, ReplyLimit limit) const;
  // The same for a reply whose body `read` streams elsewhere (a download),
  // taking the reply at its headers; its task ends when the body has. Until
  // the headers the time-out counts as above; from then on it counts from the
  // latest block of the body, so a download only has to keep moving. `cut`
  // ends the transfer and closes its connection, for a body that is not to
  // be read to its end; only from within a write to the reply's stream, when
  // the library reads nothing from the connection meanwhile.
  using Cut = std::function<void()>;
  using ReplyReader = std::function<pplx::task<HttpReply>(web::http::http_response, Cut cut)>;
  pplx::task<HttpReply> Send(const std::shared_ptr<HttpClient>& client,
                             web::http::http_request request, ReplyReader read) const;

  // No retry begins from now on: the instance is going.
  void StopRetries() { retriesStopped_->store(true); }

  // Fixed at construction.
  const Settings& Config() const { return settings_; }
  std::string TokenUrl() const {
    return settings_.tokenUrl.empty() ? settings_.serviceOrigin + "/oauth2/v4/token" : settings_.tokenUrl;
  }
  std::string ProjectListUrl() const {
    return settings_.projectListUrl.empty() ? settings_.serviceOrigin + "/registry/v2/projects"
                                            : settings_.projectListUrl;
  }
  // Empty when the clients are usable; otherwise why they could not be built
  // (an origin or a URL that is no HTTPS URL), reported by every request
  // instead.
  const std::string& ConfigurationError() const { return configurationError_; }
  // Why the worker pool could not be started for this pipeline, or empty:
  // reported once when the instance is made (and by every request after).
  const std::string& StartProblem() const { return startProblem_; }
  // The basic-authentication user name of the service clients' configuration.
  bool HasBasicCredentials() const;

  // How long requests are retried (TARNWICK_RETRY_TIME) and the first wait.
  retry::Policy RetryPolicy() const {
    return {std::chrono::duration_cast<retry::Milliseconds>(settings_.retryTime), settings_.retryFirstWait};
  }

  ReplyLimit ListReplyLimit() const { return {settings_.listReplyLimit, "TARNWICK_LIST_REPLY_LIMIT"}; }
  ReplyLimit ObjectTextLimit() const { return {settings_.objectTextLimit, "TARNWICK_OBJECT_TEXT_LIMIT"}; }

  // Takes a reply at its headers into the sink: accepted, or rejected (its
  // first bytes kept for an error text, and no failure past them). An
  // accepted body kept in memory that declares more than `limit` bytes is
  // refused at once, none of it kept and its connection cut at its first
  // block; one that passes them on its way is cut off there. Either way the
  // task fails with ReplyTooLarge. It ends when the body has, with the reply
  // but its body.
  static pplx::task<HttpReply> ReadBody(web::http::http_response response,
                                        std::shared_ptr<bodystream::ReplySink> sink, ReplyLimit limit,
                                        bool accept, const Cut& cut);

  // Sizes the HTTP library's worker pool once per process, before its first
  // use: empty when it runs, else why it could not be started (it is tried
  // again by the next call).
  static std::string PrepareThreadPool(std::size_t threads);

 private:
  // The access token of the latest login, read by every request as it is
  // sent, and how it is renewed.
  struct BearerToken {
    mutable std::mutex lock;  // guards the fields below
    std::string accessToken;
    Renewal renew;  // empty: not renewed
    std::chrono::steady_clock::time_point renewAt;
    std::uint64_t login = 0;  // counts the tokens stored, so that a late renewal changes nothing
    std::optional<pplx::task<void>> renewing;  // the renewal under way
  };
  // The renewal a request must wait for, started when it is due; none when
  // the token in force may be sent.
  static std::optional<pplx::task<void>> DueRenewal(const std::shared_ptr<BearerToken>& token);

  // The clients, once the worker pool runs.
  void Build();
  pplx::task<HttpReply> SendRetrying(const std::shared_ptr<HttpClient>& client,
                                     web::http::http_request original,
                                     concurrency::streams::istream::pos_type bodyStart, ReplyLimit limit,
                                     std::shared_ptr<retry::Schedule> schedule) const;
  pplx::task<HttpReply> SendWith(const std::shared_ptr<HttpClient>& client,
                                 web::http::http_request request, ReplyReader read,
                                 bool replyMovesDeadline) const;

  const Settings settings_;
  const std::shared_ptr<std::atomic<bool>> retriesStopped_ = std::make_shared<std::atomic<bool>>(false);
  std::string configurationError_;  // fixed at construction
  std::string startProblem_;        // fixed at construction
  const std::shared_ptr<BearerToken> tokenConfig_;
  mutable std::mutex lock_;  // guards the configuration and the clients
  web::http::client::http_client_config clientConfig_;
  std::shared_ptr<HttpClient> storageClient_;
  std::shared_ptr<HttpClient> uploadClient_;
  std::shared_ptr<HttpClient> registryClient_;
  std::shared_ptr<HttpClient> tokenClient_;
};
