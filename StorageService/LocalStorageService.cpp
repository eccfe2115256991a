// The HTTPS server, the request log, fault rules, logins and every route.
#include "LocalStorageService.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <csignal>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "Internal.h"

namespace storage {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using detail::ApiError;

namespace {

constexpr std::size_t kLoggedBodyLimit = 64 * 1024;
constexpr std::size_t kLoggedRequests = 10000;  // the newest ones
constexpr std::size_t kMaxJsonBody = 1024 * 1024;
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;
constexpr std::size_t kMaxObjectName = 1024;
constexpr std::size_t kMaxBucketName = 222;
constexpr std::uint64_t kMaxObjectSize = std::numeric_limits<std::size_t>::max();
constexpr std::int64_t kTokenLifetimeSeconds = 3600;
constexpr std::int64_t kClockSkewSeconds = 300;
constexpr std::size_t kCopyChunk = 1024 * 1024;
constexpr const char* kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// Set when a request was answered by the router, so that the error hook leaves its reply
// alone; replies the library makes by itself (a request line too long, a bad header) get
// the error object from the hook.
thread_local bool tAnswered = false;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool ValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    int extra;
    if (c < 0x80) extra = 0;
    else if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3;
    else return false;
    if (end - p < extra + 1) return false;
    for (int k = 1; k <= extra; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += extra + 1;
  }
  return true;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The naming rules for new buckets; an empty text when the name keeps them all.
std::string BucketNameProblem(const std::string& name) {
  if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") != std::string::npos)
    return "Bucket names may hold only lowercase letters, digits, hyphens, underscores and dots.";
  const auto pieces = Split(name, '.');
  for (const auto& piece : pieces) {
    if (piece.size() < 3 || piece.size() > 63)
      return "Every dot-separated part of a bucket name must have 3 to 63 characters.";
    for (char edge : {piece.front(), piece.back()})
      if (edge == '-' || edge == '_')
        return "A bucket name and each dot-separated part must begin and end with a letter or "
               "digit.";
  }
  if (pieces.size() > 1) {
    if (name.size() > kMaxBucketName) return "A bucket name with dots may have at most 222 characters.";
    if (name.find_first_not_of("0123456789.") == std::string::npos)
      return "A bucket name cannot be an IP address.";
  }
  if (name.rfind("lorv", 0) == 0 || name.find("lorvex") != std::string::npos)
    return "A bucket name cannot begin with \"lorv\" or contain \"lorvex\".";
  return {};
}

const std::vector<std::string>& StorageClasses() {
  static const std::vector<std::string> classes = {
      "STANDARD", "NEARLINE", "COLDLINE", "ARCHIVE", "MULTI_REGIONAL", "REGIONAL",
      "DURABLE_REDUCED_AVAILABILITY"};
  return classes;
}
bool IsStorageClass(const std::string& text) {
  const auto& classes = StorageClasses();
  return std::find(classes.begin(), classes.end(), text) != classes.end();
}

[[noreturn]] void BadRequest(const std::string& message, const std::string& reason = "invalid") {
  throw ApiError(400, reason, message);
}

void CheckObjectName(const std::string& name) {
  if (name.empty()) BadRequest("Object name is required.", "required");
  if (name.size() > kMaxObjectName) BadRequest("The object name is too long (at most 1024 bytes).");
  if (!ValidUtf8(name)) BadRequest("The object name is not valid UTF-8.");
  if (name == "." || name == ".." || name.find_first_of("\r\n") != std::string::npos)
    BadRequest("Invalid object name.");
}

bool IsDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

bool IsCount(const json& value) {
  return (value.is_number_integer() && value.get<long long>() >= 0) || value.is_number_unsigned();
}

// A lifecycle rule set as the bucket resource holds it; throws on anything else.
json CheckLifecycle(const json& lifecycle) {
  if (!lifecycle.is_object()) BadRequest("\"lifecycle\" must be an object or null.");
  for (auto it = lifecycle.begin(); it != lifecycle.end(); ++it)
    if (it.key() != "rule") BadRequest("Unknown member \"lifecycle." + it.key() + "\".");
  json rules = json::array();
  if (!lifecycle.contains("rule")) return rules;
  if (!lifecycle["rule"].is_array()) BadRequest("\"lifecycle.rule\" must be an array.");
  for (const auto& rule : lifecycle["rule"]) {
    if (!rule.is_object()) BadRequest("Every lifecycle rule must be an object.");
    for (auto it = rule.begin(); it != rule.end(); ++it)
      if (it.key() != "action" && it.key() != "condition")
        BadRequest("Unknown member \"" + it.key() + "\" in a lifecycle rule.");
    if (!rule.contains("action") || !rule["action"].is_object())
      BadRequest("A lifecycle rule needs an \"action\" object.", "required");
    const json& action = rule["action"];
    if (!action.contains("type") || !action["type"].is_string())
      BadRequest("A lifecycle action needs a \"type\" text.", "required");
    const std::string type = action["type"];
    for (auto it = action.begin(); it != action.end(); ++it)
      if (it.key() != "type" && it.key() != "storageClass")
        BadRequest("Unknown member \"" + it.key() + "\" in a lifecycle action.");
    if (type == "SetStorageClass") {
      if (!action.contains("storageClass") || !action["storageClass"].is_string() ||
          !IsStorageClass(action["storageClass"]))
        BadRequest("A SetStorageClass action needs a valid \"storageClass\".");
    } else if (type == "Delete") {
      if (action.contains("storageClass")) BadRequest("A Delete action takes no storage class.");
    } else {
      BadRequest("Unknown lifecycle action type \"" + type + "\".");
    }
    json condition = rule.contains("condition") ? rule["condition"] : json::object();
    if (!condition.is_object()) BadRequest("A lifecycle \"condition\" must be an object.");
    for (auto it = condition.begin(); it != condition.end(); ++it) {
      const std::string& key = it.key();
      const json& value = it.value();
      if (key == "age" || key == "numNewerVersions") {
        if (!IsCount(value)) BadRequest("\"" + key + "\" must be a non-negative integer.");
      } else if (key == "createdBefore") {
        if (!value.is_string() || !IsDate(value)) BadRequest("\"createdBefore\" must be a date YYYY-MM-DD.");
      } else if (key == "isLive") {
        if (!value.is_boolean()) BadRequest("\"isLive\" must be true or false.");
      } else if (key == "matchesStorageClass") {
        if (!value.is_array()) BadRequest("\"matchesStorageClass\" must be an array.");
        for (const auto& item : value)
          if (!item.is_string() || !IsStorageClass(item))
            BadRequest("\"matchesStorageClass\" holds an unknown storage class.");
      } else {
        BadRequest("Unknown lifecycle condition \"" + key + "\".");
      }
    }
    rules.push_back({{"action", action}, {"condition", condition}});
  }
  return rules;
}

json CheckLogging(const json& logging) {
  if (!logging.is_object()) BadRequest("\"logging\" must be an object or null.");
  for (auto it = logging.begin(); it != logging.end(); ++it)
    if (it.key() != "logBucket" && it.key() != "logObjectPrefix")
      BadRequest("Unknown member \"logging." + it.key() + "\".");
  if (!logging.contains("logBucket") || !logging["logBucket"].is_string() ||
      std::string(logging["logBucket"]).empty())
    BadRequest("\"logging.logBucket\" must be a bucket name.", "required");
  if (logging.contains("logObjectPrefix") && !logging["logObjectPrefix"].is_string())
    BadRequest("\"logging.logObjectPrefix\" must be a text.");
  return {{"logBucket", logging["logBucket"]},
          {"logObjectPrefix", logging.value("logObjectPrefix", std::string())}};
}

json CheckVersioning(const json& versioning) {
  if (!versioning.is_object()) BadRequest("\"versioning\" must be an object.");
  for (auto it = versioning.begin(); it != versioning.end(); ++it)
    if (it.key() != "enabled" || !it.value().is_boolean())
      BadRequest("\"versioning\" holds only \"enabled\", true or false.");
  return {{"enabled", versioning.value("enabled", false)}};
}

json CheckLabels(const json& labels) {
  if (!labels.is_object()) BadRequest("\"labels\" must be an object.");
  for (auto it = labels.begin(); it != labels.end(); ++it)
    if (!it.value().is_string() && !it.value().is_null())
      BadRequest("Label values must be texts.");
  return labels;
}

bool IsRole(const std::string& role) { return role == "OWNER" || role == "WRITER" || role == "READER"; }

struct Session {
  std::string email;
  bool readOnly = false;
  std::chrono::steady_clock::time_point expires;
};

// One rewrite that needs more than one call.
struct Rewrite {
  std::mutex mutex;
  std::string sourceBucket, sourceName, destinationBucket, destinationName;
  detail::ObjectRow source;
  detail::File input, output;
  std::string outputFile;
  std::uint64_t copied = 0;
  json overrides;
  std::chrono::steady_clock::time_point touched;
};

enum class Shape { Whole, Truncate, CloseMidBody };

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoreCase(key, name)) return value;
  return {};
}

