// The host-side memory of an instance (its run header, RunObject, settings
// and creation records), the call frames and string space the host keeps for
// it, and the run-header routines the library calls back through.
// Private to hostsim.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HostSimulator.h"

namespace hostsim {

// The run header as the library sees it, followed by the way back to its block.
struct HeaderBlock {
  Marrowkit::RunHeader header;
  Instance::Block* block;
};

struct Instance::Block {
  HeaderBlock header{};
  std::atomic<Instance*> owner{nullptr};
  std::atomic<bool> destroyed{false};
  std::thread::id hostThread;
  std::mutex mutex;
  std::condition_variable arrived;
  std::atomic<bool> due{false};
  std::atomic<int> requests{0};
  std::atomic<int> wrongThread{0};
  std::atomic<int> late{0};
  std::atomic<std::int64_t> lastArrival{0};  // steady clock, nanoseconds
  std::vector<std::uint64_t> object;         // the RunObject, 8-byte aligned
  std::vector<std::uint8_t> settings;
  std::uint64_t creation[16] = {};
};

// One ACE call in progress: the parameters it answers fetches from.
struct Instance::Frame {
  const std::vector<Param>* params;
  std::size_t next;
  CallRecord record;
};

// One block of string space.
struct Instance::Space {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  bool inUse = false;
};

// The run-header routines. They find their instance through the run header
// the RunObject points at; nothing they do may throw into the library.
struct Routines {
  static Instance::Block* BlockOf(Marrowkit::RunObject* ro);
  // Host-thread routines: the live owner, or null (counted) when the call
  // came late or from the wrong thread.
  static Instance* HostSide(Marrowkit::RunObject* ro);

  // InstanceRecords.cpp
  static Marrowkit::HostWord MK_STDCALL StringSpace(Marrowkit::RunObject* ro, Marrowkit::HostWord,
                                                    Marrowkit::HostWord bytes);
  // AceCalls.cpp
  static Marrowkit::HostWord MK_STDCALL FetchParameter(Marrowkit::RunObject* ro, Marrowkit::HostWord kind,
                                                       Marrowkit::HostWord word);
  static Marrowkit::HostWord MK_STDCALL FetchFirst(Marrowkit::RunObject* ro, Marrowkit::HostWord kind,
                                                   Marrowkit::HostWord word);
  static Marrowkit::HostWord MK_STDCALL FetchNext(Marrowkit::RunObject* ro, Marrowkit::HostWord kind,
                                                  Marrowkit::HostWord word);
  // EventsAndFrames.cpp
  static Marrowkit::HostWord MK_STDCALL RequestHandle(Marrowkit::RunObject* ro, Marrowkit::HostWord,
                                                      Marrowkit::HostWord);
  static Marrowkit::HostWord MK_STDCALL TriggerCondition(Marrowkit::RunObject* ro, Marrowkit::HostWord condition,
                                                         Marrowkit::HostWord);

 private:
  static Marrowkit::HostWord Fetch(Marrowkit::RunObject* ro, Fetch::Routine routine, Marrowkit::HostWord kind,
                                   Marrowkit::HostWord word);
};

// Run-header calls that reached a destroyed instance of any library.
extern std::atomic<int> lateAnywhere;

}  // namespace hostsim
