// Errors and events queued by any thread, delivered on the host's thread.
#include "Extension.h"
#include "Records/Bucket.h"
#include "Records/Project.h"
#include "Records/RecordLists.h"

namespace {

// The host copies a text up to its first zero: one inside a text (a
// service's message may hold "\u0000") becomes U+FFFD, so the text arrives whole.
std::u16string Whole(std::u16string_view text) {
  std::u16string whole(text);
  for (char16_t& c : whole)
    if (c == u'\0') c = u'\uFFFD';
  return whole;
}

}  // namespace

void Extension::ReportError(std::u16string_view message, std::u16string_view actionText) {
  PendingError error{Whole(message), Whole(actionText)};
  {
    Lock hold(eventLock_);
    pendingErrors_.push_back(std::move(error));
  }
  host_.RequestHandle();
}

void Extension::QueueEvent(std::uint16_t conditionId, std::shared_ptr<Project> project,
                           std::shared_ptr<Bucket> bucket, std::shared_ptr<Object> object) {
  {
    Lock hold(eventLock_);
    pendingEvents_.push_back(
        PendingEvent{conditionId, std::move(project), std::move(bucket), std::move(object)});
  }
  host_.RequestHandle();
}

// Entries are taken off their lists before their conditions run, and no lock
// is held while they run: an event may call an action that waits for a
// continuation, and that continuation may need eventLock or dataLock.
std::int32_t Extension::HandleQueues() {
  std::optional<PendingError> error;
  std::optional<PendingEvent> event;
  {
    std::unique_lock<std::recursive_mutex> hold(eventLock_, std::try_to_lock);
    if (!hold.owns_lock()) return 0;
    if (!pendingErrors_.empty()) {
      error = std::move(pendingErrors_.front());
      pendingErrors_.pop_front();
    }
    if (!pendingEvents_.empty()) {
      event = std::move(pendingEvents_.front());
      pendingEvents_.pop_front();
    }
  }
  if (error) {
    std::optional<PendingError> outer = std::exchange(deliveringError_, std::move(error));
    if (!Trigger(0)) return 1;
    deliveringError_ = std::move(outer);
  }
  if (event && !DeliverEvent(std::move(*event))) return 1;
  // The answer covers what the events queued meanwhile; a busy lock means a
  // worker is queueing right now.
  std::unique_lock<std::recursive_mutex> hold(eventLock_, std::try_to_lock);
  return hold.owns_lock() && pendingErrors_.empty() && pendingEvents_.empty() ? 1 : 0;
}

bool Extension::Trigger(std::uint16_t conditionId) {
  const std::shared_ptr<Extension> keepAlive = shared_from_this();
  host_.TriggerCondition(conditionId);
  return !host_.IsCut();
}

bool Extension::DeliverEvent(PendingEvent event) {
  Selection remembered;
  {
    Lock hold(dataLock_);
    remembered = Selection{selectedProject_, selectedBucket_, selectedObject_};
    selectedProject_ = event.project;
    selectedBucket_ = event.bucket;
    selectedObject_ = event.object;
  }
  if (!Trigger(event.conditionId)) return false;

  const bool keepsSelection =
      event.conditionId == 15 || event.conditionId == 16 || event.conditionId == 17;
  if (keepsSelection) return true;
  Lock hold(dataLock_);
  RestoreSelection(remembered, event);
  return true;
}

// Restores what the game had selected before the event, minus what has left
// the lists meanwhile. Called with dataLock held.
void Extension::RestoreSelection(const Selection& remembered, const PendingEvent& event) {
  selectedProject_.reset();
  selectedBucket_.reset();
  selectedObject_.reset();
  if (!remembered.project || !Contains(projects_, remembered.project)) return;
  selectedProject_ = remembered.project;
  if (!remembered.bucket || !event.project || !Contains(event.project->buckets, remembered.bucket))
    return;
  selectedBucket_ = remembered.bucket;
  if (remembered.object && event.bucket && Contains(event.bucket->objects, remembered.object))
    selectedObject_ = remembered.object;
}

HostText Extension::Error_Text() {
  if (deliveringError_) return ReturnText(deliveringError_->message);
  std::unique_lock<std::recursive_mutex> hold(eventLock_, std::try_to_lock);
  if (!hold.owns_lock() || pendingErrors_.empty()) return ReturnText(u"");
  return ReturnText(pendingErrors_.front().message);
}

HostText Extension::Error_ActionText() {
  if (deliveringError_) return ReturnText(deliveringError_->actionText);
  std::unique_lock<std::recursive_mutex> hold(eventLock_, std::try_to_lock);
  if (!hold.owns_lock() || pendingErrors_.empty()) return ReturnText(u"");
  return ReturnText(pendingErrors_.front().actionText);
}

std::int32_t Extension::Uploads_PendingCount() { return pendingUploads_.load(); }
