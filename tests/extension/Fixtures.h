// Fixtures shared by the extension's tests: the library as the host loads it,
// instances with an error recorder, and a local storage service per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HostSimulator.h"
#include "LocalStorageService.h"

namespace ace {
// Numbers of the ACEs these tests call.
enum Action {
  Account_UserLogin = 0, Projects_Refresh = 1, Projects_LoopByName = 2, Projects_LoopByID = 3,
  Project_SelectByName = 4, Project_SelectByID = 5, Project_SelectByNumber = 6,
  Buckets_LoopByName = 7, Bucket_SelectByName = 9, Bucket_SelectByID = 10,
  Objects_LoopByName = 11,
  Bucket_EnableNotificationChannel = 13, LifecycleRules_Loop = 14, LifecycleRule_AddOld = 15,
  LifecycleRule_SetIsLive = 16, LifecycleRule_Delete = 17, Object_SelectByName = 18,
  Object_CreateFromText = 19, Object_CreateFromFile = 20, Object_CreateFromMemory = 21,
  Object_DownloadToFile = 22, Object_SetMetadata = 23, Object_DeleteCurrent = 24,
  Account_ServiceLogin = 25, Buckets_Refresh = 26, Objects_Refresh = 27,
  Object_RewriteCurrentWithAnother = 28, Object_RewriteAnotherWithCurrent = 29,
  Bucket_SetLoggingDestination = 31, Bucket_SetLoggingServiceAccess = 32,
  LifecycleRule_Add = 33, Objects_RefreshByPrefix = 34, Folders_Loop = 35, Upload_SetMetadata = 36,
  Object_CancelTransfer = 37, Transfers_CancelLatest = 38,
};
enum Condition { OnError = 0, OnObjectDownloaded = 1, OnObjectUploaded = 2, OnProjectLoop = 3,
                 OnBucketLoop = 4, OnLifecycleRuleLoop = 5, OnObjectLoop = 6, Project_Exists = 7,
                 Bucket_Exists = 8, Object_Exists = 9, OnObjectRewritten = 13,
                 Bucket_HasLoggingServiceAccess = 14, OnBucketSelected = 16, OnObjectSelected = 17,
                 OnFolderLoop = 18, Object_TransferUnderWay = 19, Transfers_AnyUnderWay = 20 };
enum Expression {
  Error_Text = 0, Error_ActionText = 1, Account_Email = 2, Projects_Count = 3, Project_Name = 4,
  Project_ID = 5, Project_Number = 6, Project_BucketCount = 7, Bucket_Name = 8, Bucket_ID = 9,
  Bucket_OwnerName = 10, Bucket_OwnerID = 11, Bucket_URI = 12, Bucket_ObjectCount = 13,
  Bucket_LifecycleRuleCount = 14, Object_Name = 15, Object_Size = 16, Object_ContentType = 17,
  Object_ContentAsText = 18, Object_TimeCreated = 19, Object_TimeUpdated = 20,
  Object_Metadata = 21, LifecycleRule_CreatedBefore = 22, LifecycleRule_Age = 23,
  LifecycleRule_NumNewerVersions = 24, LifecycleRule_IsLive = 25, Object_DownloadedToPath = 26,
  Object_UploadedFromPath = 27, Uploads_PendingCount = 28,
  Bucket_LoggingBucket = 29, Bucket_LoggingBucketAgain = 30, LifecycleRule_Index = 31,
  LifecycleRule_MatchesStorageClass = 32, LifecycleRule_Action = 33, Object_Generation = 34,
  Object_Metageneration = 35, Object_MD5 = 36, Object_CRC32C = 37, Bucket_FolderCount = 38,
  Bucket_FolderName = 39, Folder_Name = 40, Object_TransferBytesDone = 41,
  Object_TransferBytesTotal = 42, Transfers_LatestBytesDone = 43, Transfers_LatestBytesTotal = 44,
};
}  // namespace ace

struct ReportedError {
  std::u16string message;
  std::u16string actionText;
  bool operator==(const ReportedError& other) const {
    return message == other.message && actionText == other.actionText;
  }
};
void PrintTo(const ReportedError& error, std::ostream* out);

using namespace std::chrono_literals;
using hostsim::Narrow;
using hostsim::Widen;

// An instance that records every OnError it receives with E0 and E1 as read
// inside the event.
class TestInstance {
 public:
  TestInstance(hostsim::Library& library, std::uint8_t checkboxBits = 0);
  // Checks that the library only ever called RequestHandle off the host's thread.
  ~TestInstance();
  hostsim::Instance& operator*() { return *instance_; }
  hostsim::Instance* operator->() { return instance_.get(); }

  // Runs frames until nothing is left queued.
  void Drain();
  // Drains, then answers the errors delivered so far and forgets them.
  std::vector<ReportedError> TakeErrors();
  std::vector<std::u16string> TakeErrorMessages();
  // Runs frames until done() holds (false after the time-out): for replies
  // that change the model without raising an event.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
  // Waits until at least `count` errors have been delivered, then as TakeErrors.
  std::vector<ReportedError> WaitForErrors(std::size_t count);

 private:
  std::unique_ptr<hostsim::Instance> instance_;
  std::vector<ReportedError> errors_;
};

class ExtensionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static hostsim::Library& Library() { return *library_; }
  // Seams of the test build of the library.
  void ReportFromWorker(hostsim::Instance& instance, const std::u16string& message,
                        const std::u16string& actionText);
  void QueueEventFromWorker(hostsim::Instance& instance, int condition);
  void HoldEventLock(hostsim::Instance& instance, int milliseconds);
  int FullInfoFlags(hostsim::Instance& instance);
  // Runs work on this thread while a worker clears the selected bucket and
  // object and puts them back, again and again, as replies of deletions do.
  void WhileSelectionChurns(hostsim::Instance& instance, const std::function<void()>& work);

 private:
  static hostsim::Library* library_;
};

// A local storage service with three projects and one service account.
class ServiceTest : public ExtensionTest {
 protected:
  static constexpr char kEmail[] = "runner@tarnwick-test.example";

  void SetUp() override;
  void TearDown() override;
  void StartService(storage::CertificateKind certificate = storage::CertificateKind::Trusted,
                    std::chrono::seconds keepAlive = std::chrono::seconds(5));
  // Points new instances at the service (settings are read at construction).
  void UseService();
  void LogIn(TestInstance& instance, const std::u16string& permission = u"full-control");
  void LogInAndRefresh(TestInstance& instance);
  // Adds the buckets to the project Production, logs in, selects that project
  // and loads its bucket list.
  void LogInWithBuckets(TestInstance& instance, const std::vector<std::string>& names,
                        const std::u16string& permission = u"full-control");
  std::vector<storage::RecordedRequest> RequestsTo(const std::string& pathPrefix) const;
  // A request of the test's own to the service, as the test account with full
  // control (a JSON body when given): for what the extension cannot make, such
  // as rules set elsewhere. Fails the test unless the service answers 200.
  std::string CallService(const std::string& method, const std::string& target,
                          const std::string& body = "");

  std::filesystem::path directory_;
  std::filesystem::path keyFile_;
  std::unique_ptr<storage::LocalStorageService> service_;
};
