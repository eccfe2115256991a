// The definition text as Initialize reads it: the first line, the JSON parse,
// the AceInfo records, the property records and the settings size, with every
// message box the text causes.
#include <json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Definition.h"
#include "Frame.h"
#include "Platform.h"

namespace {

void MK_STDCALL DropBox(const char16_t*, const char16_t*, int) {}

// Reads every text a host could reach through the records, so that the
// sanitizers see a pointer that leads nowhere.
std::size_t Measure(const char16_t* text) {
  std::size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Marrowkit::Platform::SetMessageBoxHandler(&DropBox);
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  _json_value* root = Marrowkit::Frame::ParseDefinitionText(text, error);
  if (root == nullptr) return 0;

  Marrowkit::ExtensionDefinition definition(root);
  std::size_t total = 0;
  for (const Marrowkit::AceKind kind :
       {Marrowkit::AceKind::Action, Marrowkit::AceKind::Condition, Marrowkit::AceKind::Expression}) {
    for (const Marrowkit::AceInfo& info : definition.AceInfos(kind)) total += info.WordCount();
    for (std::size_t i = 0; i < definition.DeclaredCount(kind) + 1; ++i) {
      std::int64_t count = 0;
      total += definition.NumAutoProps(kind, i, count) ? 1 : 0;
      total += static_cast<std::size_t>(definition.AutoCount(kind, i) + 1);
    }
  }
  for (const Marrowkit::PropertyRecord* record = definition.PropertyRecords(); record->id != 0;
       ++record) {
    total += Measure(record->title) + Measure(record->info);
  }
  std::uint16_t settingsSize = 0;
  Marrowkit::ComputeSettingsSize(definition, settingsSize);
  return total == static_cast<std::size_t>(-1) ? 1 : 0;
}
