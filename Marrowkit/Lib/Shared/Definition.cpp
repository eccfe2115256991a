/*
 * Turns a parsed JSON tree into lookup tables for actions, conditions and expressions, kept per
 * kind. The constructor takes over the tree, picks the language object and its arrays, then walks
 * each array: BuildAceInfo encodes an element's parameter and result types as numeric words, and
 * NumAutoProps supplies a count stored beside them. Unknown type names are reported in a message
 * box and given a default code, so loading goes on. The stored JSON pointers refer into the tree,
 * which the destructor frees. FirstMismatch keeps its own record of which entries were already
 * reported.
 */
#include "Definition.h"

#include <json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "FrameText.h"

namespace Marrowkit {

namespace {

// Indexed by KindIndex, so the order must match it, as must kArrayKeys in the constructor.
const char* const kKindNames[kKindCount] = {"action", "condition", "expression"};

struct NamedCode {
  const char* name;
  std::uint16_t code;
};

// Action and condition parameter types.
const NamedCode kParameterCodes[] = {
    {"Text", 45},          {"String", 45},          {"Filename", 40},    {"File", 40},
    {"Integer", 22},       {"Unsigned Integer", 22}, {"Object", 1},      {"Position", 8},
    {"Create", 9},         {"Animation", 10},       {"Nop", 11},         {"Player", 12},
    {"Every", 13},         {"Key", 14},             {"Speed", 15},       {"JoyDirection", 17},
    {"Shoot", 18},         {"Zone", 19},            {"SysCreate", 20},   {"Comparison", 23},
    {"Colour", 24},        {"Color", 24},           {"Frame", 26},       {"SampleLoop", 27},
    {"MusicLoop", 28},     {"NewDirection", 29},    {"TextNumber", 30},  {"Click", 31},
    {"Program", 33},       {"StringComparison", 46},
};

// Never answers null, so callers can compare the result directly. A real text still belongs to the
// JSON tree and is valid only as long as the tree is.
const char* TextOf(const json_value* value) {
  return value != nullptr && value->type == json_string ? value->u.string.ptr : "";
}

void ReportUnrecognisedType(const char* name) {
  char text[256];
  std::snprintf(text, sizeof text,
                "Error reading Parameter type \"%s\"; text did not match anything.", name);
  ShowFrameBox("Marrowkit - Error", text, BoxIcon::Error);
}

// Type code of an action or condition parameter; sets isFloat for "Float".
std::uint16_t ActionParameterCode(const char* name, bool& isFloat) {
  isFloat = false;
  // Float is tested apart from the table because it must also set the flag; the code alone does
  // not tell it from other numbers.
  if (EqualsIgnoringCase(name, "Float")) {
    isFloat = true;
    return kCodeNumber;
  }
  for (const NamedCode& entry : kParameterCodes) {
    if (EqualsIgnoringCase(name, entry.name)) return entry.code;
  }
  if (StartsWithIgnoringCase(name, "Custom")) {
    // Skips the six letters of "Custom" and adds the number after them to 1000: "Custom12" gives
    // 1012, and a bare "Custom" gives 1000 because atoi finds no digits.
    return static_cast<std::uint16_t>(1000 + std::atoi(name + 6));
  }
  ReportUnrecognisedType(name);
  return 0;
}

// Expressions accept far fewer types than actions and conditions: a name such as "Object", found
// in kParameterCodes, is reported here and gets 0.
std::uint16_t ExpressionParameterCode(const char* name, bool& isFloat) {
  isFloat = false;
  if (EqualsIgnoringCase(name, "Text") || EqualsIgnoringCase(name, "String")) {
    return kCodeExpressionText;
  }
  if (EqualsIgnoringCase(name, "Float")) {
    isFloat = true;
    return kCodeExpressionNumber;
  }
  if (EqualsIgnoringCase(name, "Integer") || EqualsIgnoringCase(name, "Unsigned Integer")) {
    return kCodeExpressionNumber;
  }
  ReportUnrecognisedType(name);
  return 0;
}

std::uint16_t ResultKind(const char* name) {
  if (EqualsIgnoringCase(name, "Integer")) return kResultInteger;
  if (EqualsIgnoringCase(name, "Text") || EqualsIgnoringCase(name, "String")) return kResultText;
  if (EqualsIgnoringCase(name, "Float")) return kResultFloat;
  if (EqualsIgnoringCase(name, "Short") || EqualsIgnoringCase(name, "Unsigned Integer")) {
    return kResultInteger;
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "Error reading expression return; returns '%s', which is unrecognised.", name);
  ShowFrameBox("Marrowkit - Error", text, BoxIcon::Error);
  return kResultInteger;
}

// Answers 0 for null or a non-array, so loops over a missing list simply do not run.
std::size_t ArrayLength(const json_value* value) {
  return value != nullptr && value->type == json_array ? value->u.array.length : 0;
}

}  // namespace

const json_value* JsonMember(const json_value* object, const char* key) {
  return JsonMember(object, key, std::strlen(key));
}

// The match is exact and case-sensitive, and the first of any duplicate keys wins. Comparing
// lengths first keeps memcmp inside both names and stops a mere prefix from matching.
const json_value* JsonMember(const json_value* object, const char* key, std::size_t length) {
  if (object == nullptr || object->type != json_object) return nullptr;
  for (unsigned i = 0; i < object->u.object.length; ++i) {
    const json_object_entry& entry = object->u.object.values[i];
    if (entry.name_length == length && std::memcmp(entry.name, key, length) == 0) {
      return entry.value;
    }
  }
  return nullptr;
}

// Takes ownership of root, which may be null; that ends in the same error branch as a root without
// a language object. language_ and the array pointers set below point into this tree.
ExtensionDefinition::ExtensionDefinition(json_value* root) : root_(root) {
  // The language object is the root's last member.
  if (root_ != nullptr && root_->type == json_object && root_->u.object.length > 0) {
    const json_value* last = root_->u.object.values[root_->u.object.length - 1].value;
    if (last != nullptr && last->type == json_object) language_ = last;
  }
  if (language_ == nullptr) {
    ShowFrameBox("Marrowkit - Internal JSON error.",
                 "The JSON parser could not find the current language object.", BoxIcon::None);
    // Even without a language each routine table holds its null end mark, the same ending the full
    // tables get below.
    conditionRoutines_.assign(1, nullptr);
    actionRoutines_.assign(1, nullptr);
    expressionRoutines_.assign(1, nullptr);
    propertyRecords_.assign(1, PropertyRecord{});
    return;
  }

  static const char* const kArrayKeys[kKindCount] = {"Actions", "Conditions", "Expressions"};
  for (std::size_t k = 0; k < kKindCount; ++k) {
    const json_value* array = JsonMember(language_, kArrayKeys[k]);
    aceArrays_[k] = array != nullptr && array->type == json_array ? array : nullptr;
  }
  const json_value* properties = JsonMember(language_, "Properties");
  properties_ = properties != nullptr && properties->type == json_array ? properties : nullptr;

  const std::size_t actions = ArrayLength(aceArrays_[KindIndex(AceKind::Action)]);
  const std::size_t conditions = ArrayLength(aceArrays_[KindIndex(AceKind::Condition)]);
  const std::size_t expressions = ArrayLength(aceArrays_[KindIndex(AceKind::Expression)]);
  // Every action shares one entry routine, and likewise for the other kinds. The null adds one to
  // the length, so three actions make four entries.
  actionRoutines_.assign(actions, &ActionEntry);
  actionRoutines_.push_back(nullptr);
  conditionRoutines_.assign(conditions, &ConditionEntry);
  conditionRoutines_.push_back(nullptr);
  expressionRoutines_.assign(expressions, &ExpressionEntry);
  expressionRoutines_.push_back(nullptr);

  for (const AceKind kind : {AceKind::Action, AceKind::Condition, AceKind::Expression}) {
    const json_value* array = aceArrays_[KindIndex(kind)];
    const std::size_t count = ArrayLength(array);
    links_[KindIndex(kind)].reserve(count);
    aceInfos_[KindIndex(kind)].reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      links_[KindIndex(kind)].push_back(nullptr);
      BuildAceInfo(kind, *array->u.array.values[i]);
      // -1 marks an element that has no integer NumAutoProps, as distinct from one that gives 0. A
      // given count is clamped to 0 through kMaxParameters, so -5 is stored as 0 and cannot be
      // taken for the mark.
      std::int64_t autoCount = -1;
      if (NumAutoProps(kind, i, autoCount)) {
        if (autoCount < 0) autoCount = 0;
        if (autoCount > static_cast<std::int64_t>(kMaxParameters)) autoCount = kMaxParameters;
      }
      autoCounts_[KindIndex(kind)].push_back(static_cast<std::int16_t>(autoCount));
      if (kind == AceKind::Expression) {
        const char* returns = TextOf(JsonMember(array->u.array.values[i], "Returns"));
        // Accepts the same two names that ResultKind maps to kResultText; the two tests must
        // change together.
        textResults_.push_back(EqualsIgnoringCase(returns, "Text") ||
                               EqualsIgnoringCase(returns, "String"));
      }
    }
  }

