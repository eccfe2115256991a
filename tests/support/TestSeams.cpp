// Test-only entry points, built into the test variant of the library and
// never into the shipped one: they let a test reach the queues from a worker
// thread, as request continuations do.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "../../Tarnwick/Records/Bucket.h"
#include "../../Tarnwick/System/Clock.h"
#include "../../Tarnwick/Extension.h"
#include "../../Tarnwick/Records/Object.h"
#include "../../Tarnwick/Records/Project.h"

// The instance gets pages of its own, which are made unreadable when it is
// freed and never handed out again: code that touches an instance after the
// host destroyed it (from inside an event, say) fails at once instead of
// reading what the instance left behind.
namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);  // holds the block's size

std::size_t PageRounded(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (kHeader + bytes + page - 1) / page * page;
}

void* AllocateGuarded(std::size_t bytes) {
  void* pages = ::mmap(nullptr, PageRounded(bytes), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  *static_cast<std::size_t*>(pages) = bytes;
  return static_cast<char*>(pages) + kHeader;
}

void ReleaseGuarded(void* block) {
  if (block == nullptr) return;
  void* pages = static_cast<char*>(block) - kHeader;
  ::mprotect(pages, PageRounded(*static_cast<std::size_t*>(pages)), PROT_NONE);
}

[[maybe_unused]] const bool guardedInstances = [] {
  Extension::instanceBlocks = Extension::InstanceBlocks{&AllocateGuarded, &ReleaseGuarded};
  return true;
}();

}  // namespace

namespace {
std::u16string Digits(int value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}
}  // namespace

struct TestSeams {
  static void HoldEventLock(Extension& extension, int milliseconds) {
    auto held = std::make_shared<std::promise<void>>();
    std::future<void> ready = held->get_future();
    std::thread([held, milliseconds, self = extension.shared_from_this()] {
      std::lock_guard<std::recursive_mutex> hold(self->eventLock_);
      held->set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }).detach();
    ready.wait();
  }

  // Stores the current token again and rebuilds the clients on a worker
  // thread, as a login continuation does, for as long as hostWork runs on
  // the calling thread.
  static void ChurnClientsWhile(Extension& extension, void (*hostWork)(void*), void* context) {
    std::atomic<bool> done{false};
    std::thread churn([&] {
      RequestPipeline& pipeline = extension.pipeline_;
      while (!done.load()) {
        pipeline.StoreAccessToken(pipeline.AccessToken());
        pipeline.RebuildClients();
      }
    });
    hostWork(context);
    done.store(true);
    churn.join();
  }

  // Clears the selected bucket and object and puts them back, again and
  // again on a worker thread, as replies of deletions and logins clear them,
  // for as long as hostWork runs on the calling thread.
  static void ChurnSelectionWhile(Extension& extension, void (*hostWork)(void*), void* context) {
    std::shared_ptr<Extension::Bucket> bucket;
    std::shared_ptr<Extension::Object> object;
    {
      Extension::Lock hold(extension.dataLock_);
      bucket = extension.selectedBucket_;
      object = extension.selectedObject_;
    }
    std::atomic<bool> done{false};
    std::thread churn([&] {
      for (bool cleared = false; !done.load(); cleared = !cleared) {
        Extension::Lock hold(extension.dataLock_);
        extension.selectedBucket_ = cleared ? bucket : nullptr;
        extension.selectedObject_ = cleared ? object : nullptr;
      }
    });
    hostWork(context);
    done.store(true);
    churn.join();
  }

#ifdef TARNWICK_RACE_PROBE
  // Writes one model field on a new thread while this one reads it, with no
  // lock between: the thread-sanitizer run must report each.
  static void RaceOnField(Extension& extension, int field) {
    std::thread writer([&extension, field] {
      if (field == 0) extension.serviceAccountEmail_ = u"a text too long to be kept inline";
      if (field == 1) extension.projects_.push_back(std::make_shared<Extension::Project>());
      if (field == 2) extension.selectedProject_ = std::make_shared<Extension::Project>();
    });
    std::size_t seen = 0;
    if (field == 0) seen = std::u16string(extension.serviceAccountEmail_).size();
    if (field == 1) seen = extension.projects_.size();
    if (field == 2) seen = std::shared_ptr<Extension::Project>(extension.selectedProject_) ? 1 : 0;
    writer.join();
    // Kept, so that the optimizer cannot drop the reads.
    static volatile std::size_t sink;
    sink = seen;
  }

  // The length of one list of the model, read with no lock as a read that
  // left the lock would: 0 the selected project's buckets, 1 the selected
  // bucket's lifecycle rules, 2 its objects, 3 the selected object's metadata.
  static std::size_t ListLengthOffTheLock(Extension& extension, int list) {
    const Extension::Project* project = extension.selectedProject_.get();
    const Extension::Bucket* bucket = extension.selectedBucket_.get();
    const Extension::Object* object = extension.selectedObject_.get();
    if (list == 0) return project != nullptr ? project->buckets.size() : 0;
    if (list == 1) return bucket != nullptr ? bucket->lifecycleRules.size() : 0;
    if (list == 2) return bucket != nullptr ? bucket->objects.size() : 0;
    return object != nullptr ? object->metadata.size() : 0;
  }
#endif

  static void ListProjects(Extension& extension, int count, const char16_t* lastName) {
    std::vector<std::shared_ptr<Extension::Project>> listed;
    for (int i = 1; i <= count; ++i) {
      auto project = std::make_shared<Extension::Project>();
      const std::u16string number = Digits(i);
      project->friendlyName = i == count ? std::u16string(lastName) : u"Project " + number;
      project->id = u"project-" + number;
      project->numericId = number;
      listed.push_back(std::move(project));
    }
    Extension::Lock hold(extension.dataLock_);
    extension.serviceAccountEmail_ = u"bench@tarnwick-test.example";
    extension.projects_ = std::move(listed);
  }

