/*
 * Loads an extension library with dlopen, creates its run objects in memory the host provides and
 * drives them with calls, triggers and frames. A Library shares one Copy of the resolved exports
 * per loaded handle; an Instance lays out run header, settings and object in a Block. The library
 * calls back through the static Routines, which find that Block from the run header and, except
 * for RequestHandle, accept only the thread that made the instance. Enter and Leave surround the
 * calls, so string space, postponed destroys and handler errors are settled at the outermost
 * level.
 */
#include "HostSimulator.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

namespace hostsim {

using Marrowkit::HostWord;
using Marrowkit::InfoRecord;
using Marrowkit::RunObject;

namespace {

// The entry points as the host calls them.
using DllMainFn = std::uint32_t(MK_STDCALL*)(void*, std::uint32_t, void*);
using InitializeFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*, std::int32_t);
using FreeFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*);
using GetInfosFn = std::uint32_t(MK_STDCALL*)(std::int32_t);
using GetDependenciesFn = const char16_t* const*(MK_STDCALL*)();
using LoadObjectFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*, const char16_t*, void*, std::int32_t);
using UnloadObjectFn = void(MK_STDCALL*)(Marrowkit::HostRecord*, void*, std::int32_t);
using GetRunObjectDataSizeFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*, void*);
using GetRunObjectInfosFn = std::uint32_t(MK_STDCALL*)(Marrowkit::HostRecord*, InfoRecord*);
using CreateRunObjectFn = std::uint32_t(MK_STDCALL*)(RunObject*, void*, void*);
using DestroyRunObjectFn = std::uint32_t(MK_STDCALL*)(RunObject*, std::int32_t);
using RunObjectFn = std::uint32_t(MK_STDCALL*)(RunObject*);
using BoxHandlerFn = void(MK_STDCALL*)(const char16_t*, const char16_t*, int);
using SetBoxHandlerFn = void(MK_STDCALL*)(BoxHandlerFn);

// The upper limit of library copies in one process, since every copy needs handler functions of
// its own, made at compile time.
constexpr std::size_t kSlots = 64;
// The leading bytes plus one byte for the checkbox bits, so writing the bits at index
// kSettingsLeadingBytes always stays inside the record.
constexpr std::size_t kSettingsSize = Marrowkit::kSettingsLeadingBytes + 1;

std::atomic<int> lateAnywhere{0};

// Takes a copy up to the terminating zero, so the host's record does not depend on how long the
// library keeps its text. Null becomes empty text.
std::u16string CopyWide(const char16_t* text) {
  if (text == nullptr) return {};
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return std::u16string(text, n);
}

}  // namespace

// The host record handed to the library: the host's layout, then room to spare.
struct HostBlock {
  Marrowkit::HostRecord record;
  std::uint8_t spare[256];
};

// The state of one loaded library, shared by every Library object opened on the same handle. This
// means that boxes, service calls and the box observer are common to those objects as well.
struct Library::Copy {
  void* handle = nullptr;
  std::size_t slot = 0;
  DllMainFn dllMain = nullptr;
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
  // True only when the library exports a way to install a box handler; otherwise no box reaches
  // this record.
  bool captures = false;

  HostBlock host{};
  std::mutex mutex;  // boxes and observer (a library may show a box on any thread)
  std::vector<MessageBox> boxes;
  std::function<void(const MessageBox&)> observer;
  std::vector<HostServiceCall> serviceCalls;
};

