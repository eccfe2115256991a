// The service's state and the routines of its routes, shared by the sources that hold
// them: HttpServer.cpp (TLS, the request entry, the request log and fault rules),
// Routing.cpp, TokenEndpoint.cpp, BucketRoutes.cpp, ObjectRoutes.cpp, UploadRoutes.cpp
// and RewriteRoute.cpp. The metadata lives in Catalog.cpp.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "AccessTokens.h"
#include "Digest.h"
#include "Internal.h"
#include "LocalStorageService.h"
#include "ObjectFields.h"
#include "TlsServer.h"

namespace storage {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using detail::ApiError;

inline constexpr std::size_t kMaxJsonBody = 1024 * 1024;
inline constexpr std::uint64_t kMaxObjectSize = 5ull << 40;  // 5 TiB, as the public service
inline constexpr std::size_t kCopyChunk = 1024 * 1024;

// --- texts (Text.cpp) ---
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace);
std::string PercentEncode(const std::string& text);
bool ValidUtf8(const std::string& text);
std::vector<std::string> Split(std::string_view text, char separator);

// JSON text of a reply. Stored texts are checked as UTF-8 when they arrive, but a name
// echoed into an error message may not be: such bytes become U+FFFD instead of failing.
inline std::string JsonText(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

[[noreturn]] inline void BadRequest(const std::string& message, const std::string& reason = "invalid") {
  throw ApiError(400, reason, message);
}

bool IsStorageClass(const std::string& text);     // BucketRoutes.cpp
std::string StorageClassOf(const json& value);    // BucketRoutes.cpp; in capitals, whatever the case given, or the 400
void CheckObjectName(const std::string& name);    // ObjectRoutes.cpp; throws the 400
// A header value the service keeps (a content type): UTF-8 without control characters.
void CheckStoredHeader(const std::string& header, const std::string& value);  // ObjectRoutes.cpp

// Who made a request, from its access token.
struct Session {
  std::string email;
  bool readOnly = false;
};

// One rewrite that needs more than one call. No file stays open between calls: an
// abandoned rewrite costs only its temporary file until it expires or is pushed out.
struct Rewrite {
  std::mutex mutex;
  std::string sourceBucket, sourceName, destinationBucket, destinationName;
  detail::ObjectRow source;
  std::string outputFile;
  std::uint64_t copied = 0;
  json overrides;
  std::chrono::steady_clock::time_point touched;
};

// One resumable upload session: its object, the bytes so far in a temporary file and
// their digests, carried from chunk to chunk.
struct ResumableUpload {
  std::mutex mutex;  // one chunk at a time
  std::string email, file;
  detail::ObjectRow row;
  json metadata;
  Preconditions preconditions;
  detail::ContentDigest digest;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool done = false;
  json resource;
  std::chrono::steady_clock::time_point touched;
};

// How a reply leaves: whole, or cut short by a fault rule.
// Drop: the status line and headers, then the connection ends.
enum class Shape { Whole, Truncate, CloseMidBody, Drop };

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
    // The rule of the byte faults and cuts that act inside the route, if any.
    std::optional<FaultRule> inRoute;
    std::uint64_t requestBytes = 0;  // of the body so far, for FlipRequestByte and CutRequest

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

  ~Impl() { Stop(); }

  // --- server, replies, request entry, log and faults (HttpServer.cpp) ---
  explicit Impl(ServiceOptions o);
  static std::string ReadText(const fs::path& path);
  static void WriteText(const fs::path& path, const std::string& text, bool secret);
  detail::KeyAndCertificate EnsureAuthority(const std::string& name, const std::string& commonName,
                                            std::size_t slot);
  std::pair<fs::path, fs::path> EnsureServerCertificate(CertificateKind kind);
  void ClaimDataDirectory();
  void ReleaseDataDirectory();
  void Start();
  void Stop();
  void Wait(std::chrono::milliseconds duration);
  void Hold();  // until ReleaseHeld() or the stop
  void Drip(Call& c, const FaultRule& rule);
  void Flood(Call& c, const FaultRule& rule);
  std::string Origin() const;
  std::vector<std::string> Origins() const;
  static json ErrorBody(int status, const std::string& reason, const std::string& message);
  static void SendBytes(Call& c, int status, std::string body, const std::string& type);
  static void SendJson(Call& c, int status, const json& body);
  static void SendError(Call& c, int status, const std::string& reason, const std::string& message);
  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  std::optional<FaultRule> TakeFault(const std::string& method, const std::string& path);
  void Serve(Call& c);
  void Drain(Call& c);
  static bool HasBody(const httplib::Request& req);
  void AppendToRecord(Call& c, const char* data, std::size_t length);
  void ReadBody(Call& c, std::size_t limit);
  json ParseJsonBody(const Call& c, bool required);
  int PageSize(const Call& c) const;
  static std::string PageStart(const Call& c);

  // --- routing (Routing.cpp) ---
  [[noreturn]] static void NotFound(const std::string& message = "Not Found");
  [[noreturn]] static void MethodNotAllowed();
  void Route(Call& c);
  void StorageRoute(Call& c, const std::vector<std::string>& r);

  // --- logins (TokenEndpoint.cpp) ---
  void Token(Call& c);
  std::string ScopeName(const std::string& scope, bool anyOrigin) const;
  void Authenticate(Call& c);
  static void RequireWrite(const Call& c);

  // --- projects and buckets (BucketRoutes.cpp) ---
  // The registry's form ("id", "numericId", "friendlyName", "totalItems") at
  // /registry/v2/projects, or the other common one ("projectId", "projectNumber",
  // "name") at /v1/projects.
  enum class ProjectListing { Registry, Manager };
  void ListProjects(Call& c, ProjectListing form);
  detail::ProjectRow ProjectFor(const Call& c, const std::string& idOrNumber);
  std::string ProjectNumber(const std::string& id);
  detail::BucketRow BucketFor(const Call& c, const std::string& name);
  json AclEntry(const std::string& bucket, const json& entry);
  json BucketResource(const detail::BucketRow& b, bool full);
  static bool FullProjection(const Call& c);
  void ListBuckets(Call& c);
  void GetBucket(Call& c, const std::string& name);
  void InsertBucket(Call& c);
  void PatchBucket(Call& c, const std::string& name, bool replace);
  void DeleteBucket(Call& c, const std::string& name);
  void ListAcl(Call& c, const std::string& name);
  void GetAcl(Call& c, const std::string& name, const std::string& entity);
  void InsertAcl(Call& c, const std::string& name);
  void DeleteAcl(Call& c, const std::string& name, const std::string& entity);

  // --- objects (ObjectRoutes.cpp, UploadRoutes.cpp, RewriteRoute.cpp) ---
  std::int64_t NextGeneration();
  json ObjectResource(const detail::ObjectRow& o);
  detail::ObjectRow ObjectFor(const std::string& bucket, const std::string& name);
  void RemoveFile(const std::string& file);
  bool Versioned(const std::string& bucket);
  detail::ObjectRow Commit(const fs::path& temporary, detail::ObjectRow row, const Preconditions& preconditions);
  detail::ObjectRow ObjectForRead(const Call& c, const std::string& bucket, const std::string& name);
  void ListObjects(Call& c, const std::string& bucket);
  void GetObject(Call& c, const std::string& bucket, const std::string& name);
  void Download(Call& c, const std::string& bucket, const std::string& name);
  void PatchObject(Call& c, const std::string& bucket, const std::string& name, bool replace);
  static void ApplyObjectChanges(const json& body, detail::ObjectRow& row, bool replace);  // ObjectFields.cpp
  void DeleteObject(Call& c, const std::string& bucket, const std::string& name);
  void Upload(Call& c, const std::string& bucket);  // UploadRoutes.cpp
  bool ReceiveBody(Call& c, const std::function<void(const char*, std::size_t)>& consume, std::string& failure);
  detail::ObjectRow UploadRow(const Call& c, const std::string& bucket, const json& metadata,
                              const std::string& mediaType);
  void MultipartUpload(Call& c, const std::string& bucket);
  void StartResumable(Call& c, const std::string& bucket);
  void ResumableChunk(Call& c, const std::string& bucket);
  // Drops rewrites untouched past their lifetime, and the least recently touched ones
  // beyond the bound, with their temporary files; rewriteMutex held.
  void ExpireRewrites();
  void RewriteObject(Call& c, const std::string& sourceBucket, const std::string& sourceName,
                     const std::string& destinationBucket, const std::string& destinationName, bool copy);
  void ComposeObject(Call& c, const std::string& bucket, const std::string& name);  // ComposeRoute.cpp
  void StorageLayout(Call& c, const std::string& bucket);                           // BucketRoutes.cpp

  ServiceOptions options;
  fs::path objects;
  std::unique_ptr<detail::Catalog> catalog;
  std::unique_ptr<TlsServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<int> pageSize{1000};
  std::atomic<std::int64_t> tokenLifetime{3600};  // seconds
  std::atomic<std::uint64_t> rewriteBudget{0};
  std::atomic<std::int64_t> lastGeneration{0};

  mutable std::mutex logMutex;
  std::deque<std::pair<std::shared_ptr<RecordedRequest>, std::size_t>> log;  // with the bytes it may hold
  std::size_t logBytes = 0;
  std::mutex faultMutex;
  std::vector<FaultRule> faults;
  std::uint64_t faultsApplied = 0;  // guarded by faultMutex
  std::atomic<int> floodsRunning{0};
  std::unique_ptr<detail::AccessTokens> tokens;
  std::mutex sessionsMutex;
  std::map<std::string, std::shared_ptr<ResumableUpload>> uploadSessions;
  std::mutex rewriteMutex;
  std::map<std::string, std::shared_ptr<Rewrite>> rewrites;
  int folderLock = -1;  // the data directory's lock file while serving
  std::mutex bucketEditMutex;
  // Held where an object's row changes (a generation is allocated and its row filed in one
  // step) and a replaced or deleted generation's file is removed. Readers of an object's
  // bytes look its row up and open its file under it: they get the file open, or no row.
  std::mutex objectEditMutex;
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;
  bool released = false;  // ReleaseHeld() was called; with stopMutex
};

}  // namespace storage
