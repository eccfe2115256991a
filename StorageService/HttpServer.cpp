// The HTTPS server: its certificates, start and stop, the request entry with the request
// log and the fault rules, reading bodies and sending replies.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>

#include "ServiceImpl.h"

namespace storage {

namespace {

// The most of one request body that its log record keeps; AppendToRecord stops there.
constexpr std::size_t kLoggedBodyLimit = 64 * 1024;
constexpr std::size_t kLoggedRequests = 10000;  // the newest ones, within kLoggedBytes
constexpr std::size_t kLoggedBytes = 16 * 1024 * 1024;
// How much of a refused body ReadBody still reads before it gives up the connection.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;

// Set when a request was answered by the router, so that the error hook leaves its reply
// alone; replies the library makes by itself (a request line too long, a bad header) get
// the error object from the hook.
thread_local bool tAnswered = false;

// What makes a request's framing ambiguous or its header section unsound; empty when
// nothing does. A proxy in front could read such a request otherwise than the service.
std::string FramingProblem(const httplib::Request& req) {
  // Counted over all headers, because looking a header up by name gives one value and would hide a
  // second one.
  int lengths = 0;
  bool transfer = false;
  for (const auto& [key, value] : req.headers) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
    // count as control characters. Tab is allowed, DEL is not.
    const auto bad = [](char ch) { return (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7F; };
    if (key.empty() || std::any_of(key.begin(), key.end(), bad) || std::any_of(value.begin(), value.end(), bad))
      return "A header holds a control character.";
    if (EqualsIgnoreCase(key, "Content-Length")) {
      ++lengths;
      // The largest 19-digit number, 9999999999999999999, is below 2^64, so a length that passes
      // here can later go through strtoull without overflow.
      if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
        return "Content-Length must be a number.";
    } else if (EqualsIgnoreCase(key, "Transfer-Encoding")) {
      if (transfer || !EqualsIgnoreCase(value, "chunked")) return "Only one Transfer-Encoding, chunked, is served.";
      transfer = true;
    }
  }
  if (lengths > 1) return "The request has more than one Content-Length.";
  if (lengths == 1 && transfer) return "The request has both Content-Length and Transfer-Encoding.";
  return {};
}

}  // namespace

// Gives the first header that matches without regard to case; an absent header and an empty one
// both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoreCase(key, name)) return value;
  return {};
}

// The data directory with its object folder, catalogue and authority.
LocalStorageService::Impl::Impl(ServiceOptions o) : options(std::move(o)) {
  if (options.dataDirectory.empty()) throw std::invalid_argument("the data directory is empty");
  fs::create_directories(options.dataDirectory);
  // canonical needs an existing path, hence the create before it. The result is absolute, so a
  // later change of the working directory does not move the data.
  options.dataDirectory = fs::canonical(options.dataDirectory);
  objects = options.dataDirectory / "objects";
  fs::create_directories(objects);
  catalog = std::make_unique<detail::Catalog>(options.dataDirectory / "storage.db");
  tokens = std::make_unique<detail::AccessTokens>(options.dataDirectory);
  // The returned pair is not needed here; the call makes sure the CA files exist as soon as the
  // service object does, before any Start.
  EnsureAuthority("ca", "Tarnwick local storage CA", 0);
}

// --- certificates ---

std::string LocalStorageService::Impl::ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void LocalStorageService::Impl::WriteText(const fs::path& path, const std::string& text, bool secret) {
  detail::WriteWholeFile(path, text, secret);
}

// Loads the named authority from its two files or makes and stores a new one. Later runs get the
// same authority back, so clients that trust its certificate go on doing so.
detail::KeyAndCertificate LocalStorageService::Impl::EnsureAuthority(const std::string& name, const std::string& commonName,
                                          std::size_t slot) {
  const fs::path certificate = options.dataDirectory / (name + ".pem");
  const fs::path key = options.dataDirectory / (name + "-key.pem");
  // Both files must be there; if one is missing, a new pair is made and written over whatever is
  // left.
  if (fs::exists(certificate) && fs::exists(key)) return {ReadText(key), ReadText(certificate)};
  auto made = detail::MakeAuthority(commonName, detail::PooledKeyPem(slot));
  WriteText(key, made.keyPem, true);
  WriteText(certificate, made.certificatePem, false);
  return made;
}

