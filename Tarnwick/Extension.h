// The per-instance object of the extension: the login, the HTTP clients, the
// model of projects, buckets and objects, the selections, and the error and
// event queues that carry results from worker threads to the host's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../Marrowkit/Lib/Shared/HostRuntime.h"
#include "System/Text.h"
#include "Transport/BodyStreams.h"
#include "Transport/MediaDownloads.h"
#include "Transport/RequestPipeline.h"
#include "Transport/ServiceKey.h"

struct ListedProject;
struct TokenReply;

// A text result made by CopyText: owned by the host.
struct HostText {
  Marrowkit::HostWord word;
};

class Extension : public std::enable_shared_from_this<Extension> {
 public:
  using HostWord = Marrowkit::HostWord;
  using Lock = std::lock_guard<std::recursive_mutex>;

  // The model's records, each in its own header; lists, selections, queued
  // events and running continuations share them.
  struct Project;
  struct Bucket;
  struct Object;
  struct LifecycleRule;

  // The frame's side. Create may throw; Destroy never does. The instance may
  // outlive Destroy while requests in flight still hold it, but from Destroy
  // on it no longer reaches the host.
  static Extension* Create(Marrowkit::RunObject* runObject, const void* settingsRecord,
                           const void* creationRecord);
  static void Destroy(Extension* extension) noexcept;

  // Where the instance's own block (the instance and its shared counts) comes
  // from and goes back to: operator new and delete, unless a test build puts
  // routines of its own here before the first Create.
  struct InstanceBlocks {
    void* (*allocate)(std::size_t bytes);
    void (*release)(void* block);
  };
  static InstanceBlocks instanceBlocks;

  Extension(Marrowkit::RunObject* runObject, const void* settingsRecord);
  ~Extension();

  // Binds the catalogue's members to the definition's numbers: once when the
  // definition has been read (which reports declarations that disagree with
  // their members) and again by every constructor.
  static void BindCatalogue();

  Marrowkit::HostRuntime& Host() { return host_; }
  std::int32_t HandleQueues();
  std::int32_t PauseOrContinue() { return 0; }
  void UnlinkedAction(int number, Marrowkit::RunObject* runObject, HostWord first, HostWord second);
  bool UnlinkedCondition(int number, Marrowkit::RunObject* runObject, HostWord first,
                         HostWord second);
  HostWord UnlinkedExpression(int number, Marrowkit::RunObject* runObject, HostWord word);

  // Triggers the condition on the host's thread. The host may destroy the
  // instance from inside the events it runs: false then, and the caller
  // returns at once without touching the instance again.
  bool Trigger(std::uint16_t conditionId);

  // Error and event queues; any thread.
  void ReportError(std::u16string_view message, std::u16string_view actionText);
  void QueueEvent(std::uint16_t conditionId, std::shared_ptr<Project> project,
                  std::shared_ptr<Bucket> bucket, std::shared_ptr<Object> object);

  // Guards: true when the condition holds; otherwise, with report set, the
  // guard's message is queued under the given description.
  bool CheckLoggedIn(std::u16string_view actionText, bool report);
  bool CheckProjectSelected(std::u16string_view actionText, bool report);
  bool CheckBucketListLoaded(std::u16string_view actionText, bool report);
  bool CheckBucketSelected(std::u16string_view actionText, bool report);
  bool CheckBucketFullInfo(std::u16string_view actionText, bool report);
  bool CheckObjectSelected(std::u16string_view actionText, bool report);
  // The service's naming rules for a bucket name the game typed; a broken
  // rule is reported under "Check bucket name".
  bool CheckBucketName(std::u16string name);

