// A host reduced to what a dispatch measurement needs: it loads a library
// build, creates one instance and answers the run-header routines from
// preallocated data. Nothing it does after Load allocates.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "HostInterface.h"

namespace DispatchBench {

using Marrowkit::HostWord;

// What the run-header routines saw, across every loaded library. Only
// RequestHandle is called from worker threads; the other routines run on the
// host's thread and count without atomic operations, so counting adds next
// to nothing to the measured calls.
struct HostCalls {
  std::uint64_t fetchParameter = 0;
  std::uint64_t fetchExpressionParameter = 0;
  std::uint64_t stringSpace = 0;
  std::uint64_t triggerCondition = 0;
  std::uint64_t messageBoxes = 0;
  std::atomic<std::uint64_t> requestHandle{0};
};
HostCalls& Calls();

class MinimalHost {
 public:
  using DllMainFn = std::int32_t(MK_STDCALL*)(void*, std::uint32_t, void*);
  using InitializeFn = std::int32_t(MK_STDCALL*)(Marrowkit::HostRecord*, std::int32_t);
  using GetRunObjectInfosFn = std::int32_t(MK_STDCALL*)(Marrowkit::HostRecord*,
                                                        Marrowkit::InfoRecord*);
  using CreateRunObjectFn = std::int32_t(MK_STDCALL*)(Marrowkit::RunObject*, void*, void*);
  using DestroyRunObjectFn = std::int32_t(MK_STDCALL*)(Marrowkit::RunObject*, std::int32_t);
  using HandleRunObjectFn = std::uint32_t(MK_STDCALL*)(Marrowkit::RunObject*);
  // The test variant's seam is a plain C function.
  using QueueEventsFn = void (*)(Marrowkit::RunObject*, int condition, int count);
  using ListProjectsFn = void (*)(Marrowkit::RunObject*, int count, const char16_t* lastName);

  MinimalHost() = default;
  MinimalHost(const MinimalHost&) = delete;
  MinimalHost& operator=(const MinimalHost&) = delete;

  // Loads the library, runs DllMain, Initialize and GetRunObjectInfos and
  // creates the instance. On failure answers false and sets error.
  bool Load(const std::string& path, std::string& error);
  // Destroys the instance; the library stays mapped.
  void Unload();

  Marrowkit::RunObject& Object() { return runObject_; }
  const Marrowkit::InfoRecord& Infos() const { return infos_; }

  // The host's way of calling an ACE: the number goes into the RunObject,
  // then the routine of that slot is called.
  HostWord CallAction(std::int32_t number) {
    runObject_.aceNumber = number;
    return infos_.actions[number](&runObject_, 0, 0);
  }
  HostWord CallCondition(std::int32_t number) {
    runObject_.aceNumber = number;
    return infos_.conditions[number](&runObject_, 0, 0);
  }
  HostWord CallExpression(std::int32_t number) {
    runObject_.aceNumber = number;
    runObject_.flags = 0;
    return infos_.expressions[number](&runObject_, 0);
  }
  std::uint32_t Handle() { return handleRunObject_(&runObject_); }
  void QueueEvents(int condition, int count) { queueEvents_(&runObject_, condition, count); }
  bool HasQueueSeam() const { return queueEvents_ != nullptr; }
  // A login and a project list of `count` entries, the last named lastName.
  void ListProjects(int count, const char16_t* lastName) { listProjects_(&runObject_, count, lastName); }
  bool HasListSeam() const { return listProjects_ != nullptr; }

 private:
  void* library_ = nullptr;
  DestroyRunObjectFn destroyRunObject_ = nullptr;
  HandleRunObjectFn handleRunObject_ = nullptr;
  QueueEventsFn queueEvents_ = nullptr;
  ListProjectsFn listProjects_ = nullptr;
  bool created_ = false;

  alignas(8) std::uint8_t hostRecordBytes_[sizeof(Marrowkit::HostRecord)] = {};
  Marrowkit::InfoRecord infos_ = {};
  Marrowkit::RunHeader runHeader_ = {};
  Marrowkit::RunObject runObject_ = {};
  // 24 host bytes, then the byte of the two checkbox bits (both clear).
  std::uint8_t settings_[25] = {};
};

}  // namespace DispatchBench
