// The four HTTP clients, their shared configuration with the bearer token of
// the current login, and the encoders that request targets and bodies need.
#pragma once

#include <cpprest/http_client.h>
#include <cpprest/json.h>
#include <cpprest/oauth2.h>

#include <memory>
#include <string>
#include <string_view>

#include "Settings.h"

using JsonValue = web::json::value;
using HttpClient = web::http::client::http_client;

// A request for a target relative to a client's base URL.
web::http::http_request MakeRequest(const web::http::method& method, const std::string& target);

class RequestPipeline {
 public:
  explicit RequestPipeline(Settings settings);

  // Fresh service clients on the current configuration and token. The
  // previous clients live on while a request in flight still uses them.
  void RebuildClients();
  void StoreAccessToken(const std::string& accessToken);

  std::shared_ptr<HttpClient> StorageClient() const { return storageClient_; }
  std::shared_ptr<HttpClient> UploadClient() const { return uploadClient_; }
  std::shared_ptr<HttpClient> RegistryClient() const { return registryClient_; }
  std::shared_ptr<HttpClient> TokenClient() const { return tokenClient_; }

  const Settings& Config() const { return settings_; }
  std::string TokenUrl() const { return settings_.serviceOrigin + "/oauth2/v4/token"; }
  // Empty when the clients are usable; otherwise why they could not be built
  // (an origin that is no HTTPS URL), reported by every request instead.
  const std::string& ConfigurationError() const { return configurationError_; }
  // The basic-authentication user name of the service clients' configuration.
  bool HasBasicCredentials() const;

  // Sizes the HTTP library's worker pool once per process, before its first use.
  static void PrepareThreadPool();

 private:
  Settings settings_;
  std::shared_ptr<web::http::client::http_client_config> clientConfig_;
  std::shared_ptr<web::http::oauth2::experimental::oauth2_config> tokenConfig_;
  std::shared_ptr<HttpClient> storageClient_;
  std::shared_ptr<HttpClient> uploadClient_;
  std::shared_ptr<HttpClient> registryClient_;
  std::shared_ptr<HttpClient> tokenClient_;
  std::string configurationError_;
};

// Reading reply members. A member that is missing or of another type throws
// UnexpectedReply, which the reply chain reports with the member's name.
struct UnexpectedReply : std::runtime_error {
  using std::runtime_error::runtime_error;
};
const JsonValue& Member(const JsonValue& object, const char* name);
std::string TextMember(const JsonValue& object, const char* name);
int IntegerMember(const JsonValue& object, const char* name);
const web::json::array& ArrayMember(const JsonValue& object, const char* name);