  // Actions.
  void Account_UserLogin(const char16_t* userName, const char16_t* password);
  void Account_ServiceLogin(const char16_t* keyFilePath, const char16_t* email,
                            const char16_t* permission);
  void Projects_Refresh();
  void Projects_LoopByName(const char16_t* prefix);
  void Projects_LoopByID(const char16_t* prefix);
  void Project_SelectByName(const char16_t* name);
  void Project_SelectByID(const char16_t* id);
  void Project_SelectByNumber(const char16_t* number);
  void Buckets_Refresh();
  void Bucket_Create(const char16_t* name, const char16_t* location, const char16_t* storageClass);
  void Bucket_CreateOld(const char16_t*, const char16_t*);
  void Bucket_DeleteCurrent();
  void Buckets_LoopByName(const char16_t* prefix);
  void Bucket_SelectByName(const char16_t* name);
  void Bucket_SelectByID(const char16_t* id);
  void LifecycleRule_Add(std::int32_t age, const char16_t* createdBefore,
                         std::int32_t numNewerVersions, std::int32_t isLive,
                         const char16_t* matchesStorageClass, const char16_t* action);
  void LifecycleRule_Delete(std::int32_t index);
  void LifecycleRules_Loop();
  void LifecycleRule_AddOld(std::int32_t, const char16_t*, std::int32_t);
  void LifecycleRule_SetIsLive(std::int32_t, std::int32_t);
  void Bucket_EnableNotificationChannel(std::int32_t, std::int32_t);
  void Bucket_SetLoggingDestination(const char16_t* bucketName, const char16_t* prefix);
  void Bucket_SetLoggingServiceAccess(std::int32_t enabled);
  void Objects_Refresh();
  void Objects_RefreshByPrefix(const char16_t* prefix, const char16_t* delimiter);
  void Folders_Loop();
  void Upload_SetMetadata(const char16_t* key, const char16_t* value);
  void Object_CancelTransfer();
  void Transfers_CancelLatest();
  void Object_SelectByName(const char16_t* name);
  void Objects_LoopByName(const char16_t* prefix);
  void Object_CreateFromText(const char16_t* name, const char16_t* content);
  void Object_CreateFromFile(const char16_t* name, const char16_t* filePath,
                             const char16_t* contentType);
  void Object_CreateFromMemory(const char16_t* name, std::int32_t address, std::int32_t length,
                               const char16_t* contentType);
  void Object_DownloadToFile(const char16_t* filePath);
  void Object_DeleteCurrent();
  void Object_SetMetadata(const char16_t* key, const char16_t* value);
  void Object_RewriteCurrentWithAnother(const char16_t* bucketName, const char16_t* objectName);
  void Object_RewriteAnotherWithCurrent(const char16_t* bucketName, const char16_t* objectName);

  // Conditions.
  bool AlwaysTrue() { return true; }
  bool Project_Exists(const char16_t* name);
  bool Bucket_Exists(const char16_t* name);
  bool Bucket_HasLoggingServiceAccess();
  bool Object_Exists(const char16_t* name);
  bool Object_TransferUnderWay();
  bool Transfers_AnyUnderWay();

  // Expressions.
  HostText Error_Text();
  HostText Error_ActionText();
  HostText Account_Email();
  std::int32_t Projects_Count();
  HostText Project_Name();
  HostText Project_ID();
  HostText Project_Number();
  std::int32_t Project_BucketCount();
  HostText Bucket_Name();
  HostText Bucket_ID();
  HostText Bucket_OwnerName();
  HostText Bucket_OwnerID();
  HostText Bucket_URI();
  std::int32_t Bucket_ObjectCount();
  std::int32_t Bucket_LifecycleRuleCount();
  HostText Bucket_LoggingBucket();
  HostText LifecycleRule_CreatedBefore();
  std::int32_t LifecycleRule_Age();
  std::int32_t LifecycleRule_NumNewerVersions();
  std::int32_t LifecycleRule_IsLive();
  std::int32_t LifecycleRule_Index();
  HostText LifecycleRule_MatchesStorageClass();
  HostText LifecycleRule_Action();
  std::int32_t Uploads_PendingCount();
  HostText Object_Name();
  std::int32_t Object_Size();
  HostText Object_ContentType();
  HostText Object_ContentAsText();
  HostText Object_TimeCreated();
  HostText Object_TimeUpdated();
  HostText Object_Metadata(const char16_t* key);
  HostText Object_DownloadedToPath();
  HostText Object_UploadedFromPath();
  HostText Object_Generation();
  HostText Object_Metageneration();
  HostText Object_MD5();
  HostText Object_CRC32C();
  std::int32_t Bucket_FolderCount();
  HostText Bucket_FolderName(std::int32_t index);
  HostText Folder_Name();
  std::int32_t Object_TransferBytesDone();
  std::int32_t Object_TransferBytesTotal();
  std::int32_t Transfers_LatestBytesDone();
  std::int32_t Transfers_LatestBytesTotal();

