// The library's one C boundary with the host: the fourteen exports, the three
// routine-array routines, and the frame's extra exports for in-process hosts.
// Every call is caught here: no exception crosses into the host. Every result
// is a full 32-bit value, so hosts reading either width agree.
#include <cstdint>
#include <cstring>
#include <string>

#include "../../../Tarnwick/Extension.h"
#include "Definition.h"
#include "DiagnosticExports.h"
#include "Dispatch.h"
#include "Frame.h"
#include "FrameText.h"
#include "Platform.h"
#include "TextCodec.h"

// On Windows the module definition file (Tarnwick/Tarnwick.def) names the
// exports; elsewhere default visibility and the version script do.
#ifdef _WIN32
#define MK_EXPORT extern "C"
#else
// C linkage keeps the names unmangled, which lookup by name depends on; the visibility attribute
// keeps them exported even when the build hides symbols by default.
#define MK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using Marrowkit::HostRecord;
using Marrowkit::HostWord;
using Marrowkit::InfoRecord;
using Marrowkit::RunObject;

namespace Marrowkit {

HostWord MK_STDCALL ActionEntry(RunObject* runObject, HostWord first, HostWord second) {
  try {
    return Dispatch::RouteAction(runObject, first, second);
  } catch (...) {
    // The same value a completed action gives, so the host cannot tell a failed action from a
    // finished one.
    return 0;
  }
}

HostWord MK_STDCALL ConditionEntry(RunObject* runObject, HostWord first, HostWord second) {
  try {
    return Dispatch::RouteCondition(runObject, first, second);
  } catch (...) {
    // A condition that throws counts as false.
    return 0;
  }
}

HostWord MK_STDCALL ExpressionEntry(RunObject* runObject, HostWord word) {
  try {
    return Dispatch::Expression(runObject, word);
  } catch (...) {
    // A plain 0 would be read as a null text pointer if the expression returns text, so the
    // fallback is chosen by the declared result kind.
    return Dispatch::FailedExpression(runObject);
  }
}

}  // namespace Marrowkit

namespace {

void ShowObjectNotCreated(const char* why) noexcept {
  try {
    Marrowkit::ShowFrameBox("Marrowkit - Error",
                            ("The object could not be created (" + std::string(why) +
                             "); it does nothing in this frame.")
                                .c_str(),
                            Marrowkit::BoxIcon::Error);
  } catch (...) {
  }
}

}  // namespace

MK_EXPORT std::int32_t MK_STDCALL DllMain(void* module, std::uint32_t reason, void* /*reserved*/) {
  // Process attach: the library stays loaded from now on. No thread starts
  // here (the loader's lock is held); the HTTP worker pool starts with the
  // first object. Thread notifications and the detach need nothing.
  if (reason == 1) {
    Marrowkit::Frame::StoreModuleHandle(module);
    Marrowkit::Platform::PinModule();
  }
  // A nonzero answer to process attach tells the loader to keep the library; 0 would make the load
  // fail.
  return 1;
}

MK_EXPORT std::int32_t MK_STDCALL Initialize(HostRecord* /*host*/, std::int32_t /*quiet*/) {
  try {
    const std::int32_t answer = Marrowkit::Frame::Initialize();
    // Binding must follow a successful Initialize because the link tables it fills belong to the
    // definition built there. An exception while binding is reported as -1, like a failed load.
    if (answer == 0) Extension::BindCatalogue();
    return answer;
  } catch (...) {
    return -1;
  }
}

// Releases nothing: the definition and the pinned library stay for the life of the process.
MK_EXPORT std::int32_t MK_STDCALL Free(HostRecord* /*host*/) { return 0; }

MK_EXPORT std::uint32_t MK_STDCALL GetInfos(std::int32_t code) {
  switch (code) {
    case 0:
      return 0x300;
    case 2:
      return 0x100;
    case 6:
      return 2;
    case 7:
      return 0xFE;
    case 8:
      return 1;
    // Codes without an entry above answer 0.
    default:
      return 0;
  }
}