  static int FullInfoFlags(const Extension& extension) {
    return (extension.fullInfoOnEveryProject_ ? 1 : 0) | (extension.fullInfoOnEveryBucket_ ? 2 : 0);
  }

  static void QueueSelection(Extension& extension, std::uint16_t conditionId) {
    std::shared_ptr<Extension::Project> project;
    std::shared_ptr<Extension::Bucket> bucket;
    std::shared_ptr<Extension::Object> object;
    {
      Extension::Lock hold(extension.dataLock_);
      project = extension.selectedProject_;
      bucket = extension.selectedBucket_;
      object = extension.selectedObject_;
    }
    std::thread([&] { extension.QueueEvent(conditionId, project, bucket, object); }).join();
  }
};

extern "C" {

// Queues an error from a worker thread and returns once it is queued.
__attribute__((visibility("default"))) void TarnwickTestReportFromWorker(
    Marrowkit::RunObject* runObject, const char16_t* message, const char16_t* actionText) {
  Extension& extension = *runObject->extension;
  std::thread([&] { extension.ReportError(message, actionText); }).join();
}

// Queues an event carrying the current selection from a worker thread.
__attribute__((visibility("default"))) void TarnwickTestQueueEventFromWorker(
    Marrowkit::RunObject* runObject, int conditionId) {
  TestSeams::QueueSelection(*runObject->extension, static_cast<std::uint16_t>(conditionId));
}

// Queues count events without records from one worker thread.
__attribute__((visibility("default"))) void TarnwickTestQueueEvents(
    Marrowkit::RunObject* runObject, int conditionId, int count) {
  Extension& extension = *runObject->extension;
  std::thread([&] {
    for (int i = 0; i < count; ++i)
      extension.QueueEvent(static_cast<std::uint16_t>(conditionId), nullptr, nullptr, nullptr);
  }).join();
}

// Holds the event lock on a worker thread for the given time; returns once held.
__attribute__((visibility("default"))) void TarnwickTestHoldEventLock(
    Marrowkit::RunObject* runObject, int milliseconds) {
  TestSeams::HoldEventLock(*runObject->extension, milliseconds);
}

__attribute__((visibility("default"))) void TarnwickTestChurnClientsWhile(
    Marrowkit::RunObject* runObject, void (*hostWork)(void*), void* context) {
  TestSeams::ChurnClientsWhile(*runObject->extension, hostWork, context);
}

__attribute__((visibility("default"))) void TarnwickTestChurnSelectionWhile(
    Marrowkit::RunObject* runObject, void (*hostWork)(void*), void* context) {
  TestSeams::ChurnSelectionWhile(*runObject->extension, hostWork, context);
}

#ifdef TARNWICK_RACE_PROBE
// A deliberate race on a model field: 0 a text, 1 a list, 2 a shared record.
__attribute__((visibility("default"))) void TarnwickTestRaceOnField(
    Marrowkit::RunObject* runObject, int field) {
  TestSeams::RaceOnField(*runObject->extension, field);
}

// A read of a list of the model off the lock (numbers as ListLengthOffTheLock).
__attribute__((visibility("default"))) int TarnwickTestListLengthOffTheLock(
    Marrowkit::RunObject* runObject, int list) {
  return static_cast<int>(TestSeams::ListLengthOffTheLock(*runObject->extension, list));
}
#endif

// A login and a list of count projects, the last one named lastName, without
// a service.
__attribute__((visibility("default"))) void TarnwickTestListProjects(
    Marrowkit::RunObject* runObject, int count, const char16_t* lastName) {
  TestSeams::ListProjects(*runObject->extension, count, lastName);
}

// The two checkbox properties as read at construction: bit 0 "Get full info on
// every project", bit 1 "Get full info on every bucket".
__attribute__((visibility("default"))) int TarnwickTestFullInfoFlags(
    Marrowkit::RunObject* runObject) {
  return TestSeams::FullInfoFlags(*runObject->extension);
}

namespace {

std::atomic<std::int64_t> fixedClock{0};

std::int64_t FixedClock() { return fixedClock.load(); }

// Copies a result into the caller's buffer; answers its full length.
std::size_t Answer(const std::string& result, char* out, std::size_t capacity) {
  std::memcpy(out, result.data(), std::min(result.size(), capacity));
  return result.size();
}

}  // namespace

// The login's clock reads the given seconds from now on; 0 restores the system clock.
__attribute__((visibility("default"))) void TarnwickTestSetClock(std::int64_t seconds) {
  fixedClock.store(seconds);
  ReplaceClock(seconds != 0 ? &FixedClock : nullptr);
}

// The encoders, called on raw bytes: each answers the length of its result.
__attribute__((visibility("default"))) std::size_t TarnwickTestPercentEncode(
    const char* bytes, std::size_t length, char* out, std::size_t capacity) {
  return Answer(PercentEncode(std::string_view(bytes, length)), out, capacity);
}

__attribute__((visibility("default"))) std::size_t TarnwickTestBase64UrlEncode(
    const char* bytes, std::size_t length, char* out, std::size_t capacity) {
  return Answer(Base64UrlEncode(std::string_view(bytes, length)), out, capacity);
}

// UrlEncodeText on UTF-16 units; answers the number of units of the result.
__attribute__((visibility("default"))) std::size_t TarnwickTestUrlEncodeText(
    const char16_t* text, std::size_t length, char16_t* out, std::size_t capacity) {
  const std::u16string result = UrlEncodeText(std::u16string_view(text, length));
  std::memcpy(out, result.data(), std::min(result.size(), capacity) * sizeof(char16_t));
  return result.size();
}

}  // extern "C"