  // The media type for a file name's extension; empty when none is known.
  std::u16string GuessContentType(std::u16string_view path);
  // Downloads the bucket's whole object list, page by page, waiting on the
  // calling thread; false when a page failed.
  bool RefreshObjectList(const std::shared_ptr<Bucket>& bucket);
  // The same for the names that begin with the prefix only; with a delimiter
  // the names that hold it after the prefix become the bucket's folders.
  bool RefreshObjectList(const std::shared_ptr<Bucket>& bucket, std::u16string_view prefix,
                         std::u16string_view delimiter);

 private:
  friend struct TestSeams;

  struct PendingError {
    std::u16string message;
    std::u16string actionText;
  };
  struct PendingEvent {
    std::uint16_t conditionId;
    std::shared_ptr<Project> project;
    std::shared_ptr<Bucket> bucket;
    std::shared_ptr<Object> object;
  };
  struct Selection {
    std::shared_ptr<Project> project;
    std::shared_ptr<Bucket> bucket;
    std::shared_ptr<Object> object;
  };
  // What an action needs before it runs, one guard each; the guards run in
  // this order, whichever are asked for.
  enum Needs : unsigned {
    kNeedsLogin = 1u << 0,
    kNeedsProject = 1u << 1,
    kNeedsBucketList = 1u << 2,
    kNeedsBucket = 1u << 3,
    kNeedsObjectList = 1u << 4,
    kNeedsObject = 1u << 5,
  };
  // The selection an action works on, read with the guards it needs in one
  // hold of dataLock_; empty when a guard failed, whose message is then
  // queued under actionText when report is set.
  std::optional<Selection> CheckedSelection(unsigned needs, std::u16string_view actionText,
                                            bool report);

  using ReplyHandler = std::function<void(const JsonValue&)>;
  // Report: a reply's "error" member becomes the error event; Continuation:
  // the handler reads it itself (the login reply).
  enum class ErrorMember { Report, Continuation };

  std::shared_ptr<Bucket> SelectedBucket();

  // The reply chain shared by every request; the task ends when the chain
  // has. The reply is read into memory up to `limit`, by default one resource.
  pplx::task<void> SendRequest(std::shared_ptr<HttpClient> client, web::http::http_request request,
                               std::u16string actionText, ReplyHandler onReply,
                               ReplyLimit limit = kRecordReplyLimit,
                               ErrorMember errorMember = ErrorMember::Report);
  // The same chain for a reply already on its way (a transfer of its own steps).
  pplx::task<void> ChainReply(pplx::task<HttpReply> reply, std::u16string actionText, ReplyHandler onReply,
                              ErrorMember errorMember = ErrorMember::Report);
  void ReportServiceError(const JsonValue& error, std::u16string_view actionText);
  void ReportServiceError(const ServiceError& error, std::u16string_view actionText);
  void ReportFailure(std::exception_ptr failure, std::u16string_view actionText);
  // The text ReportFailure reports for a failure.
  std::u16string FailureText(std::exception_ptr failure);
  // One error event for a resource of a list page that cannot be read, naming
  // it (`kind` "bucket" or "object") by its name, or by its place on the page.
  void ReportUnreadableResource(const char16_t* kind, const JsonValue& resource, std::size_t index,
                                std::exception_ptr failure, std::u16string_view actionText);
  // A limit as error texts name it: "65536 bytes (64 KiB)", with the setting
  // that raises it.
  static std::string LimitText(const ReplyLimit& limit);
  static void Wait(pplx::task<void> chain);

