#include "RequestPipeline.h"

#include <cpprest/asyncrt_utils.h>
#include <openssl/ssl.h>
#include <pplx/threadpool.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detail/thread.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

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

// The blocks a body is sent and read in.
constexpr std::size_t kChunkBytes = 1 << 20;

void OnRecord(int written, int version, int contentType, const void* bytes, std::size_t length, SSL* ssl,
              void* argument);
void OnRequestStart(web::http::client::native_handle handle);

// The host of an HTTPS origin, as its certificate must name it; empty when
// the origin is no URL.
std::string OriginHost(const std::string& origin) {
  const RestText text = ToRest(origin);
  return web::uri::validate(text) ? FromRest(web::uri(text).host()) : std::string();
}

http_client_config BaseConfig(const Settings& settings) {
  http_client_config config;
  config.set_timeout(std::chrono::duration_cast<std::chrono::microseconds>(settings.requestTimeout));
  config.set_chunksize(kChunkBytes);  // large blocks: a transfer costs a continuation per block
  config.set_request_compressed_response(false);
  config.set_validate_certificates(true);
  // No redirect is followed: the library would send the request, its bearer
  // token included, to wherever the reply points, and read that reply past
  // every limit set here. A 3xx reply is a refusal like any other.
  config.set_max_redirects(0);
  config.set_https_to_http_redirects(false);  // ordering guarantee stays off, the default
  X509_STORE* trusted = TrustedCertificates(settings.caFile);
  const std::string host = OriginHost(settings.serviceOrigin);
  config.set_ssl_context_callback([trusted, host](boost::asio::ssl::context& context) {
    SSL_CTX_set1_cert_store(context.native_handle(), trusted);
    VerifyServerAs(context.native_handle(), host);
    SSL_CTX_set_msg_callback(context.native_handle(), OnRecord);
  });
  config.set_nativehandle_options(OnRequestStart);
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

// The reply a request waits for, watched on its connection until its headers
// have come. The HTTP library reads a reply's header section into memory
// until it ends, without bound, so the connection's TLS records are counted
// from the request's start (RFC 8446 and 5246: each record's header names its
// length): past kBound, the connection is closed. Once the headers are handed
// over, the library reads no more than one block of the body (the chunk size
// set below) before the body's stream takes it, so kBound holds the ceiling,
// that block and the handshake's records with room to spare; the ceiling
// itself is checked on the headers as read.
struct HeaderWatch {
  static constexpr std::uint64_t kBound = HeadersTooLarge::kCeiling + kChunkBytes + 256 * 1024;
  std::atomic<bool> ended{false};
  std::atomic<bool> tooLarge{false};
  std::atomic<std::uint64_t> received{0};
  std::function<void()> cut;  // closes the request's connection; set before it is sent
};

// The watch of the request being handed to the HTTP library on this thread,
// carried into the task that sends it (see ContinuationPool).
thread_local std::shared_ptr<HeaderWatch> tSending;

class Sending {
 public:
  explicit Sending(std::shared_ptr<HeaderWatch> watch) : previous_(std::exchange(tSending, std::move(watch))) {}
  ~Sending() { tSending = std::move(previous_); }
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;

 private:
  std::shared_ptr<HeaderWatch> previous_;
};

// Whether the tasks that send requests run on this library's pool, so that
// each finds the watch of its request.
std::atomic<bool> gWatchesCarried{false};

// The library resent a request on a new connection by itself, after a pooled
// one turned out closed: that send has no watch, so it is refused, and the
// pipeline sends the request again with one.
struct ResentUnwatched : std::runtime_error {
  ResentUnwatched() : std::runtime_error("a pooled connection was closed before the reply") {}
};

// What a connection's TLS object holds: the watch of the request it carries.
struct ConnectionSlot {
  std::mutex lock;
  std::shared_ptr<HeaderWatch> watch;
};

int SlotIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ConnectionSlot*>(slot); });
  return index;
}

