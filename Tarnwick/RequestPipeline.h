// The four HTTP clients, the bearer token of the current login, and sending a
// request with its time-out and its one retry on a stale connection.
#pragma once

#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ReplyMembers.h"
#include "Settings.h"

using HttpClient = web::http::client::http_client;

// A request for a target relative to a client's base URL.
web::http::http_request MakeRequest(const web::http::method& method, const std::string& target);

// A reply read to its last byte.
struct HttpReply {
  web::http::status_code status = 0;
  std::string reason;
  std::string contentType;
  std::string body;
};

// The request did not end within the time-out.
struct RequestTimedOut : std::runtime_error {
  RequestTimedOut() : std::runtime_error("the request timed out") {}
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
  // From now on every request of the service clients carries this token.
  void StoreAccessToken(const std::string& accessToken);
  std::string AccessToken() const;

  std::shared_ptr<HttpClient> StorageClient() const;
  std::shared_ptr<HttpClient> UploadClient() const;
  std::shared_ptr<HttpClient> RegistryClient() const;
  std::shared_ptr<HttpClient> TokenClient() const;

  // Sends the request and reads the whole reply. Both end within the
  // time-out, counted from sending or from the last byte of a body still
  // being sent, or the task fails with RequestTimedOut; the request's
  // progress handler is taken for this. A request that fails on
  // a connection the service closed while it was pooled, before any reply,
  // is sent once more when its body can be sent again.
  pplx::task<HttpReply> Send(const std::shared_ptr<HttpClient>& client,
                             web::http::http_request request) const;
  // The same for a reply whose body `read` streams elsewhere (a download),
  // taking the reply at its headers; its task ends when the body has. Until
  // the headers the time-out counts as above; from then on it counts from the
  // latest block of the body, so a download only has to keep moving.
  using ReplyReader = std::function<pplx::task<HttpReply>(web::http::http_response)>;
  pplx::task<HttpReply> Send(const std::shared_ptr<HttpClient>& client,
                             web::http::http_request request, ReplyReader read) const;

  // Fixed at construction.
  const Settings& Config() const { return settings_; }
  std::string TokenUrl() const { return settings_.serviceOrigin + "/oauth2/v4/token"; }
  // Empty when the clients are usable; otherwise why they could not be built
  // (an origin that is no HTTPS URL), reported by every request instead.
  const std::string& ConfigurationError() const { return configurationError_; }
  // The basic-authentication user name of the service clients' configuration.
  bool HasBasicCredentials() const;

  // Sizes the HTTP library's worker pool once per process, before its first use.
  static void PrepareThreadPool(std::size_t threads);

 private:
  // The access token of the latest login, read by every request as it is sent.
  struct BearerToken {
    mutable std::mutex lock;
    std::string accessToken;
  };

  pplx::task<HttpReply> SendWith(const std::shared_ptr<HttpClient>& client,
                                 web::http::http_request request, ReplyReader read,
                                 bool replyMovesDeadline) const;

  const Settings settings_;
  std::string configurationError_;  // fixed at construction
  const std::shared_ptr<BearerToken> tokenConfig_;
  mutable std::mutex lock_;  // guards the configuration and the clients
  web::http::client::http_client_config clientConfig_;
  std::shared_ptr<HttpClient> storageClient_;
  std::shared_ptr<HttpClient> uploadClient_;
  std::shared_ptr<HttpClient> registryClient_;
  std::shared_ptr<HttpClient> tokenClient_;
};