// The certificate and key files the server presents.
std::pair<fs::path, fs::path> LocalStorageService::Impl::EnsureServerCertificate(CertificateKind kind) {
  // Each kind has its own file names, so a change of kind between runs leaves the certificates of
  // the others in place.
  const char* name = kind == CertificateKind::Trusted     ? "server"
                     : kind == CertificateKind::Untrusted ? "server-untrusted"
                                                          : "server-wrong-host";
  const fs::path certificate = options.dataDirectory / (std::string(name) + ".pem");
  const fs::path key = options.dataDirectory / (std::string(name) + "-key.pem");
  if (fs::exists(certificate) && fs::exists(key)) return {certificate, key};
  // The untrusted kind is signed by a second authority with its own key slot, so a client that
  // trusts only ca.pem must refuse it.
  const auto authority = kind == CertificateKind::Untrusted
                             ? EnsureAuthority("other-ca", "Tarnwick untrusted CA", 1)
                             : EnsureAuthority("ca", "Tarnwick local storage CA", 0);
  // Slots 0 and 1 belong to the two authorities, so the server kinds count from 2 and share no key
  // with them.
  const std::string keyPem = detail::PooledKeyPem(2 + static_cast<std::size_t>(kind));
  // This kind comes from the normal authority and differs in its names alone: the chain verifies,
  // and a client's host name check is what fails.
  const auto made = kind == CertificateKind::WrongHost
                        ? detail::MakeServerCertificate(authority, "storage.wrong-host.example",
                                                        "DNS:storage.wrong-host.example", keyPem)
                        : detail::MakeServerCertificate(authority, "localhost",
                                                        "IP:127.0.0.1,DNS:localhost", keyPem);
  WriteText(key, made.keyPem, true);
  WriteText(certificate, made.certificatePem, false);
  return {certificate, key};
}

// --- lifecycle ---