namespace {

// Maps a handler's compile-time index to its copy. The entries are atomic because handlers read
// them without taking the registry lock.
std::array<std::atomic<Library::Copy*>, kSlots> slotCopies{};
// Guards the registry, the search for a free slot and the list of kept blocks.
std::mutex registryMutex;
std::map<void*, std::shared_ptr<Library::Copy>>& Registry() {
  static auto* registry = new std::map<void*, std::shared_ptr<Library::Copy>>();  // copies live on
  return *registry;
}
// Every instance block made in this process (never destroyed either).
std::vector<Instance::Block*>& KeptBlocks() {
  static auto* blocks = new std::vector<Instance::Block*>();
  return *blocks;
}

// The callback carries no context argument that could name the library it came from. Each slot
// therefore has its own instance of this function, and N leads back to the copy.
template <std::size_t N>
void MK_STDCALL BoxHandler(const char16_t* title, const char16_t* text, int icon) {
  Library::Copy* copy = slotCopies[N].load();
  if (copy == nullptr) return;
  try {
    MessageBox box{CopyWide(title), CopyWide(text), icon};
    std::function<void(const MessageBox&)> observer;
    {
      std::lock_guard<std::mutex> hold(copy->mutex);
      copy->boxes.push_back(box);
      // The observer is copied under the lock and called after its release, so it can itself call
      // MessageBoxes or ClearMessageBoxes without blocking on the mutex.
      observer = copy->observer;
    }
    if (observer) observer(box);
  } catch (...) {
    // a box that cannot be recorded is dropped; nothing may reach the library
  }
}

// Records the request and answers 0 whatever the code is; no service is carried out.
template <std::size_t N>
HostWord MK_STDCALL ServiceHandler(void* first, HostWord code, HostWord a, HostWord b, HostWord c) {
  Library::Copy* copy = slotCopies[N].load();
  if (copy == nullptr) return 0;
  try {
    std::lock_guard<std::mutex> hold(copy->mutex);
    copy->serviceCalls.push_back(HostServiceCall{first, code, {a, b, c}});
  } catch (...) {
  }
  return 0;
}

template <std::size_t... I>
constexpr std::array<BoxHandlerFn, sizeof...(I)> MakeBoxHandlers(std::index_sequence<I...>) {
  // Expands to one function address per index, so entry 5 is BoxHandler<5>, which reads
  // slotCopies[5].
  return {&BoxHandler<I>...};
}
template <std::size_t... I>
constexpr std::array<Marrowkit::HostServiceRoutine, sizeof...(I)> MakeServiceHandlers(
    std::index_sequence<I...>) {
  return {&ServiceHandler<I>...};
}
constexpr auto kBoxHandlers = MakeBoxHandlers(std::make_index_sequence<kSlots>());
constexpr auto kServiceHandlers = MakeServiceHandlers(std::make_index_sequence<kSlots>());

// The type of the target supplies the cast, so each entry point's signature is stated once, in its
// alias. A missing export throws a LoadError that names both the file and the export.
template <typename Fn>
void Resolve(void* handle, const char* name, Fn& target, const std::filesystem::path& path) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    throw LoadError(LoadError::Reason::MissingExport,
                    path.string() + ": missing export " + name);
  }
  target = reinterpret_cast<Fn>(symbol);
}

}  // namespace

// ---------------------------------------------------------------------------
// Library

Library::Library(std::filesystem::path path) : path_(std::move(path)) {
  // Held for the whole constructor, so two threads opening the same file cannot both take it for
  // new and attach it twice.
  std::lock_guard<std::mutex> hold(registryMutex);
  void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw LoadError(LoadError::Reason::CannotOpen,
                    "cannot open " + path_.string() + ": " + (why ? why : "unknown error"));
  }
  auto& registry = Registry();
  auto found = registry.find(handle);
  // dlopen answers the same handle for a file already loaded and adds a reference. The existing
  // copy is shared, and neither the export lookup nor DllMain runs again.
  if (found != registry.end()) {
    copy_ = found->second;
    dlclose(handle);  // the copy keeps its first reference
    return;
  }

  auto copy = std::make_shared<Copy>();
  copy->handle = handle;
  try {
    Resolve(handle, "DllMain", copy->dllMain, path_);
    Resolve(handle, "Initialize", copy->initialize, path_);
    Resolve(handle, "Free", copy->free, path_);
    Resolve(handle, "GetInfos", copy->getInfos, path_);
    Resolve(handle, "GetDependencies", copy->getDependencies, path_);
    Resolve(handle, "LoadObject", copy->loadObject, path_);
    Resolve(handle, "UnloadObject", copy->unloadObject, path_);
    Resolve(handle, "GetRunObjectDataSize", copy->getRunObjectDataSize, path_);
    Resolve(handle, "GetRunObjectInfos", copy->getRunObjectInfos, path_);
    Resolve(handle, "CreateRunObject", copy->createRunObject, path_);
    Resolve(handle, "DestroyRunObject", copy->destroyRunObject, path_);
    Resolve(handle, "HandleRunObject", copy->handleRunObject, path_);
    Resolve(handle, "PauseRunObject", copy->pauseRunObject, path_);
    Resolve(handle, "ContinueRunObject", copy->continueRunObject, path_);
  } catch (...) {
    // At this point the host has called none of the exports, so the reference can simply be
    // dropped.
    dlclose(handle);
    throw;
  }

  std::size_t slot = kSlots;
  // The first free slot is taken. With slots 0 and 1 in use, the copy gets slot 2 and with it
  // handler functions number 2.
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (slotCopies[i].load() == nullptr) {
      slot = i;
      break;
    }
  }
  if (slot == kSlots) {
    dlclose(handle);
    throw LoadError(LoadError::Reason::CannotOpen, "too many library copies loaded in this host");
  }
  copy->slot = slot;
  // The slot is filled before the library is given either handler, as a handler that finds its
  // slot empty drops what it was told.
  slotCopies[slot].store(copy.get());
  copy->host.record.hostService = kServiceHandlers[slot];

  if (copy->dllMain(handle, 1, nullptr) == 0) {
    // A library that refuses its attach is not loaded; the slot stays taken
    // since the copy cannot be unmapped safely after running its code.
    throw LoadError(LoadError::Reason::CannotOpen, path_.string() + ": DllMain answered 0");
  }
  // This export is optional: without it the library still loads, and CapturesMessageBoxes answers
  // false.
  void* install = dlsym(handle, "MarrowkitSetMessageBoxHandler");
  if (install != nullptr) {
    reinterpret_cast<SetBoxHandlerFn>(install)(kBoxHandlers[slot]);
    copy->captures = true;
  }
  // Entered only after the attach has succeeded, so a later Library on this handle can rely on an
  // attached copy.
  registry.emplace(handle, copy);
  copy_ = std::move(copy);
}

