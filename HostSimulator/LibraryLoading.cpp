// Loading a library as the host does: one copy per file, its entry points,
// the message-box handler the host installs in it, and the Library calls
// that pass the host record to the entry points.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "HostPlatform.h"
#include "HostSimulator.h"
#include "LibraryCopy.h"

namespace hostsim {

using Marrowkit::HostWord;
using Marrowkit::InfoRecord;

namespace {

// Null marks a free slot. The entries are atomic because the handlers read them without
// registryMutex, while the Library constructor fills them under it.
std::array<std::atomic<Library::Copy*>, kSlots> slotCopies{};
std::mutex registryMutex;
// Keyed by the system's handle, so opening a loaded file again leads to the same copy. The
// shared_ptr held here keeps a registered copy alive after the last Library using it is gone, and
// with it the raw pointer in slotCopies.
std::map<void*, std::shared_ptr<Library::Copy>>& Registry() {
  static auto* registry = new std::map<void*, std::shared_ptr<Library::Copy>>();  // copies live on
  return *registry;
}

// The observer is copied under the lock but called after its release, so it may itself call
// MessageBoxes or OnMessageBox; with the lock held that would deadlock.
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
      observer = copy->observer;
    }
    if (observer) observer(box);
  } catch (...) {
    // a box that cannot be recorded is dropped; nothing may reach the library
  }
}

template <std::size_t... I>
constexpr std::array<BoxHandlerFn, sizeof...(I)> MakeBoxHandlers(std::index_sequence<I...>) {
  return {&BoxHandler<I>...};
}
constexpr auto kBoxHandlers = MakeBoxHandlers(std::make_index_sequence<kSlots>());

// Fn is deduced from the member being filled, which gives the raw symbol its calling signature. A
// missing export throws, so the entry points resolved this way are never left null.
template <typename Fn>
void Resolve(void* handle, const char* name, Fn& target, const std::filesystem::path& path) {
  void* symbol = platform::FindExport(handle, name);
  if (symbol == nullptr) {
    throw LoadError(LoadError::Reason::MissingExport, path.string() + ": missing export " + name);
  }
  target = reinterpret_cast<Fn>(symbol);
}

void ResolveEntryPoints(Library::Copy& copy, const std::filesystem::path& path) {
  void* handle = copy.handle;
  // Where the system loader runs the attach, dllMain stays null, and the constructor takes that as
  // the sign to skip its own attach call.
  if (platform::kHostRunsAttach) Resolve(handle, "DllMain", copy.dllMain, path);
  Resolve(handle, "Initialize", copy.initialize, path);
  Resolve(handle, "Free", copy.free, path);
  Resolve(handle, "GetInfos", copy.getInfos, path);
  Resolve(handle, "GetDependencies", copy.getDependencies, path);
  Resolve(handle, "LoadObject", copy.loadObject, path);
  Resolve(handle, "UnloadObject", copy.unloadObject, path);
  Resolve(handle, "GetRunObjectDataSize", copy.getRunObjectDataSize, path);
  Resolve(handle, "GetRunObjectInfos", copy.getRunObjectInfos, path);
  Resolve(handle, "CreateRunObject", copy.createRunObject, path);
  Resolve(handle, "DestroyRunObject", copy.destroyRunObject, path);
  Resolve(handle, "HandleRunObject", copy.handleRunObject, path);
  Resolve(handle, "PauseRunObject", copy.pauseRunObject, path);
  Resolve(handle, "ContinueRunObject", copy.continueRunObject, path);
}

}  // namespace

// No range check: the slot must be below kSlots.
Library::Copy* CopyInSlot(std::size_t slot) { return slotCopies[slot].load(); }

// Counts units up to the terminator, so the text must end in a zero unit.
std::u16string CopyWide(const char16_t* text) {
  if (text == nullptr) return {};
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return std::u16string(text, n);
}

// registryMutex is held to the end, attach included, so two threads opening one file cannot both
// create a copy. The mutex is not recursive: nothing called from here may construct another
// Library on this thread.
Library::Library(std::filesystem::path path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> hold(registryMutex);
  std::string why;
  void* handle = platform::OpenLibrary(path_, &why);
  if (handle == nullptr) {
    throw LoadError(LoadError::Reason::CannotOpen, "cannot open " + path_.string() + ": " + why);
  }
  auto& registry = Registry();
  auto found = registry.find(handle);
  if (found != registry.end()) {
    // A file already loaded shares its copy, slot and recorded boxes, and is neither attached nor
    // given a box handler a second time.
    copy_ = found->second;
    platform::CloseLibrary(handle);  // the copy keeps its first reference
    return;
  }

  auto copy = std::make_shared<Copy>();
  copy->handle = handle;
  try {
    // No slot is taken yet at this point, so closing the handle undoes the whole load.
    ResolveEntryPoints(*copy, path_);
  } catch (...) {
    platform::CloseLibrary(handle);
    throw;
  }

  std::size_t slot = kSlots;
  // Takes the lowest free slot; slot keeps the value kSlots when there is none.
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (slotCopies[i].load() == nullptr) {
      slot = i;
      break;
    }
  }
  if (slot == kSlots) {
    platform::CloseLibrary(handle);
    throw LoadError(LoadError::Reason::CannotOpen, "too many library copies loaded in this host");
  }
  copy->slot = slot;
  // Filled before any entry point is called, so the handlers of this slot find their copy from the
  // first call on.
  slotCopies[slot].store(copy.get());
  copy->host.record.hostService = HostServiceOfSlot(slot);

  // Reason 1 is DLL_PROCESS_ATTACH, and an answer of 0 means the library refuses to load.
  if (copy->dllMain != nullptr && copy->dllMain(handle, 1, nullptr) == 0) {
    // A library that refuses its attach is not loaded; the slot stays taken
    // since the copy cannot be unmapped safely after running its code.
    throw LoadError(LoadError::Reason::CannotOpen, path_.string() + ": DllMain answered 0");
  }
  // This export is optional, unlike the entry points: without it the library still loads and
  // captures stays false.
  void* install = platform::FindExport(handle, "MarrowkitSetMessageBoxHandler");
  if (install != nullptr) {
    reinterpret_cast<SetBoxHandlerFn>(install)(kBoxHandlers[slot]);
    copy->captures = true;
  }
  // Registered last, so a load that threw earlier leaves no entry for a later attempt to find.
  registry.emplace(handle, copy);
  copy_ = std::move(copy);
}