MK_EXPORT const char16_t** MK_STDCALL GetDependencies() {
  try {
    return Marrowkit::Frame::Dependencies();
  } catch (...) {
    return nullptr;
  }
}

MK_EXPORT std::int32_t MK_STDCALL LoadObject(HostRecord* host, const char16_t* /*fileName*/,
                                             void* settingsRecord, std::int32_t /*reserved*/) {
  // Both the host record and its service pointer may be null; the call is then skipped and the
  // object still loads with 0.
  if (host != nullptr && host->hostService != nullptr) {
    host->hostService(settingsRecord, 18, 0, 0, 0);
  }
  return 0;
}

MK_EXPORT void MK_STDCALL UnloadObject(HostRecord* /*host*/, void* /*settingsRecord*/,
                                       std::int32_t /*reserved*/) {}

MK_EXPORT std::int32_t MK_STDCALL GetRunObjectDataSize(HostRecord* /*host*/,
                                                       void* /*settingsRecord*/) {
  // Taken from the structure itself, so a field added to RunObject changes the size reported to
  // the host with no edit here.
  return static_cast<std::int32_t>(sizeof(RunObject));
}

// Answers 1 even when the record is null, no definition is loaded or filling it throws, so the
// result says nothing about whether the record was filled.
MK_EXPORT std::int32_t MK_STDCALL GetRunObjectInfos(HostRecord* /*host*/, InfoRecord* info) {
  try {
    if (info != nullptr) Marrowkit::Frame::FillRunObjectInfos(*info);
  } catch (...) {
  }
  return 1;
}

MK_EXPORT std::int32_t MK_STDCALL CreateRunObject(RunObject* runObject, void* settingsRecord,
                                                  void* creationRecord) {
  if (runObject == nullptr) return 0;
  Extension* extension = nullptr;
  // Without an instance no error event can reach the game: a box tells why
  // the object does nothing.
  try {
    extension = Extension::Create(runObject, settingsRecord, creationRecord);
  } catch (const std::exception& failure) {
    extension = nullptr;
    ShowObjectNotCreated(failure.what());
  } catch (...) {
    extension = nullptr;
    ShowObjectNotCreated("an unknown failure");
  }
  runObject->extension = extension;
  return 0;
}

MK_EXPORT std::int32_t MK_STDCALL DestroyRunObject(RunObject* runObject, std::int32_t /*fast*/) {
  if (runObject == nullptr || runObject->extension == nullptr) return 0;
  Extension::Destroy(runObject->extension);
  // Cleared after the destruction so that a repeated destroy, or a later call on the same run
  // object, finds null and returns early instead of using a dead instance.
  runObject->extension = nullptr;
  return 0;
}

MK_EXPORT std::uint32_t MK_STDCALL HandleRunObject(RunObject* runObject) {
  try {
    // A run object without an instance gets the same answer, 1, as one whose handling throws.
    if (runObject == nullptr || runObject->extension == nullptr) return 1;
    // The cast keeps the low 16 bits and the return type widens them with zeros, so -1 reaches the
    // host as 0xFFFF and not as 0xFFFFFFFF.
    return static_cast<std::uint16_t>(runObject->extension->HandleQueues());
  } catch (...) {
    return 1;
  }
}