Library::~Library() {
  // Balances a successful Initialize that Free has not yet undone. The library itself stays
  // loaded, since the registry keeps its copy.
  if (initialized_) copy_->free(&copy_->host.record);
}

void* Library::Handle() const { return copy_->handle; }

std::int32_t Library::Initialize() {
  auto answer = static_cast<std::int32_t>(copy_->initialize(&copy_->host.record, 0));
  // Zero means success. After any other answer the flag stays as it was, and the destructor does
  // not call Free on behalf of the failed attempt.
  if (answer == 0) initialized_ = true;
  return answer;
}

std::int32_t Library::Free() {
  // Cleared whatever the library answers, so the destructor does not free a second time.
  initialized_ = false;
  return static_cast<std::int32_t>(copy_->free(&copy_->host.record));
}

std::uint32_t Library::GetInfos(std::int32_t code) { return copy_->getInfos(code); }

const char16_t* const* Library::Dependencies() { return copy_->getDependencies(); }

InfoRecord Library::RunObjectInfos() {
  InfoRecord info;
  // Zeroed first, so fields the library leaves alone read as zero and not as stack contents.
  std::memset(&info, 0, sizeof info);
  lastInfosAnswer_ = static_cast<std::int32_t>(copy_->getRunObjectInfos(&copy_->host.record, &info));
  return info;
}

const InfoRecord& Library::InstanceInfos() {
  // The library is asked once and the record is reused for every later instance. RunObjectInfos,
  // by contrast, asks anew each time.
  if (!haveInfos_) {
    infos_ = RunObjectInfos();
    haveInfos_ = true;
  }
  return infos_;
}

std::int32_t Library::GetRunObjectDataSize() {
  // The size is asked for with all checkboxes off, while an Instance asks again with its real
  // settings.
  std::uint8_t settings[kSettingsSize] = {};
  return static_cast<std::int32_t>(copy_->getRunObjectDataSize(&copy_->host.record, settings));
}

std::int32_t Library::LoadObject(std::uint8_t checkboxBits) {
  std::vector<std::uint8_t>& settings = loadSettings_;
  // The record is at least kSettingsSize long and grows to the declared size once the infos have
  // been read. If the library declares 0, kSettingsSize still applies.
  settings.assign(std::max<std::size_t>(kSettingsSize, haveInfos_ ? infos_.settingsSize : 0), 0);
  settings[Marrowkit::kSettingsLeadingBytes] = checkboxBits;
  const char16_t noFile[] = u"";
  auto answer = static_cast<std::int32_t>(
      copy_->loadObject(&copy_->host.record, noFile, settings.data(), 0));
  // Called whatever LoadObject answered, so each load is paired with an unload on the same
  // settings.
  copy_->unloadObject(&copy_->host.record, settings.data(), 0);
  return answer;
}