  // The key file in either form; none once the reason has been reported.
  std::optional<ServiceKey> LoadServiceKey(const std::string& keyFilePath);
  std::optional<ServiceKey> ReadJsonKey(const std::string& bytes);
  // Signs and sends a new login token for the grant of the login in force.
  pplx::task<std::optional<RequestPipeline::GrantedToken>> RenewLogin(const LoginGrant& grant);
  HostText ReturnText(std::u16string_view text) { return HostText{host_.CopyText(text)}; }
  bool DeliverEvent(PendingEvent event);  // false: destroyed by its events
  void RestoreSelection(const Selection& remembered, const PendingEvent& event);
  template <typename Field>
  void LoopProjects(const char16_t* prefix, Field field);
  std::shared_ptr<Project> FindProject(std::u16string_view text,
                                       std::u16string Project::*field, bool ignoreCase);
  // Replaces the project list with the listed projects, or reports a count
  // that does not match them and empties it.
  void PublishProjects(const std::vector<ListedProject>& entries, bool countMatches);
  bool IsOnlyWhitespace(std::u16string_view text) const;
  struct ProjectSelectionTexts {
    const char16_t* actionText;
    const char16_t* notLoggedIn;  // reported after the guard's text, or null
    const char16_t* blank;
    const char16_t* onlyWhitespace;
    const char16_t* notFound;     // followed by the quoted text and "."
  };
  void SelectProjectByText(std::u16string_view wanted, std::u16string Project::*field,
                           const ProjectSelectionTexts& texts);
  HostText ProjectText(std::u16string_view actionText, std::u16string Project::*field);
  // Objects.
  enum class ObjectGuards { Plain, WithProject, WithFullInfo };
  std::shared_ptr<Object> FindObject(const std::shared_ptr<Bucket>& bucket, std::u16string_view name);
  std::shared_ptr<Object> ObjectForExpression(std::u16string_view actionText, ObjectGuards guards);
  HostText ObjectText(std::u16string_view actionText, ObjectGuards guards,
                      std::u16string Object::*field);
  using MetadataPairs = std::vector<std::pair<std::u16string, std::u16string>>;
  struct Transfer;
  // The metadata set for the next upload, taken (and so cleared) by it: a
  // JSON object, or null when none was set.
  JsonValue TakeUploadMetadata();
  // A multipart upload of bytes in memory, its MD5 and metadata in the
  // resource; its body reports to the transfer's progress record.
  web::http::http_request MultipartRequest(const std::shared_ptr<Bucket>& bucket, std::u16string_view name,
                                           const void* content, std::size_t size, const std::string& type,
                                           const Transfer& transfer, std::string& md5);
  // Transfers under way, by bucket and object name. A started one is listed
  // until it ends or is cancelled, and stays the latest until another starts.
  std::shared_ptr<Transfer> StartTransfer(std::u16string bucketName, std::u16string objectName,
                                          std::u16string filePath, std::uint64_t total);
  void EndTransfer(const std::shared_ptr<Transfer>& transfer);
  // The newest one under way for the selected object, or null.
  std::shared_ptr<Transfer> SelectedTransfer();
  void Cancel(const std::shared_ptr<Transfer>& transfer);
  void DeleteCancelledUpload(const std::u16string& encodedBucket, const Object& object);
  // An upload request on the upload client: its reply, or the failure to send it.
  pplx::task<HttpReply> Send(web::http::http_request request);
  // Sends an upload; the new record is filed in the bucket and announced, and
  // pendingUploads_ falls again however the upload ends.
  void SendUpload(pplx::task<HttpReply> reply, std::u16string actionText,
                  std::shared_ptr<Project> project, std::shared_ptr<Bucket> bucket,
                  std::u16string filePath, std::shared_ptr<bodystream::FileSource> file,
                  std::string md5, std::shared_ptr<Transfer> transfer);
  // What a download of the object fetches: its generation and digest.
  media::Source MediaSource(const std::shared_ptr<Bucket>& bucket, const std::shared_ptr<Object>& object);
  struct RewriteJob;
  void StartRewrite(bool currentIsDestination, std::u16string_view bucketName,
                    std::u16string_view objectName);
  void SendRewriteCall(std::shared_ptr<RewriteJob> job, web::http::http_request request);
  void FileRewritten(const RewriteJob& job, std::shared_ptr<Object> result);
  bodystream::StopFlag TransferStop() const { return stopTransfers_; }
  void OnTokenReply(const JsonValue& reply, const LoginGrant& grant);
  // Reports a refused token request; false when the reply is no grant.
  bool TokenGranted(const TokenReply& read, std::u16string_view actionText);

