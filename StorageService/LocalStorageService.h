// A local object-storage service over HTTPS: the token endpoint, the project
// listing and the storage JSON API with media uploads, backed by SQLite and
// plain files under one data directory. Tests start it in-process on a free
// port; the tarnwick-storage program runs the same service from the command
// line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace storage {

// Which certificate the server presents. Untrusted: signed by a CA that is not
// the one in CaFile(). WrongHost: signed by the trusted CA, but its subject
// alternative names name neither 127.0.0.1 nor localhost.
enum class CertificateKind { Trusted, Untrusted, WrongHost };

struct ServiceOptions {
  std::filesystem::path dataDirectory;  // created when missing; holds ca.pem, certs, db, object files
  std::string bindAddress = "127.0.0.1";
  int port = 0;  // 0: a free port
  CertificateKind certificate = CertificateKind::Trusted;
  std::chrono::seconds keepAlive{5};  // an idle connection is closed after this
  // Further "aud" values the token endpoint accepts besides its own address, for clients
  // whose login signs for another token address. Such an assertion's scopes may name any
  // https origin; its signature, issuer, times and scope names are checked as ever.
  std::vector<std::string> extraAudiences;
};

struct AccountOptions {
  std::string email;
  std::vector<std::string> projectIds;  // projects the account sees
  std::filesystem::path keyFile;        // where the key file is written
  // PKCS#12 under the password, or the JSON service-account key ("type",
  // "project_id", "private_key_id", "private_key" as PEM, "client_email", ...).
  enum class KeyFileForm { Pkcs12, Json } keyFileForm = KeyFileForm::Pkcs12;
  std::string password = "bramblewix";  // of a PKCS#12 key file
  bool readOnly = false;  // the account may only read, whatever scope it asks for
};

struct RecordedRequest {
  std::string method, target;  // target exactly as received (path + query, still percent-encoded)
  int clientPort = 0;          // the client's port: requests on one connection share it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the first 64 KiB
  std::string Header(std::string_view name) const;  // case-insensitive, "" when missing
};

struct FaultRule {
  std::string method;      // "" matches any
  std::string pathPrefix;  // matched against the decoded path (no query)
  // Reply: answer status, body and contentType instead of serving.
  // Delay: wait `delay` after reading the request, then serve normally.
  // Stall: wait `delay` before reading anything (set it past the client's time-out).
  // CloseMidBody: announce the whole body (the rule's body, or the real reply when the
  //   rule's body is empty), send half of it and drop the connection.
  // Truncate: a complete reply whose body is cut to its first half (Content-Length fits).
  // Drip: answer status, body and contentType in chunked encoding, one byte of the
  //   body every `delay`.
  // Hold: like Delay, but wait until ReleaseHeld() (or the service stops): a test that
  //   must see requests still in flight holds them instead of racing a fixed delay.
  // Flood: answer status and contentType with `floodBytes` bytes of `body` repeated, as
  //   fast as the client reads them: their number in Content-Length, or in chunked
  //   encoding when `chunked` is set, where kEndless sends until the client closes the
  //   connection. FloodsRunning() counts the floods still being sent.
  // FlipReplyByte: serve normally, but the reply body's byte at `offset` leaves with its
  //   bits inverted (a media download's or a JSON reply's).
  // FlipRequestByte: the request body's byte at `offset` is inverted as it arrives, before
  //   the service reads it (an upload's body, multipart or resumable chunks included).
  // CutReply: serve normally, announce the whole body, send its first `offset` bytes and
  //   drop the connection.
  // CutRequest: read the first `offset` bytes of the request body, keep what an upload
  //   keeps of them (a resumable session keeps them all), and drop the connection.
  // StallReply: serve normally, but stop for `delay` once `offset` bytes of the body are out.
  // Reply also sends `retryAfter`, when set, as the Retry-After header.
  enum class Action {
    Reply, Delay, Stall, CloseMidBody, Truncate, Drip, Hold, Flood,
    FlipReplyByte, FlipRequestByte, CutReply, CutRequest, StallReply
  } action = Action::Reply;
  int status = 500;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  static constexpr std::uint64_t kEndless = ~std::uint64_t{0};
  std::uint64_t floodBytes = 0;
  bool chunked = false;
  std::uint64_t offset = 0;
  std::string retryAfter;
  int times = -1;  // how many matching requests it applies to; -1: all
};

class LocalStorageService {
 public:
  explicit LocalStorageService(ServiceOptions options);
  ~LocalStorageService();  // stops
  LocalStorageService(const LocalStorageService&) = delete;
  LocalStorageService& operator=(const LocalStorageService&) = delete;

  void Start();  // listening when it returns; throws std::runtime_error when it cannot bind
  void Stop();
  int Port() const;
  std::string Origin() const;  // "https://127.0.0.1:PORT"
  std::filesystem::path CaFile() const;  // PEM of the CA the client must trust

  // Both write to the data directory and are allowed while the service runs;
  // adding an existing e-mail or project id replaces it.
  void AddServiceAccount(const AccountOptions& account);
  void AddProject(const std::string& id, const std::string& numericId,
                  const std::string& friendlyName);
  // A bucket of an existing project, as a creation through the API makes it
  // (location US, class STANDARD, the project teams' ACL); the name must keep
  // the naming rules and be free.
  void AddBucket(const std::string& projectId, const std::string& name);

  // A fresh access token of an account of the data directory, valid for an hour, that
  // every service on this directory accepts (no login needed); read-only when asked or
  // when the account is. Throws std::invalid_argument for an unknown account.
  std::string IssueAccessToken(const std::string& email, bool readOnly);

  // The lifetime of the access tokens the token endpoint grants from now on (default an
  // hour); "expires_in" tells it.
  void SetTokenLifetime(std::chrono::seconds lifetime);
  void SetListPageSize(int items);  // projects, buckets and objects per page (default 1000)
  void SetRewriteBytesPerCall(std::uint64_t bytes);  // 0: no limit (the default)

  std::vector<RecordedRequest> Requests() const;  // the newest 10,000, oldest first
  void ClearRequests();
  void AddFault(FaultRule rule);
  void ClearFaults();
  void ReleaseHeld();  // lets go every request a Hold rule keeps, and Hold rules keep no more
  std::uint64_t FaultsApplied() const;  // requests a fault rule has met since the start
  int FloodsRunning() const;  // replies of Flood rules still being sent

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace storage
