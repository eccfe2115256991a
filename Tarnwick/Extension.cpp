#include "Extension.h"
#include "Records/Bucket.h"
#include "Records/LifecycleRule.h"
#include "Records/Object.h"
#include "Records/Project.h"

namespace {

// U+0020, U+00A0, U+1680, U+180E, U+2000 to U+200B, U+202F, U+205F, U+3000, U+FEFF.
constexpr char16_t kWhitespaceChars[] =
    u"\u0020\u00A0\u1680\u180E\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
    u"\u200A\u200B\u202F\u205F\u3000\uFEFF";

template <typename T>
struct InstanceAllocator {
  using value_type = T;
  InstanceAllocator() = default;
  template <typename U>
  InstanceAllocator(const InstanceAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(Extension::instanceBlocks.allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) { Extension::instanceBlocks.release(block); }
  template <typename U>
  bool operator==(const InstanceAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const InstanceAllocator<U>&) const { return false; }
};

}  // namespace

Extension::InstanceBlocks Extension::instanceBlocks = {
    [](std::size_t bytes) { return ::operator new(bytes); },
    [](void* block) { ::operator delete(block); }};

Extension* Extension::Create(Marrowkit::RunObject* runObject, const void* settingsRecord,
                             const void* /*creationRecord*/) {
  auto extension =
      std::allocate_shared<Extension>(InstanceAllocator<Extension>(), runObject, settingsRecord);
  extension->frameReference_ = extension;
  // What the settings could not take, and a pipeline that cannot send, are
  // the game's first error events.
  const Settings& settings = extension->pipeline_.Config();
  if (!settings.fileProblem.empty()) extension->ReportError(Utf16(settings.fileProblem), u"Reading the settings file");
  for (const std::string& problem : settings.environmentProblems)
    extension->ReportError(Utf16(problem), u"Reading the settings");
  if (const std::string& problem = extension->pipeline_.StartProblem(); !problem.empty())
    extension->ReportError(Utf16(problem), u"Creating the object");
  return extension.get();
}

// Requests in flight hold their own references to the instance, so it may
// live on briefly; cutting the host link first guarantees that nothing they
// do afterwards reaches the RunObject the host is about to free.
void Extension::Destroy(Extension* extension) noexcept {
  if (extension == nullptr) return;
  extension->host_.Cut();
  extension->stopTransfers_->store(true);
  extension->pipeline_.StopRetries();
  std::shared_ptr<Extension> last;
  {
    Lock hold(extension->eventLock_);
    extension->pendingErrors_.clear();
    extension->pendingEvents_.clear();
    last = std::move(extension->frameReference_);
  }
}

Extension::Extension(Marrowkit::RunObject* runObject, const void* settingsRecord)
    : host_(runObject),
      pipeline_(Settings::Load()),
      whitespaceChars_(kWhitespaceChars),
      fullInfoOnEveryProject_(Marrowkit::SettingsCheckboxBit(settingsRecord, 0)),
      fullInfoOnEveryBucket_(Marrowkit::SettingsCheckboxBit(settingsRecord, 1)) {
  BindCatalogue();
}

Extension::~Extension() = default;

void Extension::UnlinkedAction(int, Marrowkit::RunObject*, HostWord, HostWord) {}

bool Extension::UnlinkedCondition(int, Marrowkit::RunObject*, HostWord, HostWord) { return false; }

Extension::HostWord Extension::UnlinkedExpression(int, Marrowkit::RunObject*, HostWord) { return 0; }

std::shared_ptr<Extension::Bucket> Extension::SelectedBucket() {
  Lock hold(dataLock_);
  return selectedBucket_;
}