// Frees when this object's Initialize succeeded and Free has not been called since. The copy
// itself stays loaded.
Library::~Library() {
  if (initialized_) copy_->free(&copy_->host.record);
}

void* Library::Handle() const { return copy_->handle; }

// The flag belongs to this Library object, not to the shared copy, so a second Library on the same
// file initializes for itself. Any answer but 0 leaves the flag as it was.
std::int32_t Library::Initialize() {
  auto answer = static_cast<std::int32_t>(copy_->initialize(&copy_->host.record, 0));
  if (answer == 0) initialized_ = true;
  return answer;
}

// The flag is cleared first, so the destructor does not free a second time.
std::int32_t Library::Free() {
  initialized_ = false;
  return static_cast<std::int32_t>(copy_->free(&copy_->host.record));
}

std::uint32_t Library::GetInfos(std::int32_t code) { return copy_->getInfos(code); }

const char16_t* const* Library::Dependencies() { return copy_->getDependencies(); }

// The record is zeroed first, so fields the library leaves alone read as 0. It is returned
// whatever the library answered; the answer is kept in lastInfosAnswer_.
InfoRecord Library::RunObjectInfos() {
  InfoRecord info;
  std::memset(&info, 0, sizeof info);
  lastInfosAnswer_ = static_cast<std::int32_t>(copy_->getRunObjectInfos(&copy_->host.record, &info));
  return info;
}

// Asks the library once per Library object and hands out the stored record afterwards;
// RunObjectInfos asks anew at each call.
const InfoRecord& Library::InstanceInfos() {
  if (!haveInfos_) {
    infos_ = RunObjectInfos();
    haveInfos_ = true;
  }
  return infos_;
}

// Asks with a zeroed settings record, that is, with no checkbox ticked.
std::int32_t Library::GetRunObjectDataSize() {
  std::uint8_t settings[kSettingsSize] = {};
  return static_cast<std::int32_t>(copy_->getRunObjectDataSize(&copy_->host.record, settings));
}

// Uses the library's settings size if InstanceInfos has already fetched it, and kSettingsSize
// otherwise. The buffer is a member, so it outlives the call, and unloadObject follows whatever
// loadObject answered.
std::int32_t Library::LoadObject(std::uint8_t checkboxBits) {
  std::vector<std::uint8_t>& settings = loadSettings_;
  settings.assign(std::max<std::size_t>(kSettingsSize, haveInfos_ ? infos_.settingsSize : 0), 0);
  settings[Marrowkit::kSettingsLeadingBytes] = checkboxBits;
  const char16_t noFile[] = u"";
  auto answer = static_cast<std::int32_t>(
      copy_->loadObject(&copy_->host.record, noFile, settings.data(), 0));
  copy_->unloadObject(&copy_->host.record, settings.data(), 0);
  return answer;
}

// Null when the library has no such export.
void* Library::Symbol(const char* name) { return platform::FindExport(copy_->handle, name); }

Marrowkit::HostRecord* Library::Record() { return &copy_->host.record; }

const std::vector<HostServiceCall>& Library::HostServiceCalls() { return copy_->serviceCalls; }

// Returns a copy taken under the lock, so the caller can walk it while further boxes arrive.
std::vector<MessageBox> Library::MessageBoxes() {
  std::lock_guard<std::mutex> hold(copy_->mutex);
  return copy_->boxes;
}

void Library::ClearMessageBoxes() {
  std::lock_guard<std::mutex> hold(copy_->mutex);
  copy_->boxes.clear();
}

bool Library::CapturesMessageBoxes() const { return copy_->captures; }

// The observer is stored in the copy, so it replaces one set through another Library on the same
// file. An empty function turns it off, though a box already being handled may still reach the
// previous observer.
void Library::OnMessageBox(std::function<void(const MessageBox&)> observer) {
  std::lock_guard<std::mutex> hold(copy_->mutex);
  copy_->observer = std::move(observer);
}

}  // namespace hostsim