void* Library::Symbol(const char* name) { return dlsym(copy_->handle, name); }

Marrowkit::HostRecord* Library::Record() { return &copy_->host.record; }

const std::vector<HostServiceCall>& Library::HostServiceCalls() { return copy_->serviceCalls; }

std::vector<MessageBox> Library::MessageBoxes() {
  // The library may add boxes from another thread, so the caller gets a copy made under the lock
  // instead of a reference.
  std::lock_guard<std::mutex> hold(copy_->mutex);
  return copy_->boxes;
}

void Library::ClearMessageBoxes() {
  std::lock_guard<std::mutex> hold(copy_->mutex);
  copy_->boxes.clear();
}

bool Library::CapturesMessageBoxes() const { return copy_->captures; }

void Library::OnMessageBox(std::function<void(const MessageBox&)> observer) {
  std::lock_guard<std::mutex> hold(copy_->mutex);
  // Replaces the earlier observer. A box already being handled may still reach the old one,
  // because the handler works on its own copy.
  copy_->observer = std::move(observer);
}

// ---------------------------------------------------------------------------
// Instance

std::vector<std::int32_t> CallRecord::Kinds() const {
  std::vector<std::int32_t> kinds;
  for (std::size_t i = 0; i < std::min(fetchCount, kMaxFetches); ++i) kinds.push_back(fetches[i].kind);
  return kinds;
}

// The run header as the library sees it, followed by the way back to its block.
struct HeaderBlock {
  // Must stay the first member: the library only knows the address of the header, and BlockOf
  // casts that address back to the whole HeaderBlock.
  Marrowkit::RunHeader header;
  Instance::Block* block;
};

// Everything the library may reach through the run object, kept apart from the Instance because it
// outlives it. The members a worker thread touches are atomic or guarded by the mutex.
struct Instance::Block {
  HeaderBlock header{};
  // Null before construction has got far enough and again after the Instance is gone; HostSide
  // then counts a call as late.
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
  // Stored as 64-bit words to get the alignment; the byte size is rounded up to whole words.
  std::vector<std::uint64_t> object;         // the RunObject, 8-byte aligned
  std::vector<std::uint8_t> settings;
  std::uint64_t creation[16] = {};
};

struct Instance::Frame {
  // Borrowed from the caller of Call and valid only while that call runs.
  const std::vector<Param>* params;
  // Index of the parameter the next fetch will hand out.
  std::size_t next;
  CallRecord record;
};

struct Instance::Space {
  // Held on the heap through a pointer, so text addresses given to the library stay put when
  // spaces_ grows and moves its elements.
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  bool inUse = false;
};

namespace {
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The run-header routines. They find their instance through the run header
// the RunObject points at; nothing they do may throw into the library.
struct Routines {
  static Instance::Block* BlockOf(RunObject* ro) {
    if (ro == nullptr || ro->runHeader == nullptr) return nullptr;
    return reinterpret_cast<HeaderBlock*>(ro->runHeader)->block;
  }

  // Host-thread routines: the live owner, or null (counted) when the call
  // came late or from the wrong thread.
  static Instance* HostSide(RunObject* ro) {
    Instance::Block* block = BlockOf(ro);
    if (block == nullptr) return nullptr;
    // The thread is tested first, so a late call from a foreign thread counts as wrongThread and
    // not as late. It also means that the owner is only used on the thread that made it.
    if (std::this_thread::get_id() != block->hostThread) {
      ++block->wrongThread;
      return nullptr;
    }
    Instance* owner = block->owner.load();
    if (owner == nullptr || block->destroyed.load()) {
      ++block->late;
      ++lateAnywhere;
      return nullptr;
    }
    return owner;
  }

  // The one routine that worker threads may call. It touches only the Block and never the
  // Instance, which may be gone by then.
  static HostWord MK_STDCALL RequestHandle(RunObject* ro, HostWord, HostWord) {
    Instance::Block* block = BlockOf(ro);
    if (block == nullptr) return 0;
    if (block->destroyed.load()) {
      ++block->late;
      ++lateAnywhere;
      return 0;
    }
    ++block->requests;
    block->lastArrival.store(NowNanos());
    {
      std::lock_guard<std::mutex> hold(block->mutex);
      block->due.store(true);
    }
    block->arrived.notify_all();
    return 0;
  }