// Runs on the connection thread for every TLS record, inside the library's
// read: it may not close the connection there (the read holds the
// connection's lock), so the cut is posted to that thread.
void OnRecord(int written, int, int contentType, const void* bytes, std::size_t length, SSL* ssl, void*) {
  if (written != 0 || contentType != SSL3_RT_HEADER || length < 5) return;
  const auto* header = static_cast<const unsigned char*>(bytes);
  if (header[0] != SSL3_RT_APPLICATION_DATA) return;
  auto* slot = static_cast<ConnectionSlot*>(SSL_get_ex_data(ssl, SlotIndex()));
  if (slot == nullptr) return;
  std::shared_ptr<HeaderWatch> watch;
  {
    std::lock_guard<std::mutex> hold(slot->lock);
    watch = slot->watch;
  }
  if (!watch || watch->ended.load()) return;
  const std::uint64_t record = (static_cast<std::uint64_t>(header[3]) << 8) | header[4];
  if (watch->received.fetch_add(record) + record <= HeaderWatch::kBound || watch->tooLarge.exchange(true)) return;
  boost::asio::post(crossplat::threadpool::shared_instance().service(), watch->cut);
}

// Called by the library as it starts each request on a connection, on the
// thread of the task that sends it.
void OnRequestStart(web::http::client::native_handle handle) {
  // Every client is HTTPS without a proxy: the handle is the TLS stream.
  SSL* ssl = static_cast<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>*>(handle)->native_handle();
  auto* slot = static_cast<ConnectionSlot*>(SSL_get_ex_data(ssl, SlotIndex()));
  if (slot == nullptr) {
    slot = new ConnectionSlot;
    SSL_set_ex_data(ssl, SlotIndex(), slot);
  }
  std::shared_ptr<HeaderWatch> watch = tSending;
  if (!watch && gWatchesCarried.load()) throw ResentUnwatched();
  std::lock_guard<std::mutex> hold(slot->lock);
  slot->watch = std::move(watch);
}

