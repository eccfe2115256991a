#include "RequestPipeline.h"

#include <cpprest/asyncrt_utils.h>
#include <openssl/ssl.h>
#include <pplx/threadpool.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <stdexcept>

#include "../System/OperatingSystem.h"
#include "BodyStreams.h"
#include "TrustedCertificates.h"

using web::http::client::http_client_config;

namespace {

// Each worker's stack. The deepest users are TLS handshakes and the JSON
// parser, whose nesting the library caps at 128 levels; the default of 8 MiB
// each would reserve half a gigabyte of the game's 32-bit address space.
// The thread sanitizer keeps its per-thread state in static TLS, which the
// system carves from the same allocation, so its build needs more.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStackBytes = 4 * 1024 * 1024;
#else
constexpr std::size_t kWorkerStackBytes = 256 * 1024;
#endif

http_client_config BaseConfig(const Settings& settings) {
  http_client_config config;
  config.set_timeout(std::chrono::duration_cast<std::chrono::microseconds>(settings.requestTimeout));
  config.set_chunksize(1 << 20);  // large blocks: a transfer costs a continuation per block
  config.set_request_compressed_response(false);
  config.set_validate_certificates(true);
  config.set_max_redirects(10);
  config.set_https_to_http_redirects(false);  // ordering guarantee stays off, the default
  X509_STORE* trusted = TrustedCertificates(settings.caFile);
  config.set_ssl_context_callback([trusted](boost::asio::ssl::context& context) {
    SSL_CTX_set1_cert_store(context.native_handle(), trusted);
  });
  return config;
}

// Ends a request at its deadline: the timer cancels the request's token. The
// deadline is one time-out after sending, or after the last byte of a request
// body that is still being sent, so an upload only has to keep moving; a
// download's deadline moves on the same way with its reply's body.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  Deadline(boost::asio::io_context& io, std::chrono::steady_clock::duration timeout)
      : timer_(io), timeout_(timeout) {}

  void Start() {
    std::lock_guard<std::mutex> hold(lock_);
    due_ = std::chrono::steady_clock::now() + timeout_;
    Arm();
  }
  void Extend() {
    std::lock_guard<std::mutex> hold(lock_);
    due_ = std::chrono::steady_clock::now() + timeout_;
  }
  void End() {
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
    timer_.cancel();
  }
  // Ends the request before its deadline: cancelling closes its connection.
  void Cut() { source_.cancel(); }
  bool Passed() const { return passed_.load(); }
  pplx::cancellation_token Token() const { return source_.get_token(); }

 private:
  void Arm() {  // with lock_ held
    timer_.expires_at(due_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error) self->Expired();
    });
  }
  void Expired() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (ended_) return;
      if (std::chrono::steady_clock::now() < due_) return Arm();
      passed_.store(true);
    }
    source_.cancel();  // off the lock: cancelling runs the library's callbacks
  }

  std::mutex lock_;  // guards the timer and the fields below
  boost::asio::steady_timer timer_;
  const std::chrono::steady_clock::duration timeout_;
  std::chrono::steady_clock::time_point due_;
  bool ended_ = false;
  std::atomic<bool> passed_{false};
  pplx::cancellation_token_source source_;
};

// The failures of a pooled connection that the service had closed: the
// request could not be written, or the connection ended before a status line.
bool IsStaleConnection(const web::http::http_exception& failure) {
  const std::string what = failure.what();
  return what.rfind("Failed to write request", 0) == 0 ||
         what.rfind("Failed to read HTTP status line", 0) == 0;
}

// The length a reply declares in Content-Length, if it declares one.
std::optional<std::uint64_t> DeclaredLength(const web::http::http_response& response) {
  const auto found = response.headers().find(web::http::header_names::content_length);
  if (found == response.headers().end()) return std::nullopt;
  const std::string text = FromRest(found->second);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::uint64_t length = 0;
  for (const char digit : text) {
    const auto value = static_cast<std::uint64_t>(digit - '0');
    if (length > (~std::uint64_t{0} - value) / 10) return ~std::uint64_t{0};
    length = length * 10 + value;
  }
  return length;
}

