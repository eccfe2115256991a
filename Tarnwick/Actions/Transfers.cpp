// Transfers the game can watch and stop: how far each has come, whether one
// is under way, and cancelling it.
#include <algorithm>
#include <limits>

#include "../Extension.h"
#include "../Records/Bucket.h"
#include "../Records/Object.h"
#include "../Records/Transfer.h"

namespace {

// Sizes as the host's integers hold them: beyond 31 bits the largest.
std::int32_t HostBytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::min(bytes, kMax));
}

}  // namespace

std::shared_ptr<Extension::Transfer> Extension::StartTransfer(std::u16string bucketName,
                                                              std::u16string objectName,
                                                              std::u16string filePath, std::uint64_t total) {
  auto transfer = std::make_shared<Transfer>();
  transfer->bucketName = std::move(bucketName);
  transfer->objectName = std::move(objectName);
  transfer->filePath = std::move(filePath);
  transfer->progress->total.store(total, std::memory_order_relaxed);
  Lock hold(dataLock_);
  transfers_.push_back(transfer);
  latestTransfer_ = transfer;
  return transfer;
}

void Extension::EndTransfer(const std::shared_ptr<Transfer>& transfer) {
  Lock hold(dataLock_);
  transfers_.erase(std::remove(transfers_.begin(), transfers_.end(), transfer), transfers_.end());
}

// The streams end the transfer at their next block; for the game it has
// ended now.
void Extension::Cancel(const std::shared_ptr<Transfer>& transfer) {
  transfer->progress->cancelled.store(true);
  EndTransfer(transfer);
}

std::shared_ptr<Extension::Transfer> Extension::SelectedTransfer() {
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsBucket | kNeedsObject, u"", false);
  if (!selection) return nullptr;
  Lock hold(dataLock_);
  for (auto it = transfers_.rbegin(); it != transfers_.rend(); ++it)
    if ((*it)->bucketName == selection->bucket->name && (*it)->objectName == selection->object->name) return *it;
  return nullptr;
}

void Extension::Object_CancelTransfer() {
  constexpr char16_t kText[] = u"Cancelling current object's transfer";
  const auto selection = CheckedSelection(kNeedsLogin | kNeedsBucket | kNeedsObject, kText, true);
  if (!selection) return;
  std::vector<std::shared_ptr<Transfer>> running;
  {
    Lock hold(dataLock_);
    for (const auto& transfer : transfers_)
      if (transfer->bucketName == selection->bucket->name && transfer->objectName == selection->object->name)
        running.push_back(transfer);
  }
  for (const auto& transfer : running) Cancel(transfer);
}

void Extension::Transfers_CancelLatest() {
  std::shared_ptr<Transfer> latest;
  {
    Lock hold(dataLock_);
    if (std::find(transfers_.begin(), transfers_.end(), latestTransfer_) != transfers_.end()) latest = latestTransfer_;
  }
  if (latest) Cancel(latest);
}

bool Extension::Object_TransferUnderWay() { return SelectedTransfer() != nullptr; }

bool Extension::Transfers_AnyUnderWay() {
  Lock hold(dataLock_);
  return !transfers_.empty();
}

std::int32_t Extension::Object_TransferBytesDone() {
  const auto transfer = SelectedTransfer();
  return transfer ? HostBytes(transfer->progress->done.load(std::memory_order_relaxed)) : 0;
}

std::int32_t Extension::Object_TransferBytesTotal() {
  const auto transfer = SelectedTransfer();
  return transfer ? HostBytes(transfer->progress->total.load(std::memory_order_relaxed)) : 0;
}

std::int32_t Extension::Transfers_LatestBytesDone() {
  Lock hold(dataLock_);
  return latestTransfer_ ? HostBytes(latestTransfer_->progress->done.load(std::memory_order_relaxed)) : 0;
}

std::int32_t Extension::Transfers_LatestBytesTotal() {
  Lock hold(dataLock_);
  return latestTransfer_ ? HostBytes(latestTransfer_->progress->total.load(std::memory_order_relaxed)) : 0;
}