  static HostWord MK_STDCALL TriggerCondition(RunObject* ro, HostWord condition, HostWord) {
    Instance* owner = HostSide(ro);
    if (owner == nullptr) return 0;
    try {
      owner->TriggerFromLibrary(static_cast<int>(static_cast<std::int32_t>(condition)));
    } catch (...) {
    }
    return 0;
  }

  static HostWord MK_STDCALL StringSpace(RunObject* ro, HostWord, HostWord bytes) {
    Instance* owner = HostSide(ro);
    if (owner == nullptr) return 0;
    try {
      // A failed allocation becomes the answer 0, as an exception must not pass into the library.
      return owner->StringSpaceFromLibrary(static_cast<std::size_t>(bytes));
    } catch (...) {
      return 0;
    }
  }

  static HostWord Fetch(RunObject* ro, Fetch::Routine routine, HostWord kind, HostWord word) {
    Instance* owner = HostSide(ro);
    if (owner == nullptr) return 0;
    return owner->FetchFromLibrary(routine, static_cast<std::int32_t>(kind), word);
  }
  static HostWord MK_STDCALL FetchParameter(RunObject* ro, HostWord kind, HostWord word) {
    return Fetch(ro, Fetch::Routine::Parameter, kind, word);
  }
  static HostWord MK_STDCALL FetchFirst(RunObject* ro, HostWord kind, HostWord word) {
    return Fetch(ro, Fetch::Routine::FirstExpressionParameter, kind, word);
  }
  static HostWord MK_STDCALL FetchNext(RunObject* ro, HostWord kind, HostWord word) {
    return Fetch(ro, Fetch::Routine::NextExpressionParameter, kind, word);
  }
};

Instance::Instance(Library& library, std::uint8_t checkboxBits) : library_(library) {
  if (!library.Initialized()) {
    std::int32_t answer = library.Initialize();
    if (answer != 0) {
      throw LoadError(LoadError::Reason::InitializeFailed,
                      library.Path().string() + ": Initialize answered " + std::to_string(answer));
    }
  }
  infos_ = library.InstanceInfos();

  // Blocks are never freed: a worker thread of the extension may still call
  // RequestHandle through this RunObject after the instance is gone. They
  // stay listed, so that a leak checker sees them kept, not lost.
  block_ = new Block();
  {
    std::lock_guard<std::mutex> hold(registryMutex);
    KeptBlocks().push_back(block_);
  }
  // Thread, header and owner must all be in place before createRunObject, since the library may
  // already call back while creating the object.
  block_->hostThread = std::this_thread::get_id();
  block_->header.block = block_;
  Marrowkit::RunHeader& header = block_->header.header;
  header.requestHandle = &Routines::RequestHandle;
  header.triggerCondition = &Routines::TriggerCondition;
  header.stringSpace = &Routines::StringSpace;
  header.fetchFirstExpressionParameter = &Routines::FetchFirst;
  header.fetchNextExpressionParameter = &Routines::FetchNext;
  header.fetchParameter = &Routines::FetchParameter;

  block_->settings.assign(std::max<std::size_t>(kSettingsSize, infos_.settingsSize), 0);
  block_->settings[Marrowkit::kSettingsLeadingBytes] = checkboxBits;
  auto size = static_cast<std::size_t>(std::max<std::int32_t>(
      library.copy_->getRunObjectDataSize(library.Record(), block_->settings.data()), 0));
  // A negative answer has become 0 above, and the size is then raised to that of a RunObject,
  // because the host writes its fields itself. Rounding up gives 6 words, or 48 bytes, for a size
  // of 41.
  size = std::max(size, sizeof(RunObject));
  block_->object.assign((size + 7) / 8, 0);
  Object().runHeader = &block_->header.header;
  // From here on host-thread callbacks are accepted; before this they would be counted as late.
  block_->owner.store(this);

  frames_.reserve(16);
  spaces_.reserve(16);
  triggered_.reserve(64);
  library.copy_->createRunObject(&Object(), block_->settings.data(), block_->creation);
}

Instance::~Instance() {
  try {
    // Resetting the depth makes Destroy act now, for no later Leave will come to carry out a
    // postponed destroy.
    depth_ = 0;
    Destroy();
  } catch (...) {
  }
  // Cleared on the Block that stays behind, so later host-thread callbacks find no owner instead
  // of a dangling pointer.
  block_->owner.store(nullptr);
}

void Instance::Destroy() {
  if (destroyed_) return;
  if (depth_ > 0) {
    // inside a call of the library: the host destroys at the end of the frame
    pendingDestroy_ = true;
    return;
  }
  DestroyAtOnce();
}

void Instance::DestroyAtOnce() {
  if (destroyed_) return;
  pendingDestroy_ = false;
  // Set before the library is called, so a Destroy that comes back in from there returns at once.
  destroyed_ = true;
  library_.copy_->destroyRunObject(&Object(), 0);
  // Set only after the library has finished, so requests made during its cleanup count as normal
  // requests and only those afterwards as late.
  block_->destroyed.store(true);
}

RunObject& Instance::Object() { return *reinterpret_cast<RunObject*>(block_->object.data()); }

const std::uint8_t* Instance::SettingsRecord() const { return block_->settings.data(); }

void Instance::Enter() {
  // Thrown before the depth is raised, so a refused call needs no matching Leave.
  if (destroyed_) throw std::logic_error("the instance was destroyed");
  if (depth_ == 0) FreeStringSpace();
  ++depth_;
}

void Instance::Leave() {
  if (--depth_ > 0) return;
  if (pendingDestroy_) {
    pendingDestroy_ = false;
    // The destroy comes before the rethrow, since a throw first would skip it.
    Destroy();
  }
  if (handlerError_) {
    std::exception_ptr error = std::exchange(handlerError_, nullptr);
    std::rethrow_exception(error);
  }
}

HostWord Instance::Call(AceKind kind, int number, const std::vector<Param>& params) {
  std::uint16_t count = kind == AceKind::Action      ? infos_.actionCount
                        : kind == AceKind::Condition ? infos_.conditionCount
                                                     : infos_.expressionCount;
  // With at least one routine declared, slot 0 exists and can serve as the fallback for numbers
  // out of range.
  if (count == 0) throw std::out_of_range("the library declares no ACE of this kind");
  std::size_t slot = number >= 0 && number < count ? static_cast<std::size_t>(number) : 0;

  Enter();
  RunObject& ro = Object();
  const std::int32_t outerNumber = ro.aceNumber;
  const std::uint16_t outerFlags = ro.flags;
  // The depth already includes this call, so 1 means outermost.
  const bool nested = depth_ > 1;

  frames_.push_back(Frame{&params, 0, CallRecord{}});
  frames_.back().record.kind = kind;
  frames_.back().record.number = number;
  frames_.back().record.given = params.size();

  ro.aceNumber = number;
  HostWord answer = 0;
  switch (kind) {
    case AceKind::Action:
      answer = infos_.actions[slot](&ro, 0, 0);
      break;
    case AceKind::Condition:
      answer = infos_.conditions[slot](&ro, 0, 0);
      break;
    case AceKind::Expression:
      ro.flags = static_cast<std::uint16_t>(ro.flags & ~(Marrowkit::kFlagTextResult | Marrowkit::kFlagFloatResult));
      answer = infos_.expressions[slot](&ro, 0);
      break;
  }
  Frame& frame = frames_.back();
  frame.record.answer = answer;
  // Read before the outer flags are put back, so the record shows this call's own result type.
  frame.record.flags = ro.flags;
  lastCall_ = frame.record;
  if (recordCalls_) calls_.push_back(frame.record);
  frames_.pop_back();
  if (nested) {
    ro.aceNumber = outerNumber;
    ro.flags = outerFlags;
  }
  Leave();
  return answer;
}

void Instance::Action(int number, const std::vector<Param>& params) {
  Call(AceKind::Action, number, params);
}

bool Instance::Condition(int number, const std::vector<Param>& params) {
  return (Call(AceKind::Condition, number, params) & 0xFF) != 0;
}

HostWord Instance::ConditionRaw(int number, const std::vector<Param>& params) {
  return Call(AceKind::Condition, number, params);
}

HostWord Instance::ExpressionRaw(int number, const std::vector<Param>& params) {
  return Call(AceKind::Expression, number, params);
}

std::int32_t Instance::ExpressionInt(int number, const std::vector<Param>& params) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(Call(AceKind::Expression, number, params)));
}