  BuildPropertyRecords();
}

ExtensionDefinition::~ExtensionDefinition() {
  if (root_ != nullptr) json_value_free(root_);
}

void ExtensionDefinition::BuildAceInfo(AceKind kind, const json_value& element) {
  const char* kindName = kKindNames[KindIndex(kind)];
  char readingTitle[64];
  std::snprintf(readingTitle, sizeof readingTitle, "Marrowkit - Error reading %s", kindName);

  if (element.type != json_object) {
    ShowFrameBox(readingTitle, "Invalid JSON reference, expected object.", BoxIcon::Error);
    return;
  }
  const json_value* parameters = JsonMember(&element, "Parameters");
  const std::size_t count = ArrayLength(parameters);
  // Bounds i in the loop at the end, where it both indexes words and selects a bit of words[0].
  // Both refusals come before the append, so no half-filled record stays in the list.
  if (count > kMaxParameters) {
    char text[64];
    std::snprintf(text, sizeof text, "Too many parameters in %s.", kindName);
    ShowFrameBox(readingTitle, text, BoxIcon::Error);
    return;
  }

  std::vector<AceInfo>& list = aceInfos_[KindIndex(kind)];
  AceInfo* info = nullptr;
  try {
    list.emplace_back();
    info = &list.back();
  } catch (const std::bad_alloc&) {
    char title[64];
    char text[64];
    std::snprintf(title, sizeof title, "Marrowkit - Error creating %s info", kindName);
    std::snprintf(text, sizeof text, "Could not allocate memory for %s return.", kindName);
    ShowFrameBox(title, text, BoxIcon::Error);
    return;
  }

  // Taken after the append, so this is the record's own position in the list, counted from 0.
  info->words[1] = static_cast<std::uint16_t>(list.size() - 1);
  info->words[3] = static_cast<std::uint16_t>(count);
  if (kind == AceKind::Condition) {
    const json_value* triggered = JsonMember(&element, "Triggered");
    // Only a JSON true counts; a missing member or the string "true" gives an untriggered
    // condition.
    const bool isTriggered =
        triggered != nullptr && triggered->type == json_boolean && triggered->u.boolean != 0;
    info->words[2] = isTriggered ? 0 : 0x220;
  } else if (kind == AceKind::Expression) {
    info->words[2] = ResultKind(TextOf(JsonMember(&element, "Returns")));
  }

  for (std::size_t i = 0; i < count; ++i) {
    const json_value* parameter = parameters->u.array.values[i];
    // A parameter is itself an array with its type name first. Any other shape leaves null here,
    // which TextOf turns into an empty name that is then reported as unrecognised.
    const json_value* typeName =
        parameter->type == json_array && parameter->u.array.length > 0
            ? parameter->u.array.values[0]
            : nullptr;
    bool isFloat = false;
    info->words[4 + i] = kind == AceKind::Expression
                             ? ExpressionParameterCode(TextOf(typeName), isFloat)
                             : ActionParameterCode(TextOf(typeName), isFloat);
    // Bit i marks parameter i as a float, so floats at positions 0 and 2 set bits 1 and 4,
    // together 5.
    if (isFloat) info->words[0] = static_cast<std::uint16_t>(info->words[0] | (1u << i));
  }
}

// On false, count is left untouched, which is how the constructor's -1 survives. It may be called
// during construction because aceArrays_ is filled before the loop that needs it.
bool ExtensionDefinition::NumAutoProps(AceKind kind, std::size_t number,
                                       std::int64_t& count) const {
  const json_value* array = aceArrays_[KindIndex(kind)];
  if (array == nullptr || number >= array->u.array.length) return false;
  static constexpr char kKey[] = "NumAutoProps";
  // The minus 1 drops the terminating zero from the array size, giving the 12 characters
  // JsonMember compares.
  const json_value* value = JsonMember(array->u.array.values[number], kKey, sizeof kKey - 1);
  if (value == nullptr || value->type != json_integer) return false;
  count = value->u.integer;
  return true;
}

// Answers true once for each kind and number, then false. The flags grow on demand: number 5 on an
// empty list makes six flags, the new ones all false.
bool ExtensionDefinition::FirstMismatch(AceKind kind, std::size_t number) {
  std::vector<bool>& reported = reportedMismatches_[KindIndex(kind)];
  if (reported.size() <= number) reported.resize(number + 1, false);
  if (reported[number]) return false;
  reported[number] = true;
  return true;
}

}  // namespace Marrowkit
