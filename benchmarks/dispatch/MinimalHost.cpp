/*
 * Plays the host for one loaded library. Load looks up the exports, initializes the library, fills
 * the run header with the routines below and creates an instance, in that order; after that the
 * library calls back into those routines, which count the call and answer from fixed data. The
 * counts are shared by all MinimalHost objects, so a measurement takes differences while only one
 * host is being driven.
 */
#include "MinimalHost.h"

#include <dlfcn.h>

#include <cstring>

namespace DispatchBench {

namespace {

using Marrowkit::RunObject;

// Every text parameter the host hands over.
const char16_t kParameterText[] = u"bench";

// The host's string space: large enough for any text the measured
// expressions answer. Host thread only.
alignas(8) char16_t stringBlock[4096];

HostWord MK_STDCALL RequestHandle(RunObject*, HostWord, HostWord) {
  // Atomic because worker threads call it as well. It only counts: the benchmark itself decides
  // when to call Handle.
  Calls().requestHandle.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

HostWord MK_STDCALL TriggerCondition(RunObject*, HostWord, HostWord) {
  ++Calls().triggerCondition;
  return 0;
}

HostWord MK_STDCALL StringSpace(RunObject*, HostWord, HostWord bytes) {
  ++Calls().stringSpace;
  // The limit is in bytes, not characters: 4096 two-byte characters make 8192 bytes. A larger
  // request gets 0 and no space.
  if (bytes > sizeof stringBlock) return 0;
  // Each call hands out the same block, so a text lasts only until the next one is written.
  return reinterpret_cast<HostWord>(stringBlock);
}

HostWord MK_STDCALL FetchExpressionParameter(RunObject*, HostWord kind, HostWord) {
  ++Calls().fetchExpressionParameter;
  // Here only the text kind gets the text and any other kind gets 0, whereas FetchParameter gives
  // the text to every kind but integer and float.
  return static_cast<std::int32_t>(kind) == Marrowkit::kFetchText
             ? reinterpret_cast<HostWord>(kParameterText)
             : 0;
}

HostWord MK_STDCALL FetchParameter(RunObject*, HostWord kind, HostWord) {
  ++Calls().fetchParameter;
  const auto fetchKind = static_cast<std::int32_t>(kind);
  return fetchKind == Marrowkit::kFetchInteger || fetchKind == Marrowkit::kFetchFloat
             ? 0
             : reinterpret_cast<HostWord>(kParameterText);
}

HostWord MK_STDCALL HostService(void*, HostWord, HostWord, HostWord, HostWord) { return 0; }

void MK_STDCALL CountMessageBox(const char16_t*, const char16_t*, int) {
  ++Calls().messageBoxes;
}

using SetMessageBoxHandlerFn = void(MK_STDCALL*)(void(MK_STDCALL*)(const char16_t*,
                                                                   const char16_t*, int));

template <typename Function>
Function Export(void* library, const char* name) {
  // Null when the library has no such export, so callers check before use.
  return reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

HostCalls& Calls() {
  // One object for the whole program, made on the first call.
  static HostCalls calls;
  return calls;
}

bool MinimalHost::Load(const std::string& path, std::string& error) {
  // RTLD_NOW resolves all functions at loading, so no lazy binding falls into a measured call.
  // Loading the same path again yields the same mapping, so a second host repeats the start-up
  // calls on a library that is already running.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* reason = dlerror();
    error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown reason");
    return false;
  }
  const auto dllMain = Export<DllMainFn>(library_, "DllMain");
  const auto initialize = Export<InitializeFn>(library_, "Initialize");
  const auto getRunObjectInfos = Export<GetRunObjectInfosFn>(library_, "GetRunObjectInfos");
  const auto createRunObject = Export<CreateRunObjectFn>(library_, "CreateRunObject");
  destroyRunObject_ = Export<DestroyRunObjectFn>(library_, "DestroyRunObject");
  handleRunObject_ = Export<HandleRunObjectFn>(library_, "HandleRunObject");
  queueEvents_ = Export<QueueEventsFn>(library_, "TarnwickTestQueueEvents");
  listProjects_ = Export<ListProjectsFn>(library_, "TarnwickTestListProjects");
  // The two test seams are not required here; HasQueueSeam and HasListSeam tell whether they
  // exist.
  if (dllMain == nullptr || initialize == nullptr || getRunObjectInfos == nullptr ||
      createRunObject == nullptr || destroyRunObject_ == nullptr || handleRunObject_ == nullptr) {
    error = path + " lacks one of the host's exports";
    return false;
  }
  if (const auto setHandler = Export<SetMessageBoxHandlerFn>(library_,
                                                             "MarrowkitSetMessageBoxHandler")) {
    // Set before DllMain and Initialize, so boxes shown during start-up are counted too.
    setHandler(&CountMessageBox);
  }

  dllMain(library_, 1, nullptr);
  auto* hostRecord = reinterpret_cast<Marrowkit::HostRecord*>(hostRecordBytes_);
  // Must be in place before Initialize, which is given this record.
  hostRecord->hostService = &HostService;
  if (initialize(hostRecord, 0) != 0) {
    error = "Initialize failed for " + path;
    return false;
  }
  getRunObjectInfos(hostRecord, &infos_);
  // CallAction and its siblings index these arrays without checking them.
  if (infos_.actions == nullptr || infos_.conditions == nullptr || infos_.expressions == nullptr) {
    error = "GetRunObjectInfos gave no routine arrays";
    return false;
  }

  runHeader_.requestHandle = &RequestHandle;
  runHeader_.triggerCondition = &TriggerCondition;
  runHeader_.stringSpace = &StringSpace;
  runHeader_.fetchFirstExpressionParameter = &FetchExpressionParameter;
  runHeader_.fetchNextExpressionParameter = &FetchExpressionParameter;
  runHeader_.fetchParameter = &FetchParameter;
  // The header is complete before the instance is created, so the library may use its routines
  // from the start.
  runObject_.runHeader = &runHeader_;
  createRunObject(&runObject_, settings_, nullptr);
  if (runObject_.extension == nullptr) {
    error = "CreateRunObject made no instance";
    return false;
  }
  // Set only after everything succeeded, so Unload after a failed Load does not destroy an
  // instance that was never made.
  created_ = true;
  return true;
}

void MinimalHost::Unload() {
  if (created_) destroyRunObject_(&runObject_, 0);
  // Makes a repeated Unload do nothing.
  created_ = false;
}

}  // namespace DispatchBench