// Every running service holds a shared lock on the data directory's lock file. The one
// that finds no other running sweeps the temporary files that crashed or killed services
// left; commands that only add accounts or projects never sweep, since a running service
// may be writing those files.
void LocalStorageService::Impl::ClaimDataDirectory() {
  if (folderLock >= 0) return;
  folderLock = ::open((options.dataDirectory / "service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (folderLock < 0) throw std::runtime_error("cannot open the data directory's lock file");
  // The exclusive lock is granted only when nobody else holds a shared one, which is how a lone
  // service knows itself. LOCK_NB makes the call fail at once where it would otherwise wait for
  // the others to end.
  if (::flock(folderLock, LOCK_EX | LOCK_NB) == 0) {
    std::lock_guard<std::mutex> lock(rewriteMutex);
    for (const auto& entry : fs::directory_iterator(objects)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("tmp-", 0) != 0) continue;
      bool ours = false;  // a rewrite of this service, stopped and started again
      // Rewrites live in memory and outlast a Stop, so a second Start in the same process must
      // leave their output files alone.
      for (const auto& [token, rewrite] : rewrites) ours |= name == "tmp-" + rewrite->outputFile;
      std::error_code ignored;
      // With the error code version of remove, a file that cannot be deleted does not stop the
      // service from starting.
      if (!ours) fs::remove(entry.path(), ignored);
    }
  }
  ::flock(folderLock, LOCK_SH);
}

// Closing the descriptor also gives up the flock lock, and -1 lets a later Start claim the
// directory again.
void LocalStorageService::Impl::ReleaseDataDirectory() {
  if (folderLock < 0) return;
  ::close(folderLock);
  folderLock = -1;
}

// Claims the directory, loads the certificate, sets up the handlers, binds, and then runs the
// accept loop on its own thread. It returns once that loop runs or has already ended; a call while
// a server exists does nothing.
void LocalStorageService::Impl::Start() {
  if (server) return;
  ClaimDataDirectory();
  struct sigaction current {};
  // Only the default action is replaced, so a SIGPIPE handler that the host program installed
  // stays in force.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    std::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the process
  const auto [certificate, key] = EnsureServerCertificate(options.certificate);
  auto made = std::make_unique<TlsServer>(certificate.string(), key.string());
  if (!made->is_valid()) throw std::runtime_error("the server certificate could not be loaded");
  made->set_keep_alive_max_count(1000);
  made->set_keep_alive_timeout(static_cast<time_t>(options.keepAlive.count()));
  made->set_read_timeout(30);
  made->set_write_timeout(30);
  // The library's own limit is lifted because ReadBody applies the limits and answers with the
  // service's error object.
  made->set_payload_max_length(std::numeric_limits<std::size_t>::max());
  // GET, OPTIONS and HEAD, which the library sends to the GET handlers, come without a reader;
  // ReadBody then takes the body from the request.
  const auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res, nullptr);
  };
  // With a content reader the library leaves the body unread until the handler asks for it, so
  // Serve can refuse a request or stall before reading, and uploads need not be held in memory
  // first.
  const auto reading = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { Handle(req, res, &reader); };
  made->Get(".*", plain);
  made->Options(".*", plain);
  made->Post(".*", reading);
  made->Put(".*", reading);
  made->Patch(".*", reading);
  made->Delete(".*", reading);
  made->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    // Handle ran on this same thread and its error reply must stay as it is. The flag is cleared
    // so that the thread's next request starts fresh.
    if (tAnswered) {
      tAnswered = false;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // A header problem leaves the rest of the connection's bytes in doubt, so the connection is
    // closed after the reply.
    if (const HeaderProblem& problem = CurrentHeaderProblem(); problem.status != 0) {
      res.status = problem.status;
      res.set_header("Connection", "close");
      res.set_content(JsonText(ErrorBody(res.status, "invalid", problem.message)), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string message = res.status == 414   ? "The request target is too long."
                                : res.status == 413 ? "The request body is too large."
                                : res.status == 404 ? "Not Found"
                                                    : "The request could not be read.";
    res.set_content(JsonText(ErrorBody(res.status, "invalid", message)), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  // The error hook does not run for successful replies, so the flag is cleared here for them.
  made->set_logger([](const httplib::Request&, const httplib::Response&) { tAnswered = false; });
  // Port 0 lets the system choose a free port, and `bound` then holds the one it chose; a failed
  // bind gives -1.
  const int bound = options.port == 0
                        ? made->bind_to_any_port(options.bindAddress)
                        : (made->bind_to_port(options.bindAddress, options.port) ? options.port : -1);
  if (bound <= 0) {
    // Stop returns at once while `server` is null, so the directory's lock has to be given up
    // here.
    ReleaseDataDirectory();
    throw std::runtime_error("cannot listen on " + options.bindAddress + ":" +
                             std::to_string(options.port));
  }
  made->DeepenBacklog();
  {
    // An earlier Stop left the flag set; if it stayed so, Wait and Hold would return immediately
    // in the new run.
    std::lock_guard<std::mutex> lock(stopMutex);
    stopping = false;
  }
  port = bound;
  server = std::move(made);
  // Shared with the thread, which may still write it after Start has returned. It ends the wait
  // below when the accept loop fails before it was ever seen running.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The thread gets the plain pointer; Stop joins the thread before it destroys the server, so the
  // pointer stays valid for the whole run.
  thread = std::thread([running = server.get(), ended] {
    running->listen_after_bind();
    *ended = true;
  });
  // The library ignores a stop that comes before its accept loop runs: wait for the loop.
  while (!server->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: first the handlers sleeping in Wait or Hold are woken, then the server is
// told to stop, the thread joined, the server destroyed and the directory released. Without the
// wake-up, the join could wait for a handler that sleeps on.
void LocalStorageService::Impl::Stop() {
  if (!server) return;
  {
    // Setting the flag under the mutex keeps a waiter from missing the signal between testing the
    // flag and going to sleep.
    std::lock_guard<std::mutex> lock(stopMutex);
    stopping = true;
  }
  stopSignal.notify_all();
  server->stop();
  if (thread.joinable()) thread.join();
  server.reset();
  ReleaseDataDirectory();
}

// Waits, or less when the service stops meanwhile.
void LocalStorageService::Impl::Wait(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(stopMutex);
  // The predicate makes a spurious wake-up go back to sleep for the time that is left.
  stopSignal.wait_for(lock, duration, [this] { return stopping; });
}

// Like Wait but without a time limit: the request stays open until the service stops or `released`
// is set.
void LocalStorageService::Impl::Hold() {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopSignal.wait(lock, [this] { return stopping || released; });
}

std::string LocalStorageService::Impl::Origin() const {
  const std::string host = options.bindAddress == "0.0.0.0" || options.bindAddress.empty()
                               ? "127.0.0.1"
                               : options.bindAddress;
  return "https://" + host + ":" + std::to_string(port);
}

std::vector<std::string> LocalStorageService::Impl::Origins() const {
  return {Origin(), "https://localhost:" + std::to_string(port)};
}

// --- replies ---

json LocalStorageService::Impl::ErrorBody(int status, const std::string& reason, const std::string& message) {
  // The message appears at the top and again in the one-entry list. json::array is spelled out so
  // that the braces cannot be read as an object.
  return {{"error",
           {{"code", status},
            {"message", message},
            {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}}}};
}

void LocalStorageService::Impl::SendBytes(Call& c, int status, std::string body, const std::string& type) {
  c.res.status = status;
  if (c.shape == Shape::Whole || body.empty()) {
    if (type.empty()) c.res.body = std::move(body);
    else c.res.set_content(std::move(body), type);
    return;
  }
  if (c.shape == Shape::Drop) {
    c.res.set_content_provider(body.size(), type.empty() ? "application/octet-stream" : type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  if (c.inRoute && c.inRoute->action == FaultRule::Action::FlipReplyByte && c.inRoute->offset < body.size())
    body[c.inRoute->offset] = static_cast<char>(~body[c.inRoute->offset]);
  const std::size_t half = body.size() / 2;
  if (c.shape == Shape::Truncate) {
    body.resize(half);
    if (type.empty()) c.res.body = std::move(body);
    else c.res.set_content(std::move(body), type);
    return;
  }
  const auto shared = std::make_shared<std::string>(std::move(body));
  c.res.set_content_provider(
      shared->size(), type.empty() ? "application/octet-stream" : type,
      [shared, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < half) sink.write(shared->data() + offset, half - offset);
        return false;  // drops the connection in the middle of the body
      });
}

void LocalStorageService::Impl::SendJson(Call& c, int status, const json& body) {
  SendBytes(c, status, JsonText(body), "application/json; charset=UTF-8");
}

void LocalStorageService::Impl::SendError(Call& c, int status, const std::string& reason, const std::string& message) {
  SendJson(c, status, ErrorBody(status, reason, message));
}

// --- the request entry ---

void LocalStorageService::Impl::Handle(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) {
  try {
    Call c{req, res, reader, std::make_shared<RecordedRequest>(), {}, {}, {}, Shape::Whole, false, {}, {}, {}, 0};
    c.record->method = req.method;
    c.record->target = req.target;
    c.record->clientPort = req.remote_port;
    for (const auto& [key, value] : req.headers) c.record->headers.emplace_back(key, value);
    {
      std::lock_guard<std::mutex> lock(logMutex);
      // Each record is charged what it may grow to, so that its body needs no accounting.
      const std::string length = req.get_header_value("Content-Length");
      const std::size_t body = length.empty() ? (HasBody(req) ? kLoggedBodyLimit : 0)
                                              : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                    std::strtoull(length.c_str(), nullptr, 10), kLoggedBodyLimit));
      std::size_t size = body + req.method.size() + req.target.size();
      for (const auto& [key, value] : req.headers) size += key.size() + value.size();
      log.push_back({c.record, size});
      logBytes += size;
      while (log.size() > kLoggedRequests || (logBytes > kLoggedBytes && log.size() > 1)) {
        logBytes -= log.front().second;
        log.pop_front();
      }
    }
    Serve(c);
  } catch (const std::exception& error) {
    // The reason goes to the operator's console only: it may name files of the data directory.
    std::fprintf(stderr, "tarnwick-storage: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                 error.what());
    res = httplib::Response();
    res.status = 500;
    res.set_content(JsonText(ErrorBody(500, "backendError", "Internal error")), "application/json");
  } catch (...) {
    res = httplib::Response();
    res.status = 500;
    res.set_content(JsonText(ErrorBody(500, "backendError", "Internal error")), "application/json");
  }
  tAnswered = true;
}

// Takes the first rule in list order whose method and path prefix match; an empty method or prefix
// matches anything. A positive `times` counts down, 0 means used up and is skipped, and a negative
// one never runs out.
std::optional<FaultRule> LocalStorageService::Impl::TakeFault(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> lock(faultMutex);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (path.compare(0, it->pathPrefix.size(), it->pathPrefix) != 0) continue;
    // Copied first, because the erase below destroys the rule in the list.
    FaultRule rule = *it;
    // With `times` at 2, the first request leaves 1 and the second brings it to 0 and removes the
    // rule; both requests get it.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    else if (it->times == 0) continue;
    ++faultsApplied;
    return rule;
  }
  return std::nullopt;
}

void LocalStorageService::Impl::Serve(Call& c) {
  if (const HeaderProblem& problem = CurrentHeaderProblem(); problem.status != 0) {
    c.res.set_header("Connection", "close");
    return SendError(c, problem.status, "invalid", problem.message);
  }
  if (const std::string problem = FramingProblem(c.req); !problem.empty()) {
    // The body's end is unknown (or the request is the stuff of smuggling): answer and close.
    c.res.set_header("Connection", "close");
    return SendError(c, 400, "invalid", problem);
  }
  const std::string& target = c.req.target;
  const std::size_t question = target.find('?');
  const std::string rawPath = target.substr(0, question);
  const std::string rawQuery = question == std::string::npos ? "" : target.substr(question + 1);
  const auto decodedPath = PercentDecode(rawPath, false);
  const auto fault = TakeFault(c.req.method, decodedPath.value_or(rawPath));
  using Action = FaultRule::Action;

  if (fault && fault->action == Action::Stall) Wait(fault->delay);
  const bool upload = (c.req.method == "POST" || c.req.method == "PUT") &&
                      (rawPath.rfind("/upload/", 0) == 0 || rawPath.rfind("/resumable/upload/", 0) == 0);
  const bool replaces = fault && (fault->action == Action::Reply || fault->action == Action::Drip ||
                                  fault->action == Action::Flood ||
                                  ((fault->action == Action::CloseMidBody ||
                                    fault->action == Action::Truncate) &&
                                   !fault->body.empty()));
  try {
    if (!upload || replaces) ReadBody(c, kMaxJsonBody);
  } catch (const ApiError& error) {
    if (!replaces) {
      SendError(c, error.status, error.reason, error.what());
      return;
    }
  }
  if (fault && fault->action == Action::Delay) Wait(fault->delay);
  if (fault && fault->action == Action::Hold) Hold();
  if (replaces && fault->action == Action::Drip) return Drip(c, *fault);
  if (replaces && fault->action == Action::Flood) return Flood(c, *fault);
  if (replaces) {
    if (fault->action == Action::Reply && !fault->retryAfter.empty())
      c.res.set_header("Retry-After", fault->retryAfter);
    c.shape = fault->action == Action::Reply ? Shape::Whole
              : fault->action == Action::Truncate ? Shape::Truncate
                                                  : Shape::CloseMidBody;
    SendBytes(c, fault->status, fault->body, fault->contentType);
    return;
  }
  if (fault && (fault->action == Action::FlipReplyByte || fault->action == Action::FlipRequestByte ||
                fault->action == Action::CutReply || fault->action == Action::CutRequest ||
                fault->action == Action::StallReply))
    c.inRoute = fault;
  if (fault && fault->action == Action::Reply && !fault->retryAfter.empty())
    c.res.set_header("Retry-After", fault->retryAfter);
  if (fault && fault->action == Action::Truncate) c.shape = Shape::Truncate;
  if (fault && fault->action == Action::CloseMidBody) c.shape = Shape::CloseMidBody;

  try {
    if (!decodedPath) BadRequest("The request path holds a broken percent-encoding.");
    for (const auto& raw : Split(rawPath.substr(rawPath.empty() ? 0 : 1), '/')) {
      auto piece = PercentDecode(raw, false);
      if (!piece) BadRequest("The request path holds a broken percent-encoding.");
      c.segments.push_back(std::move(*piece));
    }
    if (!rawQuery.empty())
      for (const auto& pair : Split(rawQuery, '&')) {
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        auto key = PercentDecode(pair.substr(0, equals), true);
        auto value = PercentDecode(equals == std::string::npos ? "" : pair.substr(equals + 1), true);
        if (!key || !value) BadRequest("The query holds a broken percent-encoding.");
        c.query.emplace_back(std::move(*key), std::move(*value));
      }
    Route(c);
  } catch (const ApiError& error) {
    if (upload && !c.bodyStarted) Drain(c);
    if (error.status == 401)
      c.res.set_header("WWW-Authenticate", "Bearer realm=\"" + Origin() + "\"");
    SendError(c, error.status, error.reason, error.what());
  } catch (const nlohmann::json::exception& error) {
    SendError(c, 400, "invalid", std::string("Invalid JSON: ") + error.what());
  }
}

// Sends the body one byte per delay: 20 bytes with a delay of 100 ms take about 2 seconds.
void LocalStorageService::Impl::Drip(Call& c, const FaultRule& rule) {
  c.res.status = rule.status;
  // The rule is a local of Serve, gone by the time the library calls the provider, so the body is
  // copied.
  const auto body = std::make_shared<std::string>(rule.body);
  c.res.set_chunked_content_provider(
      rule.contentType, [this, body, delay = rule.delay](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        Wait(delay);
        {
          // Wait also returns early when the service stops, so the flag decides whether to go on;
          // false drops the connection and frees the worker.
          std::lock_guard<std::mutex> lock(stopMutex);
          if (stopping) return false;
        }
        return sink.write(body->data() + offset, 1);
      });
}

// Streams floodBytes of the repeated body without ever holding more than the pattern in memory,
// either chunked or with a declared length.
void LocalStorageService::Impl::Flood(Call& c, const FaultRule& rule) {
  c.res.status = rule.status;
  // The body repeated to at least 64 KiB, so that every write is one piece of it.
  const std::string unit = rule.body.empty() ? std::string(1, ' ') : rule.body;
  // Whole copies of the unit only, so the pattern can follow itself without a seam: a 3-byte unit
  // gives 21846 copies, 65538 bytes.
  auto pattern = std::make_shared<std::string>();
  while (pattern->size() < 64 * 1024) *pattern += unit;
  const std::uint64_t total = rule.floodBytes;
  // Offsets are counted here: the library's wrap past 4 GiB in a 32-bit build.
  auto sent = std::make_shared<std::uint64_t>(0);
  const auto piece = [pattern, period = unit.size(), total, sent](httplib::DataSink& sink) {
    if (*sent >= total) return true;
    const std::size_t at = static_cast<std::size_t>(*sent % period);
    // The last piece is cut to what is left: with that pattern and a total of 100000, the writes
    // are 65538 and 34462 bytes.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(pattern->size() - at, total - *sent));
    if (!sink.write(pattern->data() + at, n)) return false;  // the client went away
    *sent += n;
    return true;
  };
  // Raised before the reply starts and lowered by the callback the library runs when it is
  // finished with the reply, whether or not it went through.
  ++floodsRunning;
  const auto ended = [this](bool) { --floodsRunning; };
  if (rule.chunked) {
    c.res.set_chunked_content_provider(
        rule.contentType,
        [piece, total, sent](std::size_t, httplib::DataSink& sink) {
          // A chunked reply declares no length, so its end has to be marked with done().
          if (*sent >= total) {
            sink.done();
            return true;
          }
          return piece(sink);
        },
        ended);
  } else {
    // The library's lengths are a size_t: a 32-bit build declares 4 GiB - 1 at most.
    c.res.set_content_provider(
        static_cast<std::size_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::size_t>::max())),
        rule.contentType,
        [piece](std::size_t, std::size_t, httplib::DataSink& sink) { return piece(sink); }, ended);
  }
}

// Reads and drops an upload body that is refused before it was read.
void LocalStorageService::Impl::Drain(Call& c) {
  // Set first, so the body counts as taken even when reading it fails. ReadBody's own error is
  // dropped, because the caller is about to send the refusal that led here.
  c.bodyStarted = true;
  if (c.reader == nullptr || !HasBody(c.req)) return;
  try {
    ReadBody(c, kMaxJsonBody);
  } catch (const ApiError&) {
  }
  c.body.clear();
}

bool LocalStorageService::Impl::HasBody(const httplib::Request& req) {
  // A chunked request does not say its size in advance, so it counts as having a body even if that
  // turns out empty.
  if (EqualsIgnoreCase(req.get_header_value("Transfer-Encoding"), "chunked")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

void LocalStorageService::Impl::AppendToRecord(Call& c, const char* data, std::size_t length) {
  // Only this request's thread writes its record, so it reads the size without the lock:
  // the log's lock is taken while the kept part grows, not for every piece of a large body.
  if (c.record->body.size() >= kLoggedBodyLimit) return;
  std::lock_guard<std::mutex> lock(logMutex);
  // Keeps the start of the body and cuts the piece that crosses the limit: with 60 KiB kept, a
  // piece of 10 KiB adds 4 KiB.
  c.record->body.append(data, std::min(length, kLoggedBodyLimit - c.record->body.size()));
}

// Reads the whole request body, refusing more than `limit` bytes.
void LocalStorageService::Impl::ReadBody(Call& c, std::size_t limit) {
  if (c.reader == nullptr) {
    c.body = c.req.body;
    AppendToRecord(c, c.body.data(), c.body.size());
    return;
  }
  if (!HasBody(c.req)) return;
  // A body somewhat over the limit is read and dropped, so that the client reads the
  // refusal instead of a reset connection; a far larger one ends the connection.
  const std::string length = c.req.get_header_value("Content-Length");
  // A declared length lets this refusal come before any reading; a chunked body has none and is
  // caught by the count in the callback below.
  if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kDrainLimit) {
    c.res.set_header("Connection", "close");
    throw ApiError(413, "uploadTooLarge", "The request body is too large.");
  }
  bool tooLarge = false;
  std::size_t dropped = 0;
  const bool complete = (*c.reader)([&](const char* data, std::size_t size) {
    // Once one piece goes over the limit, the later ones are only counted, even if they would fit.
    if (tooLarge || c.body.size() + size > limit) {
      tooLarge = true;
      dropped += size;
      // Returning false makes the reader stop and report failure, which leads to the closed
      // connection below.
      return dropped <= kDrainLimit;
    }
    c.body.append(data, size);
    AppendToRecord(c, data, size);
    return true;
  });
  if (tooLarge) {
    c.body.clear();
    // A body that was read to its end leaves the connection in step for the next request; one
    // broken off midway does not.
    if (!complete) c.res.set_header("Connection", "close");
    throw ApiError(413, "uploadTooLarge", "The request body is too large.");
  }
  if (!complete) {
    // Where the next request would start is unknown after a failed read, so the connection cannot
    // be used again.
    c.res.set_header("Connection", "close");
    BadRequest("The request body could not be read.");
  }
}

json LocalStorageService::Impl::ParseJsonBody(const Call& c, bool required) {
  if (c.body.empty()) {
    if (required) BadRequest("A JSON body is required.", "required");
    return json::object();
  }
  // The JSON API takes its bodies as JSON only.
  std::string type = c.req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  if (!EqualsIgnoreCase(type, "application/json"))
    BadRequest("The request body must be sent as application/json, not \"" + type + "\".");
  json body = json::parse(c.body, nullptr, false);
  if (body.is_discarded()) BadRequest("The request body is not valid JSON.", "parseError");
  if (!body.is_object()) BadRequest("The request body must be a JSON object.");
  return body;
}

// --- buckets ---

int LocalStorageService::Impl::PageSize(const Call& c) const {
  // At least 1, so a setting of 0 or less cannot produce pages that never advance.
  int size = std::max(1, pageSize.load());
  if (c.Has("maxResults")) {
    const std::string text = c.Query("maxResults");
    // Nine digits stay below the int limit of 2147483647, so stoi cannot overflow; the tests
    // before it also keep it from seeing empty or non-numeric text.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) == 0)
      BadRequest("maxResults must be a positive integer.");
    // The client can lower the page size but not raise it: with a setting of 1000, maxResults=20
    // gives 20 and 5000 gives 1000.
    size = std::min(size, std::stoi(text));
  }
  return size;
}

std::string LocalStorageService::Impl::PageStart(const Call& c) {
  if (!c.Has("pageToken") || c.Query("pageToken").empty()) return {};
  auto after = detail::PageTokenStart(c.Query("pageToken"));
  if (!after || after->empty()) BadRequest("Invalid page token.");
  return *after;
}
}  // namespace storage
