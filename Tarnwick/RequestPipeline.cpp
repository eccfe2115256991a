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
  auto tokenClient = std::make_shared<HttpClient>(TokenUrl(), BaseConfig(settings_));
  std::lock_guard<std::mutex> hold(lock_);
  tokenClient_ = std::move(tokenClient);
}

void RequestPipeline::StoreAccessToken(const std::string& accessToken) {
  std::lock_guard<std::mutex> hold(lock_);
  tokenConfig_->set_token(oauth2_token(accessToken));
}

std::string RequestPipeline::AccessToken() const {
  std::lock_guard<std::mutex> hold(lock_);
  return tokenConfig_->token().access_token();
}

void RequestPipeline::RebuildClients() {
  if (!configurationError_.empty()) return;
  const std::string& origin = settings_.serviceOrigin;
  http_client_config config;
  {
    std::lock_guard<std::mutex> hold(lock_);
    clientConfig_->set_validate_certificates(true);
    clientConfig_->set_oauth2(*tokenConfig_);
    config = *clientConfig_;
  }
  // Built off the lock; only the exchange happens under it.
  auto storage = std::make_shared<HttpClient>(origin + "/storage/v1/", config);
  auto upload = std::make_shared<HttpClient>(origin + "/upload/storage/v1/", config);
  auto registry = std::make_shared<HttpClient>(origin + "/registry/v2/", config);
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
  return !clientConfig_->credentials().username().empty();
}