struct LocalStorageService::Impl {
  // Everything a route needs about one request.
  struct Call {
    const httplib::Request& req;
    httplib::Response& res;
    const httplib::ContentReader* reader;
    std::shared_ptr<RecordedRequest> record;
    std::vector<std::string> segments;  // decoded path pieces
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
    Shape shape = Shape::Whole;
    bool bodyStarted = false;
    Session session;
    detail::AccountRow account;

    bool Has(const std::string& name) const {
      for (const auto& [key, value] : query)
        if (key == name) return true;
      return false;
    }
    std::string Query(const std::string& name) const {
      for (const auto& [key, value] : query)
        if (key == name) return value;
      return {};
    }
    bool Sees(const std::string& project) const {
      return std::find(account.projects.begin(), account.projects.end(), project) !=
             account.projects.end();
    }
  };

  explicit Impl(ServiceOptions o) : options(std::move(o)) {
    if (options.dataDirectory.empty()) throw std::invalid_argument("the data directory is empty");
    fs::create_directories(options.dataDirectory);
    options.dataDirectory = fs::canonical(options.dataDirectory);
    objects = options.dataDirectory / "objects";
    fs::create_directories(objects);
    for (const auto& entry : fs::directory_iterator(objects))
      if (entry.path().filename().string().rfind("tmp-", 0) == 0) {
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
      }
    catalog = std::make_unique<detail::Catalog>(options.dataDirectory / "storage.db");
    EnsureAuthority("ca", "Tarnwick local storage CA", 0);
  }

  ~Impl() { Stop(); }

  // --- certificates ---

