// The records the host makes: the host record's service routine, and per
// instance the run header with its routines, the RunObject, the settings and
// creation records, and the string space handed out during calls.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "HostSimulator.h"
#include "InstanceBlock.h"
#include "LibraryCopy.h"

namespace hostsim {

using Marrowkit::HostWord;
using Marrowkit::RunObject;

namespace {

// The routine's parameters carry nothing that the host chose, so each slot gets its own
// instantiation and N tells it which copy is calling. Exceptions stop here: when recording a call
// fails, only the record is lost and the library still gets 0.
template <std::size_t N>
HostWord MK_STDCALL ServiceHandler(void* first, HostWord code, HostWord a, HostWord b, HostWord c) {
  Library::Copy* copy = CopyInSlot(N);
  if (copy == nullptr) return 0;
  try {
    std::lock_guard<std::mutex> hold(copy->mutex);
    copy->serviceCalls.push_back(HostServiceCall{first, code, {a, b, c}});
  } catch (...) {
  }
  return 0;
}

template <std::size_t... I>
constexpr std::array<Marrowkit::HostServiceRoutine, sizeof...(I)> MakeServiceHandlers(
    std::index_sequence<I...>) {
  return {&ServiceHandler<I>...};
}
// Entry i is ServiceHandler<i>, so slot 2 is served by the instantiation that looks up copy 2.
constexpr auto kServiceHandlers = MakeServiceHandlers(std::make_index_sequence<kSlots>());

// Every instance block made in this process (never destroyed either).
std::mutex keptMutex;
std::vector<Instance::Block*>& KeptBlocks() {
  static auto* blocks = new std::vector<Instance::Block*>();
  return *blocks;
}

}  // namespace

// The slot is not range-checked; it must be below kSlots.
Marrowkit::HostServiceRoutine HostServiceOfSlot(std::size_t slot) { return kServiceHandlers[slot]; }

Instance::Block* Routines::BlockOf(RunObject* ro) {
  if (ro == nullptr || ro->runHeader == nullptr) return nullptr;
  // The cast holds because the run header is the first member of HeaderBlock and so shares its
  // address. A member placed before it would break the way back to the block.
  return reinterpret_cast<HeaderBlock*>(ro->runHeader)->block;
}

Instance* Routines::HostSide(RunObject* ro) {
  Instance::Block* block = BlockOf(ro);
  if (block == nullptr) return nullptr;
  // Checked before the owner is read, so a call from another thread never gets the Instance and
  // counts as wrongThread even when it is also late.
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

HostWord MK_STDCALL Routines::StringSpace(RunObject* ro, HostWord, HostWord bytes) {
  Instance* owner = HostSide(ro);
  if (owner == nullptr) return 0;
  try {
    return owner->StringSpaceFromLibrary(static_cast<std::size_t>(bytes));
  } catch (...) {
    return 0;
  }
}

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
    std::lock_guard<std::mutex> hold(keptMutex);
    KeptBlocks().push_back(block_);
  }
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
  // A negative answer becomes 0, and the next line raises anything smaller than a RunObject, so
  // Object() always has a whole record behind it.
  auto size = static_cast<std::size_t>(std::max<std::int32_t>(
      library.copy_->getRunObjectDataSize(library.Record(), block_->settings.data()), 0));
  size = std::max(size, sizeof(RunObject));
  // Rounds up to whole 8-byte words: 100 bytes give 107 / 8 = 13 words, or 104 bytes.
  block_->object.assign((size + 7) / 8, 0);
  Object().runHeader = &block_->header.header;
  // The run header and the owner must be in place before createRunObject, since a host routine
  // called during creation would otherwise find no block or count as late.
  block_->owner.store(this);

  frames_.reserve(16);
  spaces_.reserve(16);
  triggered_.reserve(64);
  library.copy_->createRunObject(&Object(), block_->settings.data(), block_->creation);
}

Instance::~Instance() {
  try {
    // With a call still open Destroy would only set pendingDestroy_, and no later frame of this
    // object could act on it.
    depth_ = 0;
    Destroy();
  } catch (...) {
  }
  // The block outlives the Instance; with a null owner, late calls are counted instead of
  // following a dangling pointer.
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
  // Set before the library is called, so a Destroy reached from inside destroyRunObject returns at
  // once.
  destroyed_ = true;
  library_.copy_->destroyRunObject(&Object(), 0);
  // Set only after the library returns, so host routines it calls during its teardown still find
  // their owner.
  block_->destroyed.store(true);
}

RunObject& Instance::Object() { return *reinterpret_cast<RunObject*>(block_->object.data()); }

const std::uint8_t* Instance::SettingsRecord() const { return block_->settings.data(); }

HostWord Instance::StringSpaceFromLibrary(std::size_t bytes) {
  if (refuseStringSpace_) return 0;
  Space* chosen = nullptr;
  // First fit among free blocks: a 10-byte request makes a block of capacity 64, which a 50-byte
  // request can reuse once it is freed.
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
    // Growing the vector moves only the owning pointers, so texts handed out earlier keep their
    // addresses.
    spaces_.push_back(std::move(space));
    chosen = &spaces_.back();
  }
  chosen->inUse = true;
  // The requested size, not the capacity, is what OwnsText searches, so stale bytes beyond it are
  // never read as text.
  chosen->size = bytes;
  std::memset(chosen->data.get(), 0, bytes);
  return reinterpret_cast<HostWord>(chosen->data.get());
}

// Memory is kept for reuse, so an answer's text must be copied out before the next request can
// overwrite it.
void Instance::FreeStringSpace() {
  for (Space& space : spaces_) space.inUse = false;
}

std::size_t Instance::StringSpaceBlocks() const {
  return static_cast<std::size_t>(
      std::count_if(spaces_.begin(), spaces_.end(), [](const Space& s) { return s.inUse; }));
}

// The address may lie inside a block, not just at its start, but a terminator must follow within
// the requested size. At offset 4 of a 10-byte block 3 units remain, so "ab" plus its zero passes
// with *units = 2. On false, *units is left untouched.
bool Instance::OwnsText(HostWord word, std::size_t* units) const {
  auto address = reinterpret_cast<const std::uint8_t*>(word);
  for (const Space& space : spaces_) {
    if (!space.inUse || address < space.data.get() || address >= space.data.get() + space.size) continue;
    if ((address - space.data.get()) % sizeof(char16_t) != 0) return false;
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

}  // namespace hostsim
