// One loaded copy of an extension library as the simulator keeps it: the
// entry points it resolved, the host record it hands the library, and the
// per-copy slot through which the host's own routines find it again.
// Private to hostsim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HostSimulator.h"

namespace hostsim {

// The entry points as the host calls them.
using DllMainFn = std::uint32_t(MK_STDCALL*)(void*, std::uint32_t, void*);
using InitializeFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*, std::int32_t);
using FreeFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*);
using GetInfosFn = std::uint32_t(MK_STDCALL*)(std::int32_t);
using GetDependenciesFn = const char16_t* const*(MK_STDCALL*)();
using LoadObjectFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*, const char16_t*, void*, std::int32_t);
using UnloadObjectFn = void(MK_STDCALL*)(Marrowkit::HostRecord*, void*, std::int32_t);
using GetRunObjectDataSizeFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*, void*);
using GetRunObjectInfosFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*, Marrowkit::InfoRecord*);
using CreateRunObjectFn = std::uint32_t(MK_STDCALL*)(Marrowkit::RunObject*, void*, void*);
using DestroyRunObjectFn = std::uint32_t(MK_STDCALL*)(Marrowkit::RunObject*, std::int32_t);
using RunObjectFn = std::uint32_t(MK_STDCALL*)(Marrowkit::RunObject*);
using BoxHandlerFn = void(MK_STDCALL*)(const char16_t*, const char16_t*, int);
using SetBoxHandlerFn = void(MK_STDCALL*)(BoxHandlerFn);

// Copies loaded at once; each has its own box handler and service routine,
// since those routines carry no context of their own.
constexpr std::size_t kSlots = 64;

// A settings record: the host's leading bytes and one byte of checkbox bits.
constexpr std::size_t kSettingsSize = Marrowkit::kSettingsLeadingBytes + 1;

// The host record handed to the library: the host's layout, then room to spare.
struct HostBlock {
  Marrowkit::HostRecord record;
  std::uint8_t spare[256];
};

struct Library::Copy {
  void* handle = nullptr;
  std::size_t slot = 0;
  DllMainFn dllMain = nullptr;  // null where the system loader runs the attach itself
  InitializeFn initialize = nullptr;
  FreeFn free = nullptr;
  GetInfosFn getInfos = nullptr;
  GetDependenciesFn getDependencies = nullptr;
  LoadObjectFn loadObject = nullptr;
  UnloadObjectFn unloadObject = nullptr;
  GetRunObjectDataSizeFn getRunObjectDataSize = nullptr;
  GetRunObjectInfosFn getRunObjectInfos = nullptr;
  CreateRunObjectFn createRunObject = nullptr;
  DestroyRunObjectFn destroyRunObject = nullptr;
  RunObjectFn handleRunObject = nullptr;
  RunObjectFn pauseRunObject = nullptr;
  RunObjectFn continueRunObject = nullptr;
  bool captures = false;

  HostBlock host{};
  std::mutex mutex;  // boxes, observer and service calls (a library may call on any thread)
  std::vector<MessageBox> boxes;
  std::function<void(const MessageBox&)> observer;
  std::vector<HostServiceCall> serviceCalls;
};

// The copy that owns a slot, or null (LibraryLoading.cpp).
Library::Copy* CopyInSlot(std::size_t slot);
// The host record's service routine of a slot (InstanceRecords.cpp).
Marrowkit::HostServiceRoutine HostServiceOfSlot(std::size_t slot);

// A text the library owns, copied; empty for null.
std::u16string CopyWide(const char16_t* text);

}  // namespace hostsim