// Sends the request and hands its reply to `read` at the headers. Only a
// failure before the headers is sent again, so no byte of a reply that began
// has reached the reader.
pplx::task<HttpReply> Attempt(std::shared_ptr<HttpClient> client, web::http::http_request request,
                              std::shared_ptr<Deadline> deadline, bool mayResend,
                              RequestPipeline::ReplyReader read, bool replyMovesDeadline) {
  concurrency::streams::istream body = request.body();
  const auto start = body ? body.tell() : concurrency::streams::istream::pos_type(0);
  return client->request(request, deadline->Token())
      .then([client, request, deadline, mayResend, body, start, read,
             replyMovesDeadline](pplx::task<web::http::http_response> sent) {
        web::http::http_response response;
        try {
          response = sent.get();
        } catch (const web::http::http_exception& failure) {
          if (!mayResend || deadline->Passed() || !IsStaleConnection(failure)) throw;
          if (body) body.seek(start);
          return Attempt(client, request, deadline, false, read, replyMovesDeadline);
        }
        if (replyMovesDeadline) deadline->Extend();
        return read(response, [deadline] { deadline->Cut(); });
      });
}

}  // namespace

web::http::http_request MakeRequest(const web::http::method& method, const std::string& target) {
  web::http::http_request request(method);
  request.set_request_uri(web::uri(ToRest(target)));
  return request;
}

namespace {

// The thread that carries the connections: it runs only the short steps of
// the HTTP library's I/O and the TLS work, never a wait, so one thread serves
// every connection. With more, the steps of one transfer move between them
// and each move wakes another thread: on a pool as large as the continuations
// need, that cost a 1 GiB download about a fifth of its time, and a second
// thread still about a twentieth of the connection's processor time.
constexpr std::size_t kConnectionThreads = 1;

// Runs the continuations of tasks on a pool of their own, apart from the
// connection thread: a continuation may wait there for a nested request.
// The pool is made after OpenSSL and the connection thread, so at exit it
// ends first, and its threads free their OpenSSL state before OpenSSL's own
// clean-up; what is scheduled once it has gone is dropped.
class ContinuationPool : public pplx::scheduler_interface {
 public:
  static void Start(std::size_t threads) {
    static Holder holder(threads);
    pplx::set_ambient_scheduler(std::make_shared<ContinuationPool>());
  }
  void schedule(pplx::TaskProc_t run, void* argument) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (threads_ != nullptr) boost::asio::post(threads_->service(), [run, argument] { run(argument); });
  }

 private:
  struct Holder {
    explicit Holder(std::size_t count) : pool(crossplat::threadpool::construct(count)) {
      std::lock_guard<std::mutex> hold(lock_);
      threads_ = pool.get();
    }
    ~Holder() {
      {
        std::lock_guard<std::mutex> hold(lock_);
        threads_ = nullptr;
      }
      pool.reset();  // stops and joins its threads, off the lock
    }
    std::unique_ptr<crossplat::threadpool> pool;
  };
  static std::mutex lock_;
  static crossplat::threadpool* threads_;
};

std::mutex ContinuationPool::lock_;
crossplat::threadpool* ContinuationPool::threads_ = nullptr;

}  // namespace

void RequestPipeline::PrepareThreadPool(std::size_t threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    // OpenSSL first: exit handlers run in the reverse order of their
    // registration, so its cleanup at exit then comes after the pool's
    // threads have ended and freed their per-thread state (a host whose
    // first use of OpenSSL is this library would otherwise see that state
    // lost at exit).
    OPENSSL_init_ssl(0, nullptr);
    // The library makes all its threads here.
    os::WithThreadStackSize(kWorkerStackBytes, [threads] {
      try {
        crossplat::threadpool::initialize_with_threads(kConnectionThreads);
      } catch (const std::exception&) {
        // Another user of the library in this process (another copy of this
        // one too, where the library is shared) sized the pool first, and
        // chose where continuations run.
        return;
      }
      ContinuationPool::Start(threads);
    });
  });
}

