#include "RequestPipeline.h"

#include <cpprest/asyncrt_utils.h>
#include <pplx/threadpool.h>

#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

using web::http::client::http_client_config;
using web::http::oauth2::experimental::oauth2_config;
using web::http::oauth2::experimental::oauth2_token;

namespace {

// Continuations that wait for nested requests hold a worker each, so the pool
// must be larger than the deepest chains times the chains in flight.
constexpr std::size_t kDefaultWorkerThreads = 64;

void TrustCaFile(http_client_config& config, const std::string& caFile) {
  if (caFile.empty()) return;
  config.set_ssl_context_callback([caFile](boost::asio::ssl::context& context) {
    boost::system::error_code ignored;  // an unreadable file leaves the system store alone
    context.load_verify_file(caFile, ignored);
  });
}

http_client_config BaseConfig(const Settings& settings) {
  http_client_config config;
  config.set_timeout(std::chrono::duration_cast<std::chrono::microseconds>(settings.requestTimeout));
  config.set_chunksize(0);
  config.set_request_compressed_response(false);
  config.set_validate_certificates(true);
  config.set_max_redirects(10);
  config.set_https_to_http_redirects(false);  // ordering guarantee stays off, the default
  TrustCaFile(config, settings.caFile);
  return config;
}

}  // namespace

web::http::http_request MakeRequest(const web::http::method& method, const std::string& target) {
  web::http::http_request request(method);
  request.set_request_uri(web::uri(target));
  return request;
}

void RequestPipeline::PrepareThreadPool() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::size_t threads = kDefaultWorkerThreads;
    if (const char* value = std::getenv("TARNWICK_WORKER_THREADS")) {
      const long wanted = std::strtol(value, nullptr, 10);
      if (wanted > 0) threads = static_cast<std::size_t>(wanted);
    }
    try {
      crossplat::threadpool::initialize_with_threads(threads);
    } catch (const std::exception&) {
      // Another user of the library in this process sized the pool first.
    }
  });
}

RequestPipeline::RequestPipeline(Settings settings) : settings_(std::move(settings)) {
  PrepareThreadPool();
  clientConfig_ = std::make_shared<http_client_config>(BaseConfig(settings_));
  tokenConfig_ = std::make_shared<oauth2_config>("", "", "", "", "", "");
  tokenConfig_->set_bearer_auth(true);
  const web::uri origin(web::uri::validate(settings_.serviceOrigin) ? settings_.serviceOrigin : "");
  if (origin.scheme() != "https" || origin.host().empty()) {
    configurationError_ = "The service origin \"" + settings_.serviceOrigin +
                          "\" is not an HTTPS origin; check TARNWICK_SERVICE_ORIGIN.";
    return;
  }
  RebuildClients();
  tokenClient_ = std::make_shared<HttpClient>(TokenUrl(), BaseConfig(settings_));
}

void RequestPipeline::StoreAccessToken(const std::string& accessToken) {
  tokenConfig_->set_token(oauth2_token(accessToken));
}

void RequestPipeline::RebuildClients() {
  if (!configurationError_.empty()) return;
  clientConfig_->set_validate_certificates(true);
  clientConfig_->set_oauth2(*tokenConfig_);
  const std::string& origin = settings_.serviceOrigin;
  storageClient_ = std::make_shared<HttpClient>(origin + "/storage/v1/", *clientConfig_);
  uploadClient_ = std::make_shared<HttpClient>(origin + "/upload/storage/v1/", *clientConfig_);
  registryClient_ = std::make_shared<HttpClient>(origin + "/registry/v2/", *clientConfig_);
}

bool RequestPipeline::HasBasicCredentials() const {
  return !clientConfig_->credentials().username().empty();
}

const JsonValue& Member(const JsonValue& object, const char* name) {
  if (!object.is_object() || !object.has_field(name))
    throw UnexpectedReply(std::string("the member \"") + name + "\" is missing");
  return object.at(name);
}

std::string TextMember(const JsonValue& object, const char* name) {
  const JsonValue& value = Member(object, name);
  if (!value.is_string())
    throw UnexpectedReply(std::string("the member \"") + name + "\" is not a text");
  return value.as_string();
}

int IntegerMember(const JsonValue& object, const char* name) {
  const JsonValue& value = Member(object, name);
  if (!value.is_integer())
    throw UnexpectedReply(std::string("the member \"") + name + "\" is not an integer");
  return value.as_integer();
}

const web::json::array& ArrayMember(const JsonValue& object, const char* name) {
  const JsonValue& value = Member(object, name);
  if (!value.is_array())
    throw UnexpectedReply(std::string("the member \"") + name + "\" is not an array");
  return value.as_array();
}
