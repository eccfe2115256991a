// The process-wide extension definition: the parsed definition JSON, the
// AceInfo records per declared action, condition and expression, the routine
// arrays handed to the host, the link tables the extension fills, and the
// property records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostInterface.h"
#include "Marrowkit.h"
#include "PropertyRecord.h"

struct _json_value;

namespace Marrowkit {

constexpr std::size_t kKindCount = 3;

inline std::size_t KindIndex(AceKind kind) { return static_cast<std::size_t>(kind); }

// Parameter type codes that dispatch tells apart.
constexpr std::uint16_t kCodeNumber = 22;
constexpr std::uint16_t kCodeText = 45;
constexpr std::uint16_t kCodeFile = 40;
constexpr std::uint16_t kCodeExpressionNumber = 1;
constexpr std::uint16_t kCodeExpressionText = 3;

// Result kinds of an expression.
constexpr std::uint16_t kResultInteger = 0;
constexpr std::uint16_t kResultText = 1;
constexpr std::uint16_t kResultFloat = 2;

// One ACE's record, a block of 16-bit words: float mask, number, flags,
// parameter count, one type code per parameter, then as many zero words.
struct AceInfo {
  std::uint16_t words[4 + 2 * kMaxParameters] = {};

  std::uint16_t FloatMask() const { return words[0]; }
  std::uint16_t Number() const { return words[1]; }
  std::uint16_t Flags() const { return words[2]; }
  std::uint16_t ParameterCount() const { return words[3]; }
  // Type code of parameter i; 0 past the declared ones.
  std::uint16_t TypeCode(std::size_t i) const { return i < kMaxParameters ? words[4 + i] : 0; }
  bool IsFloat(std::size_t i) const { return i < kMaxParameters && ((words[0] >> i) & 1u); }
  // Number of meaningful words: the four leading ones and two per parameter.
  std::size_t WordCount() const { return 4 + 2 * static_cast<std::size_t>(words[3]); }
};

class ExtensionDefinition {
 public:
  // Takes ownership of the parsed root.
  explicit ExtensionDefinition(_json_value* root);
  ~ExtensionDefinition();

  ExtensionDefinition(const ExtensionDefinition&) = delete;
  ExtensionDefinition& operator=(const ExtensionDefinition&) = delete;

  const _json_value* Root() const { return root_; }
  // Null when the root's last member is not an object.
  const _json_value* Language() const { return language_; }
  // The language object's array of a kind; null when it has none.
  const _json_value* AceArray(AceKind kind) const { return aceArrays_[KindIndex(kind)]; }
  const _json_value* PropertyArray() const { return properties_; }

  // Length of the language object's array of a kind.
  std::size_t DeclaredCount(AceKind kind) const { return links_[KindIndex(kind)].size(); }
  const std::vector<AceInfo>& AceInfos(AceKind kind) const { return aceInfos_[KindIndex(kind)]; }

  std::vector<LinkedMember>& Links(AceKind kind) { return links_[KindIndex(kind)]; }
  // True the first time for a number: a declaration that disagrees with its
  // member is reported once.
  bool FirstMismatch(AceKind kind, std::size_t number);
  const std::vector<LinkedMember>& Links(AceKind kind) const { return links_[KindIndex(kind)]; }

  ConditionRoutine* ConditionRoutines() { return conditionRoutines_.data(); }
  ActionRoutine* ActionRoutines() { return actionRoutines_.data(); }
  ExpressionRoutine* ExpressionRoutines() { return expressionRoutines_.data(); }

  // The property records, ended by an all-zero record.
  const PropertyRecord* PropertyRecords() const { return propertyRecords_.data(); }

  // The "NumAutoProps" integer of element `number` of a kind's array, when it
  // holds one. Walks the JSON; allocates nothing.
  bool NumAutoProps(AceKind kind, std::size_t number, std::int64_t& count) const;
  // The same, read once when the definition was built (the JSON never
  // changes afterwards), limited to 0..kMaxParameters; -1 when the element has
  // none. This is what dispatch reads on every call.
  std::int16_t AutoCount(AceKind kind, std::size_t number) const {
    const std::vector<std::int16_t>& counts = autoCounts_[KindIndex(kind)];
    return number < counts.size() ? counts[number] : -1;
  }

  // True when expression element `number` declares a text result ("Returns"
  // "Text" or "String"): the host then reads the answer as a text pointer,
  // whatever the frame built or bound for that number.
  bool DeclaresTextResult(std::size_t number) const {
    return number < textResults_.size() && textResults_[number];
  }

 private:
  void BuildAceInfo(AceKind kind, const _json_value& element);
  void BuildPropertyRecords();
  void AddPropertyRecord(const _json_value& declaration, std::size_t position);
  const char16_t* KeepText(const char* utf8);

  _json_value* root_;
  const _json_value* language_ = nullptr;
  const _json_value* aceArrays_[kKindCount] = {nullptr, nullptr, nullptr};
  const _json_value* properties_ = nullptr;

  std::vector<AceInfo> aceInfos_[kKindCount];
  std::vector<LinkedMember> links_[kKindCount];
  std::vector<std::int16_t> autoCounts_[kKindCount];
  std::vector<bool> reportedMismatches_[kKindCount];
  std::vector<bool> textResults_;
  std::vector<ConditionRoutine> conditionRoutines_;
  std::vector<ActionRoutine> actionRoutines_;
  std::vector<ExpressionRoutine> expressionRoutines_;

  std::vector<PropertyRecord> propertyRecords_;
  // Owned storage the property records point into.
  std::vector<std::unique_ptr<char16_t[]>> texts_;
  std::vector<std::unique_ptr<std::int32_t[]>> ranges_;
  std::vector<std::unique_ptr<const char16_t*[]>> itemLists_;
};

// The size of the settings record the declared properties give; false (after
// the box) when it is 65536 bytes or more.
bool ComputeSettingsSize(const ExtensionDefinition& definition, std::uint16_t& size);

namespace detail {
extern ExtensionDefinition* currentDefinition;
}
// Null until the first successful Initialize.
inline ExtensionDefinition* Definition() { return detail::currentDefinition; }

// Looks up a member of a JSON object by key; null when it is not an object or
// has no such member.
const _json_value* JsonMember(const _json_value* object, const char* key);
const _json_value* JsonMember(const _json_value* object, const char* key, std::size_t length);

// The routine-array routines (defined with the host's calling convention
// beside the exports).
HostWord MK_STDCALL ActionEntry(RunObject* runObject, HostWord first, HostWord second);
HostWord MK_STDCALL ConditionEntry(RunObject* runObject, HostWord first, HostWord second);
HostWord MK_STDCALL ExpressionEntry(RunObject* runObject, HostWord word);

}  // namespace Marrowkit