RequestPipeline::RequestPipeline(Settings settings)
    : settings_(std::move(settings)), tokenConfig_(std::make_shared<BearerToken>()) {
  PrepareThreadPool(settings_.workerThreads);
  clientConfig_ = BaseConfig(settings_);
  const RestText originText = ToRest(settings_.serviceOrigin);
  const web::uri origin(web::uri::validate(originText) ? originText : RestText());
  if (origin.scheme() != U("https") || origin.host().empty()) {
    configurationError_ = "The service origin \"" + settings_.serviceOrigin +
                          "\" is not an HTTPS origin; check TARNWICK_SERVICE_ORIGIN.";
    return;
  }
  RebuildClients();
  // The token client never carries the bearer token.
  auto tokenClient = std::make_shared<HttpClient>(ToRest(TokenUrl()), BaseConfig(settings_));
  std::lock_guard<std::mutex> hold(lock_);
  tokenClient_ = std::move(tokenClient);
}

void RequestPipeline::StoreAccessToken(const std::string& accessToken) {
  std::lock_guard<std::mutex> hold(tokenConfig_->lock);
  tokenConfig_->accessToken = accessToken;
}

std::string RequestPipeline::AccessToken() const {
  std::lock_guard<std::mutex> hold(tokenConfig_->lock);
  return tokenConfig_->accessToken;
}

void RequestPipeline::RebuildClients() {
  if (!configurationError_.empty()) return;
  http_client_config config;
  {
    std::lock_guard<std::mutex> hold(lock_);
    clientConfig_.set_validate_certificates(true);
    config = clientConfig_;
  }
  // Each request takes the token in force when it is sent.
  const auto attachToken = [token = tokenConfig_](web::http::http_request request,
                                                  std::shared_ptr<web::http::http_pipeline_stage> next) {
    std::string accessToken;
    {
      std::lock_guard<std::mutex> hold(token->lock);
      accessToken = token->accessToken;
    }
    if (!accessToken.empty())
      request.headers()[web::http::header_names::authorization] = ToRest("Bearer " + accessToken);
    return next->propagate(request);
  };
  const auto make = [&](const char* path) {
    auto client = std::make_shared<HttpClient>(ToRest(settings_.serviceOrigin + path), config);
    client->add_handler(attachToken);
    return client;
  };
  // Built off the lock; only the exchange happens under it.
  auto storage = make("/storage/v1/");
  auto upload = make("/upload/storage/v1/");
  auto registry = make("/registry/v2/");
  std::lock_guard<std::mutex> hold(lock_);
  storageClient_.swap(storage);
  uploadClient_.swap(upload);
  registryClient_.swap(registry);
}

std::shared_ptr<HttpClient> RequestPipeline::StorageClient() const {
  std::lock_guard<std::mutex> hold(lock_);
  return storageClient_;
}

std::shared_ptr<HttpClient> RequestPipeline::UploadClient() const {
  std::lock_guard<std::mutex> hold(lock_);
  return uploadClient_;
}

std::shared_ptr<HttpClient> RequestPipeline::RegistryClient() const {
  std::lock_guard<std::mutex> hold(lock_);
  return registryClient_;
}

std::shared_ptr<HttpClient> RequestPipeline::TokenClient() const {
  std::lock_guard<std::mutex> hold(lock_);
  return tokenClient_;
}

bool RequestPipeline::HasBasicCredentials() const {
  std::lock_guard<std::mutex> hold(lock_);
  return !clientConfig_.credentials().username().empty();
}

pplx::task<HttpReply> RequestPipeline::ReadBody(web::http::http_response response,
                                                std::shared_ptr<bodystream::ReplySink> sink,
                                                ReplyLimit limit, bool accept, const Cut& cut) {
  HttpReply head;
  head.status = response.status_code();
  head.reason = FromRest(response.reason_phrase());
  head.contentType = FromRest(response.headers().content_type());
  head.retryAfter = retry::RetryAfter(response.headers());
  for (const auto& [name, into] : {std::pair<const char*, std::string*>{"Location", &head.location}, {"Range", &head.range}}) {
    const auto found = response.headers().find(ToRest(name));
    if (found != response.headers().end()) *into = FromRest(found->second);
  }
  sink->CutWith(cut);
  if (accept) {
    const std::optional<std::uint64_t> declared = DeclaredLength(response);
    if (declared && *declared > limit.bytes) {
      sink->Refuse();
      throw ReplyTooLarge(limit, declared);
    }
    if (declared) sink->Expect(*declared);
    sink->Accept();
  } else {
    sink->Reject();
  }
  return response.content_ready().then([head, sink, limit, accept](pplx::task<web::http::http_response> body) {
    try {
      body.get();
    } catch (...) {
      // A cut request fails with the library's cancellation instead.
      if (sink->Overflowed()) throw ReplyTooLarge(limit, std::nullopt);
      if (accept) throw;  // a refusal's body is only read as far as it is kept
    }
    return head;
  });
}