  // Buckets. The paged refresh works on any project record, listed or not yet.
  enum class PageResult { Failed, Complete, MorePages };
  bool RefreshBucketList(const std::shared_ptr<Project>& project);
  PageResult OnBucketListPage(const JsonValue& reply, const std::shared_ptr<Project>& project,
                              std::vector<std::shared_ptr<Bucket>>& page,
                              std::u16string& nextPageToken, const std::u16string& actionText);
  void OnBucketReply(const JsonValue& reply, const std::shared_ptr<Project>& project);
  // Bucket creation and deletion.
  struct BucketDeletion;
  void OnBucketCreated(const JsonValue& reply, const std::shared_ptr<Project>& project);
  void SendNextObjectDeletion(const std::shared_ptr<BucketDeletion>& run);
  void OnObjectDeleted(const std::shared_ptr<BucketDeletion>& run);
  void SendBucketDeletion(const std::shared_ptr<BucketDeletion>& run);
  void OnBucketDeleted(const BucketDeletion& run);
  // A new record read from a resource, or null once the reason it cannot be
  // read has been reported (missing members throw on to the reply chain). An
  // analytics group with another role than WRITER is reported, and the record
  // read all the same.
  std::shared_ptr<Bucket> ReadBucketReporting(const JsonValue& resource,
                                              const std::shared_ptr<Project>& project,
                                              std::u16string_view actionText);
  std::u16string AnalyticsGroupEmail() const { return Utf16(pipeline_.Config().analyticsGroupEmail); }
  // The selected bucket's field, or an empty text when a guard fails.
  HostText BucketText(std::u16string Bucket::*field, bool needsProject);

  // Lifecycle rules and logging.
  bool HasFullControl();
  void SendLifecycle(const std::shared_ptr<Project>& project, const std::shared_ptr<Bucket>& bucket,
                     const std::vector<std::shared_ptr<LifecycleRule>>& rules,
                     const std::u16string& actionText, bool added);
  void OnRuleAdded(const JsonValue& reply, const std::shared_ptr<Project>& project,
                   const std::shared_ptr<Bucket>& bucket);
  void OnRuleDeleted(const JsonValue& reply, const std::shared_ptr<Project>& project,
                     const std::shared_ptr<Bucket>& bucket);
  void ReselectChangedBucket(const std::shared_ptr<Project>& project,
                             const std::shared_ptr<Bucket>& record);
  void OnLoggingReply(const JsonValue& reply, const std::shared_ptr<Project>& project,
                      const std::shared_ptr<Bucket>& bucket, const std::u16string& logBucket,
                      const std::u16string& logObjectPrefix);
  void OnLoggingAccessReply(const std::shared_ptr<Bucket>& bucket, bool granted);

  Marrowkit::HostRuntime host_;

  // The model, guarded by dataLock_.
  std::vector<std::shared_ptr<Project>> projects_;
  std::shared_ptr<Project> selectedProject_;
  std::shared_ptr<Bucket> selectedBucket_;
  std::shared_ptr<Object> selectedObject_;
  std::shared_ptr<LifecycleRule> currentRule_;
  std::int32_t currentRuleIndex_ = -1;
  std::u16string currentFolder_;  // of the running folder loop
  std::vector<std::shared_ptr<Transfer>> transfers_;
  std::shared_ptr<Transfer> latestTransfer_;

  RequestPipeline pipeline_;

  std::recursive_mutex dataLock_;
  std::deque<PendingEvent> pendingEvents_;
  std::deque<PendingError> pendingErrors_;
  std::recursive_mutex eventLock_;
  // The error whose OnError events are running; E0 and E1 read it. Host thread only.
  std::optional<PendingError> deliveringError_;

  const std::u16string whitespaceChars_;
  std::u16string serviceAccountEmail_;
  std::u16string userAccountEmail_;
  std::u16string loginScope_;
  std::atomic<std::int32_t> pendingUploads_{0};
  // The metadata the next upload that is sent carries, and clears. Host thread only.
  MetadataPairs nextUploadMetadata_;
  // Raised by Destroy: body streams and waiting continuations stop at once.
  std::shared_ptr<std::atomic<bool>> stopTransfers_ = std::make_shared<std::atomic<bool>>(false);
  bool fullInfoOnEveryProject_ = false;
  bool fullInfoOnEveryBucket_ = false;

  // Holds the instance alive from Create to Destroy.
  std::shared_ptr<Extension> frameReference_;
};
