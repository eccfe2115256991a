// The four HTTP clients, their shared configuration with the bearer token of
// the current login, and the encoders that request targets and bodies need.
#pragma once

#include <cpprest/http_client.h>
#include <cpprest/json.h>
#include <cpprest/oauth2.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ReplyMembers.h"
#include "Settings.h"

using HttpClient = web::http::client::http_client;

// A request for a target relative to a client's base URL.
web::http::http_request MakeRequest(const web::http::method& method, const std::string& target);

class RequestPipeline {
 public:
  explicit RequestPipeline(Settings settings);

  // Every member may be called from any thread: a login continuation may
  // store a token and rebuild the clients while the host's thread reads them.

  // Fresh service clients on the current configuration and token. The
  // previous clients live on while a request in flight still uses them.
  void RebuildClients();
  void StoreAccessToken(const std::string& accessToken);
  std::string AccessToken() const;

  std::shared_ptr<HttpClient> StorageClient() const;
  std::shared_ptr<HttpClient> UploadClient() const;
  std::shared_ptr<HttpClient> RegistryClient() const;
  std::shared_ptr<HttpClient> TokenClient() const;

  // Fixed at construction.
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
  const Settings settings_;
  mutable std::mutex lock_;  // guards everything below but configurationError_
  std::shared_ptr<web::http::client::http_client_config> clientConfig_;
  std::shared_ptr<web::http::oauth2::experimental::oauth2_config> tokenConfig_;
  std::shared_ptr<HttpClient> storageClient_;
  std::shared_ptr<HttpClient> uploadClient_;
  std::shared_ptr<HttpClient> registryClient_;
  std::shared_ptr<HttpClient> tokenClient_;
  std::string configurationError_;
};