pplx::task<HttpReply> RequestPipeline::Send(const std::shared_ptr<HttpClient>& client,
                                            web::http::http_request request, ReplyLimit limit) const {
  if (!retry::MayResend(request) || settings_.retryTime.count() == 0)
    return SendOnce(client, std::move(request), limit);
  const concurrency::streams::istream body = request.body();
  const auto start = body ? body.tell() : concurrency::streams::istream::pos_type(0);
  return SendRetrying(client, std::move(request), start, limit,
                      std::make_shared<retry::Schedule>(RetryPolicy()));
}

pplx::task<HttpReply> RequestPipeline::SendRetrying(const std::shared_ptr<HttpClient>& client,
                                                    web::http::http_request original,
                                                    concurrency::streams::istream::pos_type bodyStart,
                                                    ReplyLimit limit,
                                                    std::shared_ptr<retry::Schedule> schedule) const {
  pplx::task<HttpReply> sent;
  try {
    sent = SendOnce(client, retry::Copy(original, bodyStart), limit);
  } catch (...) {
    sent = pplx::task_from_exception<HttpReply>(std::current_exception());
  }
  return sent.then([this, client, original, bodyStart, limit, schedule](pplx::task<HttpReply> done) {
    std::optional<retry::Milliseconds> wait;
    const bool stopped = retriesStopped_->load();
    try {
      HttpReply reply = done.get();
      if (stopped || !retry::IsPassingStatus(reply.status) || !(wait = schedule->Next(reply.retryAfter)))
        return pplx::task_from_result(std::move(reply));
    } catch (...) {
      if (stopped || !retry::IsPassingFailure(std::current_exception()) || !(wait = schedule->Next())) throw;
    }
    return retry::After(*wait).then([this, client, original, bodyStart, limit, schedule] {
      return SendRetrying(client, original, bodyStart, limit, schedule);
    });
  });
}

pplx::task<HttpReply> RequestPipeline::SendOnce(const std::shared_ptr<HttpClient>& client,
                                                web::http::http_request request, ReplyLimit limit) const {
  auto sink = std::make_shared<bodystream::ReplySink>(nullptr, limit.bytes);
  request.set_response_stream(
      Concurrency::streams::ostream(Concurrency::streams::streambuf<std::uint8_t>(sink)));
  const auto read = [sink, limit](web::http::http_response response, Cut cut) {
    return ReadBody(response, sink, limit, true, cut).then([sink](HttpReply reply) {
      reply.body = sink->Kept();
      return reply;
    });
  };
  return SendWith(client, std::move(request), read, false);
}

pplx::task<HttpReply> RequestPipeline::Send(const std::shared_ptr<HttpClient>& client,
                                            web::http::http_request request, ReplyReader read) const {
  return SendWith(client, std::move(request), std::move(read), true);
}

pplx::task<HttpReply> RequestPipeline::SendWith(const std::shared_ptr<HttpClient>& client,
                                                web::http::http_request request, ReplyReader read,
                                                bool replyMovesDeadline) const {
  auto deadline = std::make_shared<Deadline>(crossplat::threadpool::shared_instance().service(),
                                             settings_.requestTimeout);
  // The library reports each block of a body it has sent or received; a
  // reply's blocks come only after its headers.
  request.set_progress_handler([deadline, replyMovesDeadline](
                                   web::http::message_direction::direction direction,
                                   utility::size64_t bytes) {
    using web::http::message_direction::download;
    if (direction != download || (replyMovesDeadline && bytes > 0)) deadline->Extend();
  });
  const concurrency::streams::istream body = request.body();
  const bool mayResend = !body || body.can_seek();
  deadline->Start();
  pplx::task<HttpReply> reply;
  try {
    reply = Attempt(client, request, deadline, mayResend, std::move(read), replyMovesDeadline);
  } catch (...) {
    deadline->End();
    throw;
  }
  return reply.then([deadline](pplx::task<HttpReply> done) {
    deadline->End();
    try {
      return done.get();
    } catch (...) {
      if (deadline->Passed()) throw RequestTimedOut();
      throw;
    }
  });
}