float Instance::ExpressionFloat(int number, const std::vector<Param>& params) {
  auto bits = static_cast<std::uint32_t>(Call(AceKind::Expression, number, params));
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::u16string Instance::ExpressionText(int number, const std::vector<Param>& params) {
  HostWord answer = Call(AceKind::Expression, number, params);
  std::size_t units = 0;
  // The answer is checked against the host's own string space before it is read, so an answer that
  // is not a text causes an exception and not a stray memory access.
  if (!OwnsText(answer, &units)) {
    throw std::logic_error("expression " + std::to_string(number) + " answered " +
                           std::to_string(answer) + ", which is no zero-terminated text the host handed out");
  }
  return std::u16string(reinterpret_cast<const char16_t*>(answer), units);
}

void Instance::On(int condition, std::function<void()> handler) {
  handlers_[condition].push_back(std::move(handler));
}

bool Instance::HasHandler(int condition) const { return handlers_.count(condition) != 0; }

void Instance::OnEveryTrigger(std::function<void(int)> observer) { everyTrigger_ = std::move(observer); }

void Instance::TriggerFromLibrary(int condition) {
  triggered_.push_back(condition);
  if (condition == waitingFor_) waitHit_ = true;
  try {
    if (everyTrigger_) everyTrigger_(condition);
    auto found = handlers_.find(condition);
    if (found == handlers_.end()) return;
    // The host evaluates the event: the condition routine first.
    if (!Condition(condition)) return;
    for (std::size_t i = 0; i < found->second.size(); ++i) {
      std::function<void()> handler = found->second[i];
      handler();
    }
  } catch (...) {
    if (!handlerError_) handlerError_ = std::current_exception();
  }
}

HostWord Instance::FetchFromLibrary(Fetch::Routine routine, std::int32_t kind, HostWord word) {
  // With no call in progress there are no parameters to hand out, so the fetch is counted as late.
  if (frames_.empty()) {
    ++block_->late;
    return 0;
  }
  Frame& frame = frames_.back();
  CallRecord& record = frame.record;
  if (record.fetchCount < CallRecord::kMaxFetches) {
    record.fetches[record.fetchCount] = hostsim::Fetch{routine, kind, word};
  }
  // Counted even when the array had no room, so the true number of fetches stays known.
  ++record.fetchCount;
  if (frame.next >= frame.params->size()) {
    ++record.overFetches;
    return 0;
  }
  const Param& param = (*frame.params)[frame.next++];
  if (auto* integer = std::get_if<std::int32_t>(&param)) return static_cast<std::uint32_t>(*integer);
  if (auto* real = std::get_if<float>(&param)) {
    std::uint32_t bits;
    std::memcpy(&bits, real, sizeof bits);
    return bits;
  }
  if (auto* text = std::get_if<std::u16string>(&param)) return reinterpret_cast<HostWord>(text->c_str());
  return 0;  // a null text pointer
}

HostWord Instance::StringSpaceFromLibrary(std::size_t bytes) {
  Space* chosen = nullptr;
  // The first idle block that is large enough is reused. A request for 10 bytes makes a block of
  // 64; once freed, it also serves a request for 40, while one for 100 needs a new block.
  for (Space& space : spaces_) {
    if (!space.inUse && space.capacity >= bytes) {
      chosen = &space;
      break;
    }
  }
  if (chosen == nullptr) {
    Space space;
    space.capacity = std::max<std::size_t>(bytes, 64);
    space.data.reset(new std::uint8_t[space.capacity]);
    spaces_.push_back(std::move(space));
    chosen = &spaces_.back();
  }
  chosen->inUse = true;
  chosen->size = bytes;
  // Clears just the requested bytes, which also wipes the text of an earlier use. A library that
  // fills less than it asked for thus leaves a terminated text.
  std::memset(chosen->data.get(), 0, bytes);
  return reinterpret_cast<HostWord>(chosen->data.get());
}

void Instance::FreeStringSpace() {
  // Only marks the blocks as idle. Their memory is kept for reuse, so an old text pointer may soon
  // show another text.
  for (Space& space : spaces_) space.inUse = false;
}

std::size_t Instance::StringSpaceBlocks() const {
  return static_cast<std::size_t>(
      std::count_if(spaces_.begin(), spaces_.end(), [](const Space& s) { return s.inUse; }));
}

bool Instance::OwnsText(HostWord word, std::size_t* units) const {
  auto address = reinterpret_cast<const std::uint8_t*>(word);
  for (const Space& space : spaces_) {
    // The address may lie anywhere inside a block in use, not just at its start. The end is set by
    // the size asked for and not by the larger capacity.
    if (!space.inUse || address < space.data.get() || address >= space.data.get() + space.size) continue;
    if ((address - space.data.get()) % sizeof(char16_t) != 0) return false;
    // Counts the whole units from the address to the end: a size of 8 bytes and an offset of 2
    // leave 3. The search for the zero stops there, and units excludes the terminator.
    std::size_t available = (space.size - static_cast<std::size_t>(address - space.data.get())) / sizeof(char16_t);
    const char16_t* text = reinterpret_cast<const char16_t*>(address);
    for (std::size_t i = 0; i < available; ++i) {
      if (text[i] == 0) {
        *units = i;
        return true;
      }
    }
    return false;
  }
  return false;
}

std::int32_t Instance::HandleOnce() {
  // A request that arrives from now on asks for a further call, even if this one has not yet
  // finished.
  block_->due.store(false);
  Enter();
  // Only the low 16 bits are the answer, so 0x00050001 counts as 1.
  auto answer = static_cast<std::int32_t>(library_.copy_->handleRunObject(&Object()) & 0xFFFF);
  lastHandleAnswer_ = answer;
  ++handleCount_;
  Leave();
  return answer;
}

bool Instance::HandleDue() const { return block_->due.load(); }

int Instance::RequestHandleCount() const { return block_->requests.load(); }

int Instance::WrongThreadCalls() const { return block_->wrongThread.load(); }

int Instance::LateCalls() const { return block_->late.load(); }

bool Instance::RunFrames(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet,
                         bool stopWhenIdle) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto lastActivity = Clock::now();
  for (;;) {
    if (waitHit_) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // A destroyed object has nothing left to do: that counts as idle, but a wait for a condition
    // has failed.
    if (destroyed_) return stopWhenIdle;
    if (block_->due.load() || lastHandleAnswer_ != 1) {
      HandleOnce();
      lastActivity = Clock::now();
      if (lastHandleAnswer_ == 0 && !block_->due.load()) {
        // the next frame
        std::unique_lock<std::mutex> hold(block_->mutex);
        block_->arrived.wait_for(hold, 1ms, [&] { return block_->due.load(); });
      }
      continue;
    }
    auto arrival = Clock::time_point(std::chrono::nanoseconds(block_->lastArrival.load()));
    auto since = std::max(lastActivity, arrival);
    if (stopWhenIdle && now - since >= quiet) return true;
    // Sleeps until the quiet period could end, or the deadline if sooner. A request wakes it
    // early, and the loop then looks at everything afresh.
    auto until = stopWhenIdle ? std::min(since + quiet, deadline) : deadline;
    std::unique_lock<std::mutex> hold(block_->mutex);
    block_->arrived.wait_until(hold, until, [&] { return block_->due.load(); });
  }
}

