// Test-only entry points, built into the test variant of the library and
// never into the shipped one: they let a test reach the queues from a worker
// thread, as request continuations do.
#include <chrono>
#include <future>
#include <thread>

#include "Extension.h"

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

// The two checkbox properties as read at construction: bit 0 "Get full info on
// every project", bit 1 "Get full info on every bucket".
__attribute__((visibility("default"))) int TarnwickTestFullInfoFlags(
    Marrowkit::RunObject* runObject) {
  return TestSeams::FullInfoFlags(*runObject->extension);
}

}  // extern "C"