// The status line and the headers as they came, give or take the spaces
// around each value.
std::uint64_t HeaderBytes(const web::http::http_response& response) {
  std::uint64_t bytes = 13 + FromRest(response.reason_phrase()).size() + 2;  // "HTTP/1.1 200 " ... CRLF
  for (const auto& [name, value] : response.headers())
    bytes += FromRest(name).size() + 2 + FromRest(value).size() + 2;
  return bytes;
}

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
                              std::shared_ptr<Deadline> deadline, std::shared_ptr<HeaderWatch> watch,
                              bool mayResend, RequestPipeline::ReplyReader read, bool replyMovesDeadline) {
  concurrency::streams::istream body = request.body();
  const auto start = body ? body.tell() : concurrency::streams::istream::pos_type(0);
  watch->ended = false;
  watch->received = 0;
  pplx::task<web::http::http_response> sent;
  {
    Sending sending(watch);
    sent = client->request(request, deadline->Token());
  }
  return sent.then([client, request, deadline, watch, mayResend, body, start, read,
                    replyMovesDeadline](pplx::task<web::http::http_response> sent) {
    web::http::http_response response;
    try {
      response = sent.get();
    } catch (const ResentUnwatched&) {
      // A pooled connection that was closed costs no resend of the request's
      // own: the pool runs out of them.
      if (deadline->Passed() || (body && !body.can_seek())) throw;
      if (body) body.seek(start);
      return Attempt(client, request, deadline, watch, mayResend, read, replyMovesDeadline);
    } catch (const web::http::http_exception& failure) {
      watch->ended = true;
      if (watch->tooLarge.load()) throw HeadersTooLarge();
      if (!mayResend || deadline->Passed() || !IsStaleConnection(failure)) throw;
      if (body) body.seek(start);
      return Attempt(client, request, deadline, watch, false, read, replyMovesDeadline);
    }
    watch->ended = true;
    // Headers that ended past the ceiling: the body is still taken (its
    // stream holds what the library read of it), but the connection closes
    // and the request fails.
    if (HeaderBytes(response) > HeadersTooLarge::kCeiling && !watch->tooLarge.exchange(true))
      boost::asio::post(crossplat::threadpool::shared_instance().service(), watch->cut);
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
// clean-up; what is scheduled once it has gone is dropped. Its threads are
// started one by one, so that a system that cannot start them all leaves no
// thread behind and the failure is only a text.
class ContinuationPool : public pplx::scheduler_interface {
 public:
  // Empty once the pool runs, else why it could not start (none of its
  // threads is left then, and another call may try again).
  static std::string Start(std::size_t threads) {
    static Holder holder;
    return holder.Run(threads);
  }
  // Until the pool runs (it may fail to start) the few continuations there
  // are, of requests refused before sending, run on the connection thread.
  // A task made while a request is handed to the library is the one that
  // sends it: it runs with that request's watch.
  void schedule(pplx::TaskProc_t run, void* argument) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (io_ == nullptr && ended_) return;
    boost::asio::io_context& service = io_ != nullptr ? *io_ : crossplat::threadpool::shared_instance().service();
    if (!tSending) return boost::asio::post(service, [run, argument] { run(argument); });
    boost::asio::post(service, [run, argument, watch = tSending] {
      Sending sending(watch);
      run(argument);
    });
  }

 private:
  struct Holder {
    std::string Run(std::size_t count) {
      work.emplace(io.get_executor());
      try {
        // Asio's threads, as the library's own pool has: on POSIX systems
        // they start with every signal blocked.
        while (threads.size() < count)
          threads.push_back(std::make_unique<boost::asio::detail::thread>([this] { io.run(); }));
      } catch (const std::exception& failure) {
        const std::string started = std::to_string(threads.size());
        Stop();
        io.restart();
        return failure.what() + ("; " + started) + " of them had started";
      }
      std::lock_guard<std::mutex> hold(lock_);
      io_ = &io;
      return {};
    }
    void Stop() {
      work.reset();
      io.stop();
      for (const auto& thread : threads) thread->join();
      threads.clear();
    }
    ~Holder() {
      {
        std::lock_guard<std::mutex> hold(lock_);
        io_ = nullptr;
        ended_ = true;
      }
      Stop();  // off the lock
    }
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::unique_ptr<boost::asio::detail::thread>> threads;
  };
  static std::mutex lock_;
  static boost::asio::io_context* io_;
  static bool ended_;
};

std::mutex ContinuationPool::lock_;
boost::asio::io_context* ContinuationPool::io_ = nullptr;
bool ContinuationPool::ended_ = false;

}  // namespace

std::string RequestPipeline::PrepareThreadPool(std::size_t threads) {
  static std::mutex lock;
  static bool connectionThread = false, continuations = false, elsewhere = false;
  std::lock_guard<std::mutex> hold(lock);
  if (continuations || elsewhere) return {};
  std::string problem;
  if (!connectionThread) {
    // OpenSSL first: exit handlers run in the reverse order of their
    // registration, so its cleanup at exit then comes after the pool's
    // threads have ended and freed their per-thread state (a host whose
    // first use of OpenSSL is this library would otherwise see that state
    // lost at exit).
    OPENSSL_init_ssl(0, nullptr);
    // The library makes its connection thread here.
    os::WithThreadStackSize(kWorkerStackBytes, [] {
      try {
        crossplat::threadpool::initialize_with_threads(kConnectionThreads);
      } catch (const std::exception&) {
        // Another user of the library in this process (another copy of this
        // one too, where the library is shared) sized the pool first, and
        // chose where continuations run.
        elsewhere = true;
      }
    });
    connectionThread = true;
    if (elsewhere) return {};
    // Before any task is made, which would choose the library's default.
    pplx::set_ambient_scheduler(std::make_shared<ContinuationPool>());
    gWatchesCarried = true;
  }
  os::WithThreadStackSize(kWorkerStackBytes, [&] { problem = ContinuationPool::Start(threads); });
  continuations = problem.empty();
  return problem;
}

RequestPipeline::RequestPipeline(Settings settings)
    : settings_(std::move(settings)), tokenConfig_(std::make_shared<BearerToken>()) {
  try {
    if (const std::string problem = PrepareThreadPool(settings_.workerThreads); !problem.empty()) {
      startProblem_ = "The HTTP worker pool of " + std::to_string(settings_.workerThreads) +
                      " threads could not be started (" + problem + ")";
    } else {
      Build();
      return;
    }
  } catch (const std::exception& failure) {
    startProblem_ = std::string("The HTTP clients could not be made (") + failure.what() + ")";
  } catch (...) {
    startProblem_ = "The HTTP clients could not be made";
  }
  startProblem_ += "; no request can be sent until the object is created again.";
  configurationError_ = startProblem_;
  std::lock_guard<std::mutex> hold(lock_);
  storageClient_.reset();
  uploadClient_.reset();
  registryClient_.reset();
  tokenClient_.reset();
}

void RequestPipeline::Build() {
  clientConfig_ = BaseConfig(settings_);
  const auto isHttps = [](const std::string& text) {
    const RestText rest = ToRest(text);
    const web::uri uri(web::uri::validate(rest) ? rest : RestText());
    return uri.scheme() == U("https") && !uri.host().empty();
  };
  if (!isHttps(settings_.serviceOrigin)) {
    configurationError_ = "The service origin \"" + settings_.serviceOrigin +
                          "\" is not an HTTPS origin; check TARNWICK_SERVICE_ORIGIN.";
    return;
  }
  const web::uri origin(ToRest(settings_.serviceOrigin));
  // Nothing but scheme, host and port: a user name and password there would
  // go to the service (and into error texts), a path or query into every request.
  if (!origin.user_info().empty() || !(origin.path().empty() || origin.path() == U("/")) ||
      !origin.query().empty() || !origin.fragment().empty()) {
    configurationError_ =
        "The service origin holds more than the scheme, host and port of an HTTPS address (a user name, "
        "password, path or query); check TARNWICK_SERVICE_ORIGIN.";
    return;
  }
  const std::pair<std::string, const char*> urls[] = {
      {TokenUrl(), "TARNWICK_TOKEN_URL"}, {ProjectListUrl(), "TARNWICK_PROJECT_LIST_URL"}};
  for (const auto& [url, setting] : urls)
    if (!isHttps(url)) {
      configurationError_ = "The URL \"" + url + "\" is not an HTTPS URL; check " + setting + ".";
      return;
    }
  RebuildClients();
  // The token client never carries the bearer token.
  auto tokenClient = std::make_shared<HttpClient>(ToRest(TokenUrl()), BaseConfig(settings_));
  std::lock_guard<std::mutex> hold(lock_);
  tokenClient_ = std::move(tokenClient);
}

namespace {

// A token is renewed a margin before it expires: five minutes, or half the
// lifetime of a shorter one.
std::chrono::steady_clock::time_point RenewalTime(std::int64_t expiresIn) {
  constexpr std::int64_t kLongest = 366 * 24 * 3600;  // kept within the clock's range
  const std::chrono::seconds lifetime(std::clamp<std::int64_t>(expiresIn, 0, kLongest));
  const std::chrono::seconds margin = std::min<std::chrono::seconds>(std::chrono::minutes(5), lifetime / 2);
  return std::chrono::steady_clock::now() + (lifetime - margin);
}

}  // namespace

void RequestPipeline::StoreAccessToken(const std::string& accessToken, std::int64_t expiresIn,
                                       Renewal renew) {
  std::lock_guard<std::mutex> hold(tokenConfig_->lock);
  tokenConfig_->accessToken = accessToken;
  tokenConfig_->renew = std::move(renew);
  tokenConfig_->renewAt = RenewalTime(expiresIn);
  ++tokenConfig_->login;
  tokenConfig_->renewing.reset();
}

std::optional<pplx::task<void>> RequestPipeline::DueRenewal(const std::shared_ptr<BearerToken>& token) {
  pplx::task_completion_event<void> finished;
  Renewal renew;
  std::uint64_t login = 0;
  {
    std::lock_guard<std::mutex> hold(token->lock);
    if (!token->renew || std::chrono::steady_clock::now() < token->renewAt) return std::nullopt;
    if (token->renewing) return token->renewing;
    token->renewing = pplx::create_task(finished);
    renew = token->renew;
    login = token->login;
  }
  // Started off the lock: signing takes a moment, and the renewal's own
  // request goes on the token client, which carries no bearer token.
  pplx::task<std::optional<GrantedToken>> granted;
  try {
    granted = renew();
  } catch (...) {
    granted = pplx::task_from_result(std::optional<GrantedToken>());
  }
  granted.then([token, login, finished](pplx::task<std::optional<GrantedToken>> done) {
    std::optional<GrantedToken> grant;
    try {
      grant = done.get();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> hold(token->lock);
      if (token->login == login) {
        if (grant) {
          token->accessToken = grant->accessToken;
          token->renewAt = RenewalTime(grant->expiresIn);
        } else {
          token->renew = nullptr;
        }
        token->renewing.reset();
      }
    }
    finished.set();
  });
  return pplx::create_task(finished);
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
  // Each request takes the token in force when it is sent, after the
  // renewal that is due or under way.
  const auto attachToken = [token = tokenConfig_](web::http::http_request request,
                                                  std::shared_ptr<web::http::http_pipeline_stage> next) {
    const auto send = [token, next](web::http::http_request request) {
      std::string accessToken;
      {
        std::lock_guard<std::mutex> hold(token->lock);
        accessToken = token->accessToken;
      }
      if (!accessToken.empty())
        request.headers()[web::http::header_names::authorization] = ToRest("Bearer " + accessToken);
      return next->propagate(request);
    };
    const std::optional<pplx::task<void>> renewal = DueRenewal(token);
    if (!renewal) return send(request);
    return renewal->then([send, request](pplx::task<void> renewed) {
      renewed.wait();  // a failed renewal has been reported; the token in force goes
      return send(request);
    });
  };
  const auto make = [&](const std::string& url) {
    auto client = std::make_shared<HttpClient>(ToRest(url), config);
    client->add_handler(attachToken);
    return client;
  };
  // Built off the lock; only the exchange happens under it.
  auto storage = make(settings_.serviceOrigin + "/storage/v1/");
  auto upload = make(settings_.serviceOrigin + "/upload/storage/v1/");
  auto registry = make(ProjectListUrl());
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
    // A redirect is refused: its body is read only as far as an error text keeps.
    const bool accept = !IsRedirect(response.status_code());
    return ReadBody(response, sink, limit, accept, cut).then([sink](HttpReply reply) {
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
  auto watch = std::make_shared<HeaderWatch>();
  watch->cut = [deadline] { deadline->Cut(); };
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
    reply = Attempt(client, request, deadline, watch, mayResend, std::move(read), replyMovesDeadline);
  } catch (...) {
    deadline->End();
    throw;
  }
  return reply.then([deadline, watch](pplx::task<HttpReply> done) {
    deadline->End();
    watch->ended = true;
    try {
      HttpReply reply = done.get();
      if (watch->tooLarge.load()) throw HeadersTooLarge();
      return reply;
    } catch (...) {
      if (watch->tooLarge.load()) throw HeadersTooLarge();
      if (deadline->Passed()) throw RequestTimedOut();
      throw;
    }
  });
}