bool Instance::RunUntilIdle(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet) {
  waitingFor_ = kNoCondition;
  waitHit_ = false;
  return RunFrames(timeout, quiet, true);
}

bool Instance::RunUntilTriggered(int condition, std::chrono::milliseconds timeout) {
  waitingFor_ = condition;
  waitHit_ = false;
  bool hit = false;
  try {
    hit = RunFrames(timeout, 0ms, false);
  } catch (...) {
    waitingFor_ = kNoCondition;
    throw;
  }
  hit = hit && waitHit_;
  waitingFor_ = kNoCondition;
  waitHit_ = false;
  return hit;
}

int LateCallsAnywhere() { return lateAnywhere.load(); }

// ---------------------------------------------------------------------------
// Text

std::u16string Widen(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, as no sequence yields more units than it has bytes: four bytes give two
  // units.
  out.reserve(utf8.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  while (i < utf8.size()) {
    unsigned char lead = byte(i);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, length = 2, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, length = 3, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, length = 4, minimum = 0x10000;
    } else {
      // A continuation byte without a lead, or a byte from F8 up, is replaced on its own and
      // decoding goes on with the next byte.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length && i + k < utf8.size() && (byte(i + k) & 0xC0) == 0x80; ++k) {
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // One replacement stands for the lead and the continuation bytes read with it. In E2 82 41 the
    // first two bytes become U+FFFD and the 41 is then read as the letter A.
    if (k < length || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += k;
      continue;
    }
    i += length;
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
      // D83D and whose lower ten bits give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Narrow(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The
      // second unit is skipped as already used.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form, so it becomes the replacement
      // character.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace hostsim