  static std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteText(const fs::path& path, const std::string& text, bool secret) {
    const fs::path temporary = path.string() + ".new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + temporary.string());
    }
    if (secret) fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(temporary, path);
  }

  detail::KeyAndCertificate EnsureAuthority(const std::string& name, const std::string& commonName,
                                            std::size_t slot) {
    const fs::path certificate = options.dataDirectory / (name + ".pem");
    const fs::path key = options.dataDirectory / (name + "-key.pem");
    if (fs::exists(certificate) && fs::exists(key)) return {ReadText(key), ReadText(certificate)};
    auto made = detail::MakeAuthority(commonName, detail::PooledKeyPem(slot));
    WriteText(key, made.keyPem, true);
    WriteText(certificate, made.certificatePem, false);
    return made;
  }

  // The certificate and key files the server presents.
  std::pair<fs::path, fs::path> EnsureServerCertificate(CertificateKind kind) {
    const char* name = kind == CertificateKind::Trusted     ? "server"
                       : kind == CertificateKind::Untrusted ? "server-untrusted"
                                                            : "server-wrong-host";
    const fs::path certificate = options.dataDirectory / (std::string(name) + ".pem");
    const fs::path key = options.dataDirectory / (std::string(name) + "-key.pem");
    if (fs::exists(certificate) && fs::exists(key)) return {certificate, key};
    const auto authority = kind == CertificateKind::Untrusted
                               ? EnsureAuthority("other-ca", "Tarnwick untrusted CA", 1)
                               : EnsureAuthority("ca", "Tarnwick local storage CA", 0);
    const std::string keyPem = detail::PooledKeyPem(2 + static_cast<std::size_t>(kind));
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

  void Start() {
    if (server) return;
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      std::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the process
    const auto [certificate, key] = EnsureServerCertificate(options.certificate);
    auto made = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
    if (!made->is_valid()) throw std::runtime_error("the server certificate could not be loaded");
    made->new_task_queue = [] { return new httplib::ThreadPool(64); };
    made->set_keep_alive_max_count(1000);
    made->set_keep_alive_timeout(5);
    made->set_read_timeout(30);
    made->set_write_timeout(30);
    made->set_payload_max_length(std::numeric_limits<std::size_t>::max());
    const auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res, nullptr);
    };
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
      if (tAnswered) {
        tAnswered = false;
        return httplib::Server::HandlerResponse::Unhandled;
      }
      const std::string message = res.status == 414   ? "The request target is too long."
                                  : res.status == 413 ? "The request body is too large."
                                  : res.status == 404 ? "Not Found"
                                                      : "The request could not be read.";
      res.set_content(ErrorBody(res.status, "invalid", message).dump(), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }));
    made->set_logger([](const httplib::Request&, const httplib::Response&) { tAnswered = false; });
    const int bound = options.port == 0
                          ? made->bind_to_any_port(options.bindAddress)
                          : (made->bind_to_port(options.bindAddress, options.port) ? options.port : -1);
    if (bound <= 0)
      throw std::runtime_error("cannot listen on " + options.bindAddress + ":" +
                               std::to_string(options.port));
    {
      std::lock_guard<std::mutex> lock(stopMutex);
      stopping = false;
    }
    port = bound;
    server = std::move(made);
    thread = std::thread([this] { server->listen_after_bind(); });
  }

  void Stop() {
    if (!server) return;
    {
      std::lock_guard<std::mutex> lock(stopMutex);
      stopping = true;
    }
    stopSignal.notify_all();
    server->stop();
    if (thread.joinable()) thread.join();
    server.reset();
  }

  // Waits, or less when the service stops meanwhile.
  void Wait(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(stopMutex);
    stopSignal.wait_for(lock, duration, [this] { return stopping; });
  }

  std::string Origin() const {
    const std::string host = options.bindAddress == "0.0.0.0" || options.bindAddress.empty()
                                 ? "127.0.0.1"
                                 : options.bindAddress;
    return "https://" + host + ":" + std::to_string(port);
  }
  std::vector<std::string> Origins() const {
    return {Origin(), "https://localhost:" + std::to_string(port)};
  }

  // --- replies ---

  static json ErrorBody(int status, const std::string& reason, const std::string& message) {
    return {{"error",
             {{"code", status},
              {"message", message},
              {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}}}};
  }

  static void SendBytes(Call& c, int status, std::string body, const std::string& type) {
    c.res.status = status;
    if (c.shape == Shape::Whole || body.empty()) {
      if (type.empty()) c.res.body = std::move(body);
      else c.res.set_content(std::move(body), type);
      return;
    }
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

  static void SendJson(Call& c, int status, const json& body) {
    SendBytes(c, status, body.dump(), "application/json; charset=UTF-8");
  }

  static void SendError(Call& c, int status, const std::string& reason, const std::string& message) {
    SendJson(c, status, ErrorBody(status, reason, message));
  }

  // --- the request entry ---

  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
    try {
      Call c{req, res, reader, std::make_shared<RecordedRequest>(), {}, {}, {}, Shape::Whole, false, {}, {}};
      c.record->method = req.method;
      c.record->target = req.target;
      for (const auto& [key, value] : req.headers) c.record->headers.emplace_back(key, value);
      {
        std::lock_guard<std::mutex> lock(logMutex);
        log.push_back(c.record);
        if (log.size() > kLoggedRequests) log.pop_front();
      }
      Serve(c);
    } catch (const std::exception& error) {
      res = httplib::Response();
      res.status = 500;
      res.set_content(ErrorBody(500, "backendError", error.what()).dump(), "application/json");
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
      res.set_content(ErrorBody(500, "backendError", "Internal error").dump(), "application/json");
    }
    tAnswered = true;
  }

  std::optional<FaultRule> TakeFault(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(faultMutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      if (path.compare(0, it->pathPrefix.size(), it->pathPrefix) != 0) continue;
      FaultRule rule = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      else if (it->times == 0) continue;
      return rule;
    }
    return std::nullopt;
  }

  void Serve(Call& c) {
    const std::string& target = c.req.target;
    const std::size_t question = target.find('?');
    const std::string rawPath = target.substr(0, question);
    const std::string rawQuery = question == std::string::npos ? "" : target.substr(question + 1);
    const auto decodedPath = PercentDecode(rawPath, false);
    const auto fault = TakeFault(c.req.method, decodedPath.value_or(rawPath));
    using Action = FaultRule::Action;

    if (fault && fault->action == Action::Stall) Wait(fault->delay);
    const bool upload = c.req.method == "POST" && rawPath.rfind("/upload/", 0) == 0;
    const bool replaces = fault && (fault->action == Action::Reply ||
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
    if (replaces) {
      c.shape = fault->action == Action::Reply      ? Shape::Whole
                : fault->action == Action::Truncate ? Shape::Truncate
                                                    : Shape::CloseMidBody;
      SendBytes(c, fault->status, fault->body, fault->contentType);
      return;
    }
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

  // Reads and drops an upload body that is refused before it was read.
  void Drain(Call& c) {
    c.bodyStarted = true;
    if (c.reader == nullptr || !HasBody(c.req)) return;
    try {
      ReadBody(c, kMaxJsonBody);
    } catch (const ApiError&) {
    }
    c.body.clear();
  }

  static bool HasBody(const httplib::Request& req) {
    if (EqualsIgnoreCase(req.get_header_value("Transfer-Encoding"), "chunked")) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length != "0";
  }

  void AppendToRecord(Call& c, const char* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (c.record->body.size() < kLoggedBodyLimit)
      c.record->body.append(data, std::min(length, kLoggedBodyLimit - c.record->body.size()));
  }

  // Reads the whole request body, refusing more than `limit` bytes.
  void ReadBody(Call& c, std::size_t limit) {
    if (c.reader == nullptr) {
      c.body = c.req.body;
      AppendToRecord(c, c.body.data(), c.body.size());
      return;
    }
    if (!HasBody(c.req)) return;
    // A body somewhat over the limit is read and dropped, so that the client reads the
    // refusal instead of a reset connection; a far larger one ends the connection.
    const std::string length = c.req.get_header_value("Content-Length");
    if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kDrainLimit) {
      c.res.set_header("Connection", "close");
      throw ApiError(413, "uploadTooLarge", "The request body is too large.");
    }
    bool tooLarge = false;
    std::size_t dropped = 0;
    const bool complete = (*c.reader)([&](const char* data, std::size_t size) {
      if (tooLarge || c.body.size() + size > limit) {
        tooLarge = true;
        dropped += size;
        return dropped <= kDrainLimit;
      }
      c.body.append(data, size);
      AppendToRecord(c, data, size);
      return true;
    });
    if (tooLarge) {
      c.body.clear();
      if (!complete) c.res.set_header("Connection", "close");
      throw ApiError(413, "uploadTooLarge", "The request body is too large.");
    }
    if (!complete) {
      c.res.set_header("Connection", "close");
      BadRequest("The request body could not be read.");
    }
  }

  json ParseJsonBody(const Call& c, bool required) {
    if (c.body.empty()) {
      if (required) BadRequest("A JSON body is required.", "required");
      return json::object();
    }
    json body = json::parse(c.body, nullptr, false);
    if (body.is_discarded()) BadRequest("The request body is not valid JSON.", "parseError");
    if (!body.is_object()) BadRequest("The request body must be a JSON object.");
    return body;
  }

  // --- routing ---

  [[noreturn]] static void NotFound(const std::string& message = "Not Found") {
    throw ApiError(404, "notFound", message);
  }
  [[noreturn]] static void MethodNotAllowed() {
    throw ApiError(405, "methodNotAllowed", "The method is not allowed on this resource.");
  }

  void Route(Call& c) {
    const auto& s = c.segments;
    const std::string& m = c.req.method;
    auto is = [&](std::initializer_list<const char*> start) {
      if (s.size() < start.size()) return false;
      std::size_t i = 0;
      for (const char* piece : start)
        if (s[i++] != piece) return false;
      return true;
    };
    if (is({"oauth2", "v4", "token"}) && s.size() == 3) {
      if (m != "POST") MethodNotAllowed();
      return Token(c);
    }
    if (is({"registry", "v2", "projects"}) && s.size() == 3) {
      Authenticate(c);
      if (m != "GET") MethodNotAllowed();
      return ListProjects(c);
    }
    if (is({"storage", "v1", "b"})) {
      Authenticate(c);
      std::vector<std::string> rest(s.begin() + 3, s.end());
      if (rest.size() == 1 && rest[0].empty()) rest.clear();
      return StorageRoute(c, rest);
    }
    if (is({"upload", "storage", "v1", "b"}) && s.size() == 6 && s[5] == "o") {
      Authenticate(c);
      if (m != "POST") MethodNotAllowed();
      return Upload(c, s[4]);
    }
    if (is({"download", "storage", "v1", "b"}) && s.size() == 7 && s[5] == "o") {
      Authenticate(c);
      if (m != "GET") MethodNotAllowed();
      return Download(c, s[4], s[6]);
    }
    NotFound();
  }

  void StorageRoute(Call& c, const std::vector<std::string>& r) {
    const std::string& m = c.req.method;
    if (r.empty()) {
      if (m == "GET") return ListBuckets(c);
      if (m == "POST") return InsertBucket(c);
      MethodNotAllowed();
    }
    if (r.size() == 1) {
      if (m == "GET") return GetBucket(c, r[0]);
      if (m == "PATCH") return PatchBucket(c, r[0]);
      if (m == "DELETE") return DeleteBucket(c, r[0]);
      MethodNotAllowed();
    }
    if (r[1] == "acl" && r.size() <= 3) {
      if (r.size() == 2 && m == "GET") return ListAcl(c, r[0]);
      if (r.size() == 2 && m == "POST") return InsertAcl(c, r[0]);
      if (r.size() == 3 && m == "GET") return GetAcl(c, r[0], r[2]);
      if (r.size() == 3 && m == "DELETE") return DeleteAcl(c, r[0], r[2]);
      MethodNotAllowed();
    }
    if (r[1] == "o" && r.size() == 2) {
      if (m == "GET") return ListObjects(c, r[0]);
      if (m == "POST") BadRequest("Objects are uploaded through the /upload/storage/v1 path.");
      MethodNotAllowed();
    }
    if (r[1] == "o" && r.size() == 3) {
      if (m == "GET") return c.Query("alt") == "media" ? Download(c, r[0], r[2]) : GetObject(c, r[0], r[2]);
      if (m == "PATCH") return PatchObject(c, r[0], r[2]);
      if (m == "DELETE") return DeleteObject(c, r[0], r[2]);
      MethodNotAllowed();
    }
    if (r.size() == 8 && r[1] == "o" && r[3] == "rewriteTo" && r[4] == "b" && r[6] == "o") {
      if (m != "POST") MethodNotAllowed();
      return RewriteObject(c, r[0], r[2], r[5], r[7]);
    }
    NotFound();
  }

  // --- login ---

  void Token(Call& c) {
    auto refuse = [](const std::string& error, const std::string& description) {
      throw std::make_pair(error, description);
    };
    try {
      const std::string type = c.req.get_header_value("Content-Type");
      if (type.rfind("application/x-www-form-urlencoded", 0) != 0)
        refuse("invalid_request", "The token request must be an application/x-www-form-urlencoded form.");
      std::map<std::string, std::string> form;
      for (const auto& pair : Split(c.body, '&')) {
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        auto key = PercentDecode(pair.substr(0, equals), true);
        auto value = PercentDecode(equals == std::string::npos ? "" : pair.substr(equals + 1), true);
        if (!key || !value) refuse("invalid_request", "The form holds a broken percent-encoding.");
        form.emplace(*key, *value);
      }
      if (form.count("grant_type") == 0) refuse("invalid_request", "Missing required parameter: grant_type");
      if (form["grant_type"] != kJwtBearer)
        refuse("unsupported_grant_type", "Invalid grant_type: " + form["grant_type"]);
      if (form.count("assertion") == 0) refuse("invalid_request", "Missing required parameter: assertion");
      const auto parts = Split(form["assertion"], '.');
      if (parts.size() != 3) refuse("invalid_grant", "Invalid JWT: the assertion must have three segments.");
      const auto headerText = detail::Base64UrlDecode(parts[0]);
      const auto claimsText = detail::Base64UrlDecode(parts[1]);
      const auto signature = detail::Base64UrlDecode(parts[2]);
      if (!headerText || !claimsText || !signature)
        refuse("invalid_grant", "Invalid JWT: a segment is not base64url.");
      const json header = json::parse(*headerText, nullptr, false);
      const json claims = json::parse(*claimsText, nullptr, false);
      if (!header.is_object() || !claims.is_object())
        refuse("invalid_grant", "Invalid JWT: a segment is not a JSON object.");
      if (header.value("alg", std::string()) != "RS256")
        refuse("invalid_grant", "Invalid JWT: the algorithm must be RS256.");
      if (!claims.contains("iss") || !claims["iss"].is_string())
        refuse("invalid_grant", "Invalid JWT: \"iss\" is missing.");
      const std::string email = claims["iss"];
      const auto account = catalog->Account(email);
      if (!account) refuse("invalid_grant", "Invalid grant: account not found");
      if (!detail::VerifyRs256(account->certificate, parts[0] + "." + parts[1], *signature))
        refuse("invalid_grant", "Invalid JWT Signature.");
      const std::string audience = claims.value("aud", std::string());
      bool audienceOk = false;
      for (const auto& origin : Origins()) audienceOk |= audience == origin + "/oauth2/v4/token";
      if (!audienceOk)
        refuse("invalid_grant", "Invalid JWT: Failed audience check. The right audience is " +
                                    Origin() + "/oauth2/v4/token");
      const auto integer = [&](const char* name) -> std::optional<std::int64_t> {
        if (!claims.contains(name) || !claims[name].is_number_integer()) return std::nullopt;
        return claims[name].get<std::int64_t>();
      };
      const auto iat = integer("iat"), exp = integer("exp");
      if (!iat || !exp) refuse("invalid_grant", "Invalid JWT: \"iat\" and \"exp\" must be integers.");
      const std::int64_t now = detail::NowMilliseconds() / 1000;
      const char* timeframe =
          "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable "
          "timeframe. Check your iat and exp values in the JWT claim.";
      if (*exp <= *iat || *exp - *iat > 3600 || *iat > now + kClockSkewSeconds)
        refuse("invalid_grant", timeframe);
      if (*exp + kClockSkewSeconds < now) refuse("invalid_grant", timeframe);
      if (!claims.contains("scope") || !claims["scope"].is_string())
        refuse("invalid_scope", "Invalid JWT: \"scope\" is missing.");
      bool full = false, readOnly = false, platform = false;
      int known = 0;
      for (const auto& scope : Split(std::string(claims["scope"]), ' ')) {
        if (scope.empty()) continue;
        bool matched = false;
        for (const auto& origin : Origins()) {
          if (scope == origin + "/auth/devstorage.full_control" ||
              scope == origin + "/auth/devstorage.read_write") full = matched = true;
          else if (scope == origin + "/auth/devstorage.read_only") readOnly = matched = true;
          else if (scope == origin + "/auth/cloud-platform") platform = matched = true;
        }
        if (!matched) refuse("invalid_scope", "Invalid OAuth scope: " + scope);
        ++known;
      }
      if (known == 0) refuse("invalid_scope", "Invalid JWT: no scope was requested.");
      Session session;
      session.email = email;
      session.readOnly = account->readOnly || (readOnly && !full) || (!full && !readOnly && !platform);
      session.expires = std::chrono::steady_clock::now() + std::chrono::seconds(kTokenLifetimeSeconds);
      const std::string token = "twk." + detail::RandomToken(32);
      {
        std::lock_guard<std::mutex> lock(sessionMutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = sessions.begin(); it != sessions.end();)
          it = it->second.expires < now ? sessions.erase(it) : std::next(it);
        sessions[token] = session;
      }
      SendJson(c, 200, {{"access_token", token}, {"expires_in", kTokenLifetimeSeconds},
                        {"token_type", "Bearer"}});
    } catch (const std::pair<std::string, std::string>& refusal) {
      SendJson(c, 400, {{"error", refusal.first}, {"error_description", refusal.second}});
    }
  }

  void Authenticate(Call& c) {
    const std::string header = c.req.get_header_value("Authorization");
    if (header.empty())
      throw ApiError(401, "required",
                     "Anonymous caller does not have access. The request needs an "
                     "\"Authorization: Bearer\" header with an access token.");
    if (header.size() <= 7 || !EqualsIgnoreCase(header.substr(0, 7), "Bearer "))
      throw ApiError(401, "authError", "Invalid Credentials: the Authorization header must hold a bearer token.");
    const std::string token = header.substr(7);
    {
      std::lock_guard<std::mutex> lock(sessionMutex);
      const auto it = sessions.find(token);
      if (it == sessions.end() || it->second.expires < std::chrono::steady_clock::now())
        throw ApiError(401, "authError", "Invalid Credentials: the access token is unknown or has expired.");
      c.session = it->second;
    }
    auto account = catalog->Account(c.session.email);
    if (!account) throw ApiError(401, "authError", "Invalid Credentials: the account no longer exists.");
    c.account = std::move(*account);
  }

  static void RequireWrite(const Call& c) {
    if (c.session.readOnly)
      throw ApiError(403, "insufficientPermissions",
                     "Insufficient Permission: " + c.session.email + " logged in to read only.");
  }

  // --- projects ---

  void ListProjects(Call& c) {
    json projects = json::array();
    for (const auto& p : catalog->Projects())
      if (c.Sees(p.id))
        projects.push_back({{"kind", "registry#project"},
                            {"id", p.id},
                            {"numericId", p.number},
                            {"projectReference", {{"projectId", p.id}}},
                            {"friendlyName", p.name}});
    const std::size_t count = projects.size();
    SendJson(c, 200, {{"kind", "registry#projectList"}, {"projects", std::move(projects)},
                      {"totalItems", count}});
  }

  // The project a bucket request names, by id or number, that the account sees.
  detail::ProjectRow ProjectFor(const Call& c, const std::string& idOrNumber) {
    if (idOrNumber.empty()) BadRequest("Required parameter: project", "required");
    for (const auto& p : catalog->Projects())
      if (p.id == idOrNumber || p.number == idOrNumber) {
        if (!c.Sees(p.id))
          throw ApiError(403, "forbidden",
                         c.session.email + " does not have storage.buckets.list access to the project " + p.id + ".");
        return p;
      }
    throw ApiError(404, "notFound", "Unknown project id: " + idOrNumber);
  }

  std::string ProjectNumber(const std::string& id) {
    for (const auto& p : catalog->Projects())
      if (p.id == id) return p.number;
    return "0";
  }

  // --- buckets ---

  detail::BucketRow BucketFor(const Call& c, const std::string& name) {
    auto bucket = catalog->Bucket(name);
    if (!bucket) NotFound("The specified bucket does not exist.");
    if (!c.Sees(bucket->project))
      throw ApiError(403, "forbidden",
                     c.session.email + " does not have storage access to the bucket " + name + ".");
    return std::move(*bucket);
  }

  json AclEntry(const std::string& bucket, const json& entry) {
    const std::string entity = entry["entity"];
    json out = {{"kind", "storage#bucketAccessControl"},
                {"id", bucket + "/" + entity},
                {"selfLink", Origin() + "/storage/v1/b/" + PercentEncode(bucket) + "/acl/" + PercentEncode(entity)},
                {"bucket", bucket},
                {"entity", entity},
                {"role", entry["role"]},
                {"etag", "CAE="}};
    for (const char* prefix : {"user-", "group-"})
      if (entity.rfind(prefix, 0) == 0) out["email"] = entity.substr(std::strlen(prefix));
    return out;
  }

  json BucketResource(const detail::BucketRow& b, bool full) {
    const std::string number = ProjectNumber(b.project);
    json out = {{"kind", "storage#bucket"},
                {"selfLink", Origin() + "/storage/v1/b/" + PercentEncode(b.name)},
                {"id", b.name},
                {"name", b.name},
                {"projectNumber", number},
                {"metageneration", std::to_string(b.metageneration)},
                {"location", b.location},
                {"storageClass", b.storageClass},
                {"etag", detail::Base64("metageneration " + std::to_string(b.metageneration))},
                {"timeCreated", detail::FormatTime(b.created)},
                {"updated", detail::FormatTime(b.updated)},
                {"locationType", b.location.find('-') == std::string::npos ? "multi-region" : "region"}};
    if (b.extra.contains("versioning")) out["versioning"] = b.extra["versioning"];
    if (b.extra.contains("logging")) out["logging"] = b.extra["logging"];
    if (b.extra.contains("lifecycle")) out["lifecycle"] = b.extra["lifecycle"];
    if (b.extra.contains("labels")) out["labels"] = b.extra["labels"];
    if (full) {
      json acl = json::array();
      for (const auto& entry : b.extra.value("acl", nlohmann::json::array()))
        acl.push_back(AclEntry(b.name, entry));
      out["acl"] = std::move(acl);
      out["defaultObjectAcl"] = json::array(
          {{{"kind", "storage#objectAccessControl"}, {"entity", "project-owners-" + number}, {"role", "OWNER"}}});
      out["owner"] = {{"entity", "project-owners-" + number}};
    }
    return out;
  }

  int PageSize(const Call& c) const {
    int size = std::max(1, pageSize.load());
    if (c.Has("maxResults")) {
      const std::string text = c.Query("maxResults");
      if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(text) == 0)
        BadRequest("maxResults must be a positive integer.");
      size = std::min(size, std::stoi(text));
    }
    return size;
  }

  static std::string PageStart(const Call& c) {
    if (!c.Has("pageToken") || c.Query("pageToken").empty()) return {};
    auto after = detail::Base64UrlDecode(c.Query("pageToken"));
    if (!after || after->empty()) BadRequest("Invalid page token.");
    return *after;
  }

  static bool FullProjection(const Call& c) {
    const std::string projection = c.Query("projection");
    if (!projection.empty() && projection != "full" && projection != "noAcl")
      BadRequest("Invalid projection: " + projection);
    return projection == "full";
  }

  void ListBuckets(Call& c) {
    const auto project = ProjectFor(c, c.Query("project"));
    const bool full = FullProjection(c);
    const int size = PageSize(c);
    auto rows = catalog->Buckets(project.id, PageStart(c), c.Query("prefix"), size + 1);
    json out = {{"kind", "storage#buckets"}};
    if (static_cast<int>(rows.size()) > size) {
      rows.resize(static_cast<std::size_t>(size));
      out["nextPageToken"] = detail::Base64Url(rows.back().name);
    }
    if (!rows.empty()) {
      json items = json::array();
      for (const auto& row : rows) items.push_back(BucketResource(row, full));
      out["items"] = std::move(items);
    }
    SendJson(c, 200, out);
  }

  void GetBucket(Call& c, const std::string& name) {
    SendJson(c, 200, BucketResource(BucketFor(c, name), FullProjection(c)));
  }

  void InsertBucket(Call& c) {
    RequireWrite(c);
    const auto project = ProjectFor(c, c.Query("project"));
    const bool full = FullProjection(c);
    const json body = ParseJsonBody(c, true);
    detail::BucketRow row;
    row.project = project.id;
    row.location = "US";
    row.storageClass = "STANDARD";
    for (auto it = body.begin(); it != body.end(); ++it) {
      const std::string& key = it.key();
      const json& value = it.value();
      if (key == "kind") {
        if (value != "storage#bucket") BadRequest("\"kind\" must be storage#bucket.");
      } else if (key == "name") {
        if (!value.is_string()) BadRequest("\"name\" must be a text.");
        row.name = value;
      } else if (key == "location") {
        if (!value.is_string() || std::string(value).empty() || std::string(value).size() > 64)
          BadRequest("\"location\" must be a location name.");
        row.location = value;
        std::transform(row.location.begin(), row.location.end(), row.location.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
      } else if (key == "storageClass") {
        if (!value.is_string() || !IsStorageClass(value)) BadRequest("Unknown storage class.");
        row.storageClass = value;
      } else if (key == "versioning") {
        row.extra["versioning"] = CheckVersioning(value);
      } else if (key == "labels") {
        row.extra["labels"] = CheckLabels(value);
      } else if (key == "lifecycle") {
        if (!value.is_null()) {
          const json rules = CheckLifecycle(value);
          if (!rules.empty()) row.extra["lifecycle"] = {{"rule", rules}};
        }
      } else if (key == "logging") {
        if (!value.is_null()) row.extra["logging"] = CheckLogging(value);
      } else {
        BadRequest("Unknown member \"" + key + "\" in a bucket.");
      }
    }
    if (row.name.empty()) BadRequest("Required: the bucket's \"name\".", "required");
    if (row.name.size() > kMaxBucketName) BadRequest("Invalid bucket name: the name is too long.");
    if (const std::string problem = BucketNameProblem(row.name); !problem.empty())
      BadRequest("Invalid bucket name: '" + row.name + "'. " + problem);
    const std::string number = project.number;
    row.extra["acl"] = nlohmann::json::array({{{"entity", "project-owners-" + number}, {"role", "OWNER"}},
                                              {{"entity", "project-editors-" + number}, {"role", "OWNER"}},
                                              {{"entity", "project-viewers-" + number}, {"role", "READER"}}});
    row.created = row.updated = detail::NowMilliseconds();
    if (!catalog->InsertBucket(row))
      throw ApiError(409, "conflict",
                     "The requested bucket name is not available. The bucket namespace is shared "
                     "by all users of the system. Please select a different name and try again.");
    SendJson(c, 200, BucketResource(row, full));
  }

  void PatchBucket(Call& c, const std::string& name) {
    RequireWrite(c);
    const json body = ParseJsonBody(c, true);
    const bool full = FullProjection(c);
    std::lock_guard<std::mutex> lock(bucketEditMutex);
    auto row = BucketFor(c, name);
    for (auto it = body.begin(); it != body.end(); ++it) {
      const std::string& key = it.key();
      const json& value = it.value();
      if (key == "kind") {
        if (!value.is_string()) BadRequest("\"kind\" must be a text.");
      } else if (key == "lifecycle") {
        const json rules = value.is_null() ? json::array() : CheckLifecycle(value);
        if (rules.empty()) row.extra.erase("lifecycle");
        else row.extra["lifecycle"] = nlohmann::json::parse(json{{"rule", rules}}.dump());
      } else if (key == "logging") {
        if (value.is_null()) row.extra.erase("logging");
        else row.extra["logging"] = nlohmann::json::parse(CheckLogging(value).dump());
      } else if (key == "versioning") {
        row.extra["versioning"] = nlohmann::json::parse(CheckVersioning(value).dump());
      } else if (key == "labels") {
        if (value.is_null()) {
          row.extra.erase("labels");
        } else {
          auto labels = row.extra.value("labels", nlohmann::json::object());
          for (auto label = value.begin(); label != value.end(); ++label)
            if (label.value().is_null()) labels.erase(label.key());
            else labels[label.key()] = label.value().get<std::string>();
          CheckLabels(json::parse(labels.dump()));
          row.extra["labels"] = labels;
        }
      } else if (key == "storageClass") {
        if (!value.is_string() || !IsStorageClass(value)) BadRequest("Unknown storage class.");
        row.storageClass = value;
      } else {
        BadRequest("Unknown or unchangeable member \"" + key + "\" in a bucket patch.");
      }
    }
    row.metageneration += 1;
    row.updated = detail::NowMilliseconds();
    catalog->UpdateBucket(row);
    SendJson(c, 200, BucketResource(row, full));
  }

  void DeleteBucket(Call& c, const std::string& name) {
    RequireWrite(c);
    BucketFor(c, name);
    switch (catalog->DeleteBucket(name)) {
      case detail::Catalog::DeleteResult::Missing: NotFound("The specified bucket does not exist.");
      case detail::Catalog::DeleteResult::NotEmpty:
        throw ApiError(409, "conflict", "The bucket you tried to delete is not empty.");
      case detail::Catalog::DeleteResult::Deleted: break;
    }
    c.res.status = 204;
  }

  void ListAcl(Call& c, const std::string& name) {
    const auto row = BucketFor(c, name);
    json items = json::array();
    for (const auto& entry : row.extra.value("acl", nlohmann::json::array())) items.push_back(AclEntry(name, entry));
    SendJson(c, 200, {{"kind", "storage#bucketAccessControls"}, {"items", items}});
  }

  void GetAcl(Call& c, const std::string& name, const std::string& entity) {
    const auto row = BucketFor(c, name);
    for (const auto& entry : row.extra.value("acl", nlohmann::json::array()))
      if (entry["entity"] == entity) return SendJson(c, 200, AclEntry(name, entry));
    NotFound("No such ACL entry: " + entity);
  }

  void InsertAcl(Call& c, const std::string& name) {
    RequireWrite(c);
    const json body = ParseJsonBody(c, true);
    std::string entity, role;
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (it.key() == "entity" && it.value().is_string()) entity = it.value();
      else if (it.key() == "role" && it.value().is_string()) role = it.value();
      else if (it.key() == "kind" && it.value().is_string()) continue;
      else BadRequest("Unknown or mistyped member \"" + it.key() + "\" in an ACL entry.");
    }
    if (entity.empty() || entity.size() > 512 || !ValidUtf8(entity)) BadRequest("An ACL entry needs an \"entity\".", "required");
    if (!IsRole(role)) BadRequest("An ACL \"role\" must be OWNER, WRITER or READER.");
    std::lock_guard<std::mutex> lock(bucketEditMutex);
    auto row = BucketFor(c, name);
    auto acl = row.extra.value("acl", nlohmann::json::array());
    bool replaced = false;
    for (auto& entry : acl)
      if (entry["entity"] == entity) {
        entry["role"] = role;
        replaced = true;
      }
    if (!replaced) acl.push_back({{"entity", entity}, {"role", role}});
    row.extra["acl"] = acl;
    row.metageneration += 1;
    row.updated = detail::NowMilliseconds();
    catalog->UpdateBucket(row);
    SendJson(c, 200, AclEntry(name, {{"entity", entity}, {"role", role}}));
  }

  void DeleteAcl(Call& c, const std::string& name, const std::string& entity) {
    RequireWrite(c);
    std::lock_guard<std::mutex> lock(bucketEditMutex);
    auto row = BucketFor(c, name);
    auto acl = row.extra.value("acl", nlohmann::json::array());
    const auto before = acl.size();
    acl.erase(std::remove_if(acl.begin(), acl.end(), [&](const auto& entry) { return entry["entity"] == entity; }),
              acl.end());
    if (acl.size() == before) NotFound("No such ACL entry: " + entity);
    row.extra["acl"] = acl;
    row.metageneration += 1;
    row.updated = detail::NowMilliseconds();
    catalog->UpdateBucket(row);
    c.res.status = 204;
  }

  // --- objects ---

  std::int64_t NextGeneration() {
    const std::int64_t now = detail::NowMilliseconds() * 1000;
    std::int64_t last = lastGeneration.load();
    std::int64_t next;
    do next = std::max(now, last + 1);
    while (!lastGeneration.compare_exchange_weak(last, next));
    return next;
  }

  json ObjectResource(const detail::ObjectRow& o) {
    const std::string generation = std::to_string(o.generation);
    const std::string path = "/b/" + PercentEncode(o.bucket) + "/o/" + PercentEncode(o.name);
    json out = {{"kind", "storage#object"},
                {"id", o.bucket + "/" + o.name + "/" + generation},
                {"selfLink", Origin() + "/storage/v1" + path},
                {"mediaLink", Origin() + "/download/storage/v1" + path + "?generation=" + generation + "&alt=media"},
                {"name", o.name},
                {"bucket", o.bucket},
                {"generation", generation},
                {"metageneration", std::to_string(o.metageneration)},
                {"contentType", o.contentType},
                {"storageClass", o.storageClass},
                {"size", std::to_string(o.size)},
                {"md5Hash", o.md5},
                {"crc32c", o.crc32c},
                {"etag", detail::Base64("generation " + generation + "/" + std::to_string(o.metageneration))},
                {"timeCreated", detail::FormatTime(o.created)},
                {"updated", detail::FormatTime(o.updated)},
                {"timeStorageClassUpdated", detail::FormatTime(o.created)}};
    if (!o.metadata.empty()) out["metadata"] = json::parse(o.metadata.dump());
    return out;
  }

  detail::ObjectRow ObjectFor(const std::string& bucket, const std::string& name) {
    auto row = catalog->Object(bucket, name);
    if (!row) NotFound("No such object: " + bucket + "/" + name);
    return std::move(*row);
  }

  void RemoveFile(const std::string& file) {
    if (file.empty()) return;
    std::error_code ignored;
    fs::remove(objects / file, ignored);
  }

  void ListObjects(Call& c, const std::string& bucket) {
    BucketFor(c, bucket);
    const int size = PageSize(c);
    auto rows = catalog->Objects(bucket, PageStart(c), c.Query("prefix"), size + 1);
    json out = {{"kind", "storage#objects"}};
    if (static_cast<int>(rows.size()) > size) {
      rows.resize(static_cast<std::size_t>(size));
      out["nextPageToken"] = detail::Base64Url(rows.back().name);
    }
    if (!rows.empty()) {
      json items = json::array();
      for (const auto& row : rows) items.push_back(ObjectResource(row));
      out["items"] = std::move(items);
    }
    SendJson(c, 200, out);
  }

  void GetObject(Call& c, const std::string& bucket, const std::string& name) {
    BucketFor(c, bucket);
    SendJson(c, 200, ObjectResource(ObjectFor(bucket, name)));
  }

  void Download(Call& c, const std::string& bucket, const std::string& name) {
    BucketFor(c, bucket);
    const auto row = ObjectFor(bucket, name);
    auto file = std::make_shared<detail::File>(detail::File::OpenRead(objects / row.file));
    const std::uint64_t size = static_cast<std::uint64_t>(row.size);
    if (size > std::numeric_limits<std::size_t>::max())
      throw ApiError(413, "uploadTooLarge", "The object is too large for this build of the service.");
    c.res.status = 200;
    c.res.set_header("X-Goog-Hash", "crc32c=" + row.crc32c + ",md5=" + row.md5);
    c.res.set_header("X-Goog-Generation", std::to_string(row.generation));
    const std::string type = row.contentType.empty() ? "application/octet-stream" : row.contentType;
    if (size == 0) {
      c.res.set_content(std::string(), type);
      return;
    }
    const std::size_t announced = static_cast<std::size_t>(c.shape == Shape::Truncate ? size / 2 : size);
    const std::uint64_t stop = c.shape == Shape::Whole ? size : size / 2;
    if (announced == 0) {
      c.res.set_content(std::string(), type);
      return;
    }
    c.res.set_content_provider(
        announced, type, [file, stop](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= stop) return false;
          std::vector<char> buffer(std::min<std::size_t>({length, kCopyChunk, static_cast<std::size_t>(stop - offset)}));
          const long long count = file->ReadAt(offset, buffer.data(), buffer.size());
          if (count <= 0) return false;
          return sink.write(buffer.data(), static_cast<std::size_t>(count));
        });
  }

  void Upload(Call& c, const std::string& bucket) {
    RequireWrite(c);
    BucketFor(c, bucket);
    const std::string type = c.Query("uploadType");
    if (type != "media") BadRequest("Upload type \"" + type + "\" is not supported; use uploadType=media.");
    if (!c.Has("name")) BadRequest("Required parameter: name", "required");
    const std::string name = c.Query("name");
    CheckObjectName(name);
    const std::string length = c.req.get_header_value("Content-Length");
    if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kMaxObjectSize) {
      c.res.set_header("Connection", "close");
      throw ApiError(413, "uploadTooLarge", "The object is too large.");
    }
    const std::string id = detail::RandomToken(18);
    const fs::path temporary = objects / ("tmp-" + id);
    detail::Md5 md5;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    {
      detail::File out = detail::File::Create(temporary);
      bool complete = true;
      std::string failure;
      c.bodyStarted = true;
      if (HasBody(c.req) && c.reader != nullptr) {
        std::vector<char> buffer;
        buffer.reserve(kCopyChunk);
        complete = (*c.reader)([&](const char* data, std::size_t count) {
          try {
            AppendToRecord(c, data, count);
            md5.Update(data, count);
            crc = detail::Crc32c(crc, data, count);
            size += count;
            if (buffer.size() + count > kCopyChunk) {
              out.WriteAll(buffer.data(), buffer.size());
              buffer.clear();
            }
            if (count >= kCopyChunk) out.WriteAll(data, count);
            else buffer.insert(buffer.end(), data, data + count);
            return true;
          } catch (const std::exception& error) {
            failure = error.what();
            return false;
          }
        });
        if (complete && !buffer.empty()) out.WriteAll(buffer.data(), buffer.size());
      }
      if (!complete) {
        out.Close();
        RemoveFile(temporary.filename().string());
        c.res.set_header("Connection", "close");
        if (!failure.empty()) throw std::runtime_error(failure);
        BadRequest("The upload ended before its body was complete.");
      }
    }
    detail::ObjectRow row;
    row.bucket = bucket;
    row.name = name;
    row.file = "o-" + id;
    row.size = static_cast<std::int64_t>(size);
    row.contentType = c.req.has_header("Content-Type") ? c.req.get_header_value("Content-Type")
                                                        : "application/octet-stream";
    row.md5 = detail::Base64(md5.Finish());
    row.crc32c = detail::Crc32cText(crc);
    row.storageClass = "STANDARD";
    row.generation = NextGeneration();
    row.created = row.updated = detail::NowMilliseconds();
    Commit(temporary, row);
    SendJson(c, 200, ObjectResource(row));
  }

  // Moves a finished temporary file into place and files its row.
  void Commit(const fs::path& temporary, const detail::ObjectRow& row) {
    fs::rename(temporary, objects / row.file);
    std::string replaced;
    if (!catalog->PutObject(row, replaced)) {
      RemoveFile(row.file);
      NotFound("The specified bucket does not exist.");
    }
    RemoveFile(replaced);
  }

  void PatchObject(Call& c, const std::string& bucket, const std::string& name) {
    RequireWrite(c);
    BucketFor(c, bucket);
    const json body = ParseJsonBody(c, true);
    std::lock_guard<std::mutex> lock(objectEditMutex);
    auto row = ObjectFor(bucket, name);
    ApplyObjectChanges(body, row, false);
    row.metageneration += 1;
    row.updated = detail::NowMilliseconds();
    catalog->UpdateObject(row);
    SendJson(c, 200, ObjectResource(row));
  }

  // Merges "metadata" (a null value removes a key) and sets "contentType".
  static void ApplyObjectChanges(const json& body, detail::ObjectRow& row, bool forRewrite) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      const std::string& key = it.key();
      const json& value = it.value();
      if (key == "kind") {
        if (!value.is_string()) BadRequest("\"kind\" must be a text.");
      } else if (key == "contentType") {
        if (!value.is_string()) BadRequest("\"contentType\" must be a text.");
        row.contentType = value;
      } else if (key == "metadata") {
        if (value.is_null()) {
          row.metadata = nlohmann::json::object();
          continue;
        }
        if (!value.is_object()) BadRequest("\"metadata\" must be an object.");
        for (auto entry = value.begin(); entry != value.end(); ++entry) {
          if (entry.key().empty() || entry.key().size() > 1024) BadRequest("Invalid metadata key.");
          if (entry.value().is_null()) row.metadata.erase(entry.key());
          else if (entry.value().is_string()) row.metadata[entry.key()] = entry.value().get<std::string>();
          else BadRequest("Metadata values must be texts.");
        }
      } else if (forRewrite && (key == "name" || key == "bucket")) {
        if (!value.is_string()) BadRequest("\"" + key + "\" must be a text.");
      } else {
        BadRequest("Unknown or unchangeable member \"" + key + "\" in an object.");
      }
    }
  }

  void DeleteObject(Call& c, const std::string& bucket, const std::string& name) {
    RequireWrite(c);
    BucketFor(c, bucket);
    const auto file = catalog->DeleteObject(bucket, name);
    if (!file) NotFound("No such object: " + bucket + "/" + name);
    RemoveFile(*file);
    c.res.status = 204;
  }

  void RewriteObject(Call& c, const std::string& sourceBucket, const std::string& sourceName,
                     const std::string& destinationBucket, const std::string& destinationName) {
    RequireWrite(c);
    BucketFor(c, sourceBucket);
    BucketFor(c, destinationBucket);
    CheckObjectName(destinationName);
    std::uint64_t budget = rewriteBudget.load();
    if (c.Has("maxBytesRewrittenPerCall")) {
      const std::string text = c.Query("maxBytesRewrittenPerCall");
      if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        BadRequest("maxBytesRewrittenPerCall must be a positive integer.");
      const std::uint64_t asked = std::stoull(text);
      if (asked > 0) budget = budget == 0 ? asked : std::min(budget, asked);
    }
    if (budget == 0) budget = std::numeric_limits<std::uint64_t>::max();

    std::shared_ptr<Rewrite> rewrite;
    std::string token = c.Query("rewriteToken");
    if (!token.empty()) {
      std::lock_guard<std::mutex> lock(rewriteMutex);
      const auto it = rewrites.find(token);
      if (it == rewrites.end()) BadRequest("Invalid rewrite token.");
      rewrite = it->second;
      if (rewrite->sourceBucket != sourceBucket || rewrite->sourceName != sourceName ||
          rewrite->destinationBucket != destinationBucket || rewrite->destinationName != destinationName)
        BadRequest("The rewrite token belongs to another rewrite.");
    } else {
      json overrides = json::object();
      if (!c.body.empty()) {
        overrides = ParseJsonBody(c, false);
        detail::ObjectRow scratch;
        ApplyObjectChanges(overrides, scratch, true);
      }
      rewrite = std::make_shared<Rewrite>();
      rewrite->sourceBucket = sourceBucket;
      rewrite->sourceName = sourceName;
      rewrite->destinationBucket = destinationBucket;
      rewrite->destinationName = destinationName;
      rewrite->source = ObjectFor(sourceBucket, sourceName);
      rewrite->input = detail::File::OpenRead(objects / rewrite->source.file);
      rewrite->outputFile = detail::RandomToken(18);
      rewrite->output = detail::File::Create(objects / ("tmp-" + rewrite->outputFile));
      rewrite->overrides = std::move(overrides);
      token = detail::RandomToken(24);
    }

    std::lock_guard<std::mutex> hold(rewrite->mutex);
    rewrite->touched = std::chrono::steady_clock::now();
    const std::uint64_t total = static_cast<std::uint64_t>(rewrite->source.size);
    std::uint64_t allowed = budget;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, std::max<std::uint64_t>(1, total))));
    while (rewrite->copied < total && allowed > 0) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>({buffer.size(), allowed, total - rewrite->copied}));
      const long long count = rewrite->input.ReadAt(rewrite->copied, buffer.data(), want);
      if (count <= 0) throw std::runtime_error("reading the source object failed");
      rewrite->output.WriteAll(buffer.data(), static_cast<std::size_t>(count));
      rewrite->copied += static_cast<std::uint64_t>(count);
      allowed -= static_cast<std::uint64_t>(count);
    }
    json out = {{"kind", "storage#rewriteResponse"},
                {"totalBytesRewritten", std::to_string(rewrite->copied)},
                {"objectSize", std::to_string(total)}};
    if (rewrite->copied < total) {
      {
        std::lock_guard<std::mutex> lock(rewriteMutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = rewrites.begin(); it != rewrites.end();)
          it = now - it->second->touched > std::chrono::hours(1) ? rewrites.erase(it) : std::next(it);
        rewrites[token] = rewrite;
      }
      out["done"] = false;
      out["rewriteToken"] = token;
      return SendJson(c, 200, out);
    }
    {
      std::lock_guard<std::mutex> lock(rewriteMutex);
      rewrites.erase(token);
    }
    rewrite->output.Close();
    rewrite->input.Close();
    detail::ObjectRow row = rewrite->source;
    row.bucket = destinationBucket;
    row.name = destinationName;
    row.file = "o-" + rewrite->outputFile;
    row.generation = NextGeneration();
    row.metageneration = 1;
    row.created = row.updated = detail::NowMilliseconds();
    ApplyObjectChanges(rewrite->overrides, row, true);
    Commit(objects / ("tmp-" + rewrite->outputFile), row);
    out["done"] = true;
    out["resource"] = ObjectResource(row);
    SendJson(c, 200, out);
  }

  ServiceOptions options;
  fs::path objects;
  std::unique_ptr<detail::Catalog> catalog;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<int> pageSize{1000};
  std::atomic<std::uint64_t> rewriteBudget{0};
  std::atomic<std::int64_t> lastGeneration{0};

  mutable std::mutex logMutex;
  std::deque<std::shared_ptr<RecordedRequest>> log;
  std::mutex faultMutex;
  std::vector<FaultRule> faults;
  std::mutex sessionMutex;
  std::map<std::string, Session> sessions;
  std::mutex rewriteMutex;
  std::map<std::string, std::shared_ptr<Rewrite>> rewrites;
  std::mutex bucketEditMutex;
  std::mutex objectEditMutex;
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;
};