namespace {

// Shared by the two exports below. The extension's method takes no argument, so it is not told
// which of the two the host called.
std::int32_t PauseOrContinue(RunObject* runObject) {
  try {
    if (runObject != nullptr && runObject->extension != nullptr) {
      runObject->extension->PauseOrContinue();
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace

MK_EXPORT std::int32_t MK_STDCALL PauseRunObject(RunObject* runObject) {
  return PauseOrContinue(runObject);
}

MK_EXPORT std::int32_t MK_STDCALL ContinueRunObject(RunObject* runObject) {
  return PauseOrContinue(runObject);
}

// ---- Extra exports for in-process hosts and diagnostics -------------------

MK_EXPORT void MK_STDCALL MarrowkitSetMessageBoxHandler(MarrowkitMessageBoxHandler handler) {
  Marrowkit::Platform::SetMessageBoxHandler(handler);
}

MK_EXPORT std::int32_t MK_STDCALL MarrowkitAceInfoCount(std::int32_t kind) {
  const Marrowkit::ExtensionDefinition* definition = Marrowkit::Definition();
  // The range is checked before the cast because the kind indexes arrays of three elements.
  if (definition == nullptr || kind < 0 || kind > 2) return -1;
  return static_cast<std::int32_t>(
      definition->AceInfos(static_cast<Marrowkit::AceKind>(kind)).size());
}

// Passing null words or a capacity of 0 copies nothing and still returns the length, so a caller
// can ask first and then allocate. A record with three parameters has 4 + 2 * 3 = 10 words; a
// capacity of 4 copies just the leading four.
MK_EXPORT std::int32_t MK_STDCALL MarrowkitAceInfo(std::int32_t kind, std::int32_t index,
                                                   std::uint16_t* words, std::int32_t capacity) {
  const Marrowkit::ExtensionDefinition* definition = Marrowkit::Definition();
  if (definition == nullptr || kind < 0 || kind > 2 || index < 0) return -1;
  const auto& infos = definition->AceInfos(static_cast<Marrowkit::AceKind>(kind));
  if (static_cast<std::size_t>(index) >= infos.size()) return -1;
  const Marrowkit::AceInfo& info = infos[static_cast<std::size_t>(index)];
  const auto count = static_cast<std::int32_t>(info.WordCount());
  if (words != nullptr && capacity > 0) {
    std::memcpy(words, info.words,
                sizeof(std::uint16_t) * static_cast<std::size_t>(capacity < count ? capacity : count));
  }
  return count;
}

MK_EXPORT const Marrowkit::PropertyRecord* MK_STDCALL MarrowkitPropertyRecords() {
  const Marrowkit::ExtensionDefinition* definition = Marrowkit::Definition();
  // The pointer leads into storage the definition owns: the caller must not free it, and stops at
  // the all-zero record because no count is given.
  return definition != nullptr ? definition->PropertyRecords() : nullptr;
}

MK_EXPORT std::int32_t MK_STDCALL MarrowkitConvertUtf8ToWide(const char* bytes, std::int32_t length,
                                                             char16_t* out, std::int32_t capacity) {
  try {
    // A null pointer is accepted together with length 0 and converts to an empty text; a negative
    // length or a null with a positive length gives -1.
    if (length < 0 || (bytes == nullptr && length > 0)) return -1;
    const std::u16string wide =
        Marrowkit::ConvertUtf8ToWide(std::string_view(bytes, static_cast<std::size_t>(length)));
    // The return value is the full length even when fewer units are copied, so a result above the
    // capacity means the text was cut. No terminator is written.
    if (out != nullptr && capacity > 0) {
      const std::size_t n = wide.size() < static_cast<std::size_t>(capacity)
                                ? wide.size()
                                : static_cast<std::size_t>(capacity);
      // The capacity counts 16-bit units while memcpy counts bytes, hence the multiplication.
      std::memcpy(out, wide.data(), n * sizeof(char16_t));
    }
    return static_cast<std::int32_t>(wide.size());
  } catch (...) {
    return -1;
  }
}

// Length counts 16-bit units and capacity counts bytes, and one unit can need up to three bytes:
// the euro sign is one unit and three bytes, so a capacity of 2 receives two of them while the
// result is 3. As in the other direction, nothing terminates the output.
MK_EXPORT std::int32_t MK_STDCALL MarrowkitConvertWideToUtf8(const char16_t* wide,
                                                             std::int32_t length, char* out,
                                                             std::int32_t capacity) {
  try {
    if (length < 0 || (wide == nullptr && length > 0)) return -1;
    const std::string utf8 =
        Marrowkit::ConvertWideToUtf8(std::u16string_view(wide, static_cast<std::size_t>(length)));
    if (out != nullptr && capacity > 0) {
      const std::size_t n = utf8.size() < static_cast<std::size_t>(capacity)
                                ? utf8.size()
                                : static_cast<std::size_t>(capacity);
      std::memcpy(out, utf8.data(), n);
    }
    return static_cast<std::int32_t>(utf8.size());
  } catch (...) {
    return -1;
  }
}