LocalStorageService::LocalStorageService(ServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
LocalStorageService::~LocalStorageService() = default;
void LocalStorageService::Start() { impl_->Start(); }
void LocalStorageService::Stop() { impl_->Stop(); }
int LocalStorageService::Port() const { return impl_->port; }
std::string LocalStorageService::Origin() const { return impl_->Origin(); }
fs::path LocalStorageService::CaFile() const { return impl_->options.dataDirectory / "ca.pem"; }

void LocalStorageService::AddServiceAccount(const AccountOptions& account) {
  if (account.email.empty()) throw std::invalid_argument("the account needs an e-mail address");
  if (account.keyFile.empty()) throw std::invalid_argument("the account needs a key file path");
  detail::AccountRow row;
  row.email = account.email;
  row.readOnly = account.readOnly;
  row.projects = account.projectIds;
  // The first pooled key that no other account of this directory holds.
  std::vector<std::string> taken;
  for (const auto& other : impl_->catalog->Accounts())
    if (other.email != account.email) taken.push_back(detail::PublicKeyOfCertificate(other.certificate));
  std::string keyPem;
  for (std::size_t slot = 5;; ++slot) {
    keyPem = detail::PooledKeyPem(slot);
    if (std::find(taken.begin(), taken.end(), detail::PublicKeyOfKey(keyPem)) == taken.end()) break;
  }
  row.certificate = detail::MakeAccountKeyFile(account.email, account.password, account.keyFile, keyPem);
  impl_->catalog->UpsertAccount(row);
}

void LocalStorageService::AddProject(const std::string& id, const std::string& numericId,
                                     const std::string& friendlyName) {
  if (id.empty()) throw std::invalid_argument("the project needs an id");
  if (numericId.empty() || numericId.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("the project number must be made of digits");
  impl_->catalog->UpsertProject({id, numericId, friendlyName});
}

void LocalStorageService::SetListPageSize(int items) { impl_->pageSize = std::max(1, items); }
void LocalStorageService::SetRewriteBytesPerCall(std::uint64_t bytes) { impl_->rewriteBudget = bytes; }

std::vector<RecordedRequest> LocalStorageService::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->logMutex);
  std::vector<RecordedRequest> copies;
  copies.reserve(impl_->log.size());
  for (const auto& record : impl_->log) copies.push_back(*record);
  return copies;
}

void LocalStorageService::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->logMutex);
  impl_->log.clear();
}

void LocalStorageService::AddFault(FaultRule rule) {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->faults.push_back(std::move(rule));
}

void LocalStorageService::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->faultMutex);
  impl_->faults.clear();
}

}  // namespace storage
