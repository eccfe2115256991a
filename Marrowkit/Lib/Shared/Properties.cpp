// The property records built from the definition's "Properties", and the size
// of the settings record they give.
#include <json.h>

#include <cstdio>
#include <limits>

#include "Definition.h"
#include "FrameText.h"
#include "TextCodec.h"

namespace Marrowkit {

namespace {

// Property types by place; the search visits places 1 to 25 only.
const char* const kPropertyTypes[] = {
    "!Start item",   "Text",           "Folder",          "FolderEnd",
    "Edit button",   "Editbox String", "Editbox Number",  "Combo Box",
    "Size",          "Color",          "Checkbox",        "Edit slider",
    "Edit spin",     "Edit direction", "Group",           "!List button",
    "Editbox File",  "Font",           "Custom",          "Editbox Image File",
    "Combo Box Button", "Editbox Float", "Editbox String Multiline", "Image List",
    "Combo Box Icons", "URL button",   "Editbox Folder",  "Edit spin float",
};
constexpr int kLastSearchedPlace = 25;

enum Place {
  kPlaceFolderEnd = 3,
  kPlaceEditButton = 4,
  kPlaceEditboxString = 5,
  kPlaceEditboxNumber = 6,
  kPlaceComboBox = 7,
  kPlaceSize = 8,
  kPlaceColor = 9,
  kPlaceCheckbox = 10,
  kPlaceEditboxStringMultiline = 22,
};

// A missing member or one of another JSON type reads as the empty text, never as null, so callers
// can look at the first character or compare the result without a check of their own.
const char* TextOf(const json_value* value) {
  return value != nullptr && value->type == json_string ? value->u.string.ptr : "";
}

// Only a JSON true counts; the number 1 or the text "true" leaves an option off.
bool IsTrue(const json_value* value) {
  return value != nullptr && value->type == json_boolean && value->u.boolean != 0;
}

// Fractions are cut; a number beyond the 32 bits of the field becomes the
// nearest one it holds (a double out of range has no int32 value at all).
std::int32_t WholeNumber(const json_value* value) {
  // The limits are compared before any cast: 3000000000 gives 2147483647, while 3.9 gives 3 and
  // -3.9 gives -3. A missing member or a value that is not a number gives 0.
  constexpr auto kLeast = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMost = std::numeric_limits<std::int32_t>::max();
  if (value == nullptr) return 0;
  if (value->type == json_integer) {
    return value->u.integer < kLeast ? kLeast
           : value->u.integer > kMost ? kMost
                                      : static_cast<std::int32_t>(value->u.integer);
  }
  if (value->type == json_double) {
    const double number = value->u.dbl;
    // NaN is the one value unequal to itself. It would pass both range tests below and reach a
    // cast that has no defined result.
    if (!(number == number)) return 0;
    return number <= kLeast ? kLeast : number >= kMost ? kMost : static_cast<std::int32_t>(number);
  }
  return 0;
}

// Gives at most one of the two case bits; a missing "Case" or any other word gives none.
std::uint32_t CaseBits(const json_value* declaration) {
  const char* letterCase = TextOf(JsonMember(declaration, "Case"));
  if (EqualsIgnoringCase(letterCase, "Lower")) return kPropertyLowerCase;
  if (EqualsIgnoringCase(letterCase, "Upper")) return kPropertyUpperCase;
  return 0;
}

}  // namespace

// texts_ owns the copy and the records hold only the bare pointer, so a record's texts are valid
// only while texts_ keeps its entries.
const char16_t* ExtensionDefinition::KeepText(const char* utf8) {
  texts_.push_back(TextCodec::CopyZeroTerminated(utf8));
  return texts_.back().get();
}

// Expects propertyRecords_ to be empty, because ids are counted from its size, and properties_ to
// be null or a JSON array, because the type is not tested here. Without properties the list is
// just the all-zero end record, which must stay last.
void ExtensionDefinition::BuildPropertyRecords() {
  const std::size_t count = properties_ != nullptr ? properties_->u.array.length : 0;
  for (std::size_t position = 0; position < count; ++position) {
    AddPropertyRecord(*properties_->u.array.values[position], position);
  }
  propertyRecords_.push_back(PropertyRecord{});
}

void ExtensionDefinition::AddPropertyRecord(const json_value& declaration, std::size_t position) {
  const char* type = TextOf(JsonMember(&declaration, "Type"));
  // Counts records, not declarations: a rejected declaration uses up no id, but a folder end does.
  // For Text, FolderEnd, Checkbox the ids are 0x80000, 0x7FFFF and 0x80002.
  const auto nextId = static_cast<std::uint32_t>(kPropertyFirstId + propertyRecords_.size());

  // Tested before the table search, since the table itself holds names with a leading '!', such as
  // "!List button", which a definition must not select.
  if (type[0] == '!') {
    std::string text = "You have specified an invalid Parameter type: [";
    text += type;
    text += "].\r\nPlease ensure you are permitted to use this.";
    ShowFrameBox("Marrowkit - JSON Property parser", text.c_str(), BoxIcon::None);
    return;
  }
  // A prefix match, so "Custom" followed by more text is taken as well. It has to come before the
  // search, where plain "Custom" would match place 18 and get type 1018. The type number uses the
  // position among all declarations, rejected ones included: the third one gets 27 + 2 = 29.
  if (StartsWithIgnoringCase(type, "Custom")) {
    ShowFrameBox("Marrowkit note", "Detected as custom.", BoxIcon::None);
    propertyRecords_.push_back(
        PropertyRecord{nextId, nullptr, nullptr, static_cast<std::uint32_t>(27 + position), 0, 0});
    return;
  }
  // Also handled ahead of the search, which would otherwise give a folder end type 1003 and an id
  // of its own.
  if (EqualsIgnoringCase(type, "FolderEnd")) {
    propertyRecords_.push_back(PropertyRecord{kPropertyFolderEndId, nullptr, nullptr, 3, 0, 0});
    return;
  }
  // Zero can stand for "not found" because the search starts at place 1.
  int place = 0;
  for (int candidate = 1; candidate <= kLastSearchedPlace; ++candidate) {
    if (EqualsIgnoringCase(type, kPropertyTypes[candidate])) {
      place = candidate;
      break;
    }
  }
  if (place == 0) {
    char text[256];
    // snprintf cuts an overlong type name to fit the buffer and still ends the text with a zero.
    std::snprintf(text, sizeof text,
                  "The Parameter type specified was unrecognised: [%s].Check your spelling of "
                  "the \"Type\" Parameter.",
                  type);
    ShowFrameBox("Marrowkit error", text, BoxIcon::None);
    return;
  }

  // Starts all zero, so types without a case in the switch below keep a value of 0 and only the
  // option bits set by the flags.
  PropertyRecord record{};
  record.id = nextId;
  record.title = KeepText(TextOf(JsonMember(&declaration, "Title")));
  record.info = KeepText(TextOf(JsonMember(&declaration, "Info")));
  // The place in kPropertyTypes is part of the number handed on: "Checkbox" at place 10 becomes
  // 1010. Reordering the table changes these numbers and breaks the match with the Place
  // constants.
  record.type = static_cast<std::uint32_t>(1000 + place);
  static const struct {
    const char* key;
    std::uint32_t bit;
  } kFlags[] = {{"Checkbox", kPropertyCheckbox},     {"Bold", kPropertyBold},
                {"Removable", kPropertyRemovable},   {"Renameable", kPropertyRenameable},
                {"Moveable", kPropertyMoveable},     {"List", kPropertyList},
                {"SingleSelect", kPropertySingleSelect}};
  for (const auto& flag : kFlags) {
    if (IsTrue(JsonMember(&declaration, flag.key))) record.options |= flag.bit;
  }

  switch (place) {
    case kPlaceEditButton: {
      const char* label = TextOf(JsonMember(&declaration, "Text"));
      // Without a label the value stays 0, not a pointer to an empty text.
      if (label[0] != '\0') record.value = reinterpret_cast<HostWord>(KeepText(label));
      record.options |= kPropertyEditable;
      break;
    }
    case kPlaceEditboxString:
      if (IsTrue(JsonMember(&declaration, "Password"))) record.options |= kPropertyPassword;
      record.options |= CaseBits(&declaration) | kPropertyEditable;
      // The step through 32 unsigned bits keeps a negative length from being sign-extended when
      // HostWord is wider: -1 becomes 0xFFFFFFFF.
      record.value = static_cast<HostWord>(
          static_cast<std::uint32_t>(WholeNumber(JsonMember(&declaration, "MaxLength"))));
      break;
    case kPlaceEditboxNumber: {
      auto range = std::make_unique<std::int32_t[]>(2);
      range[0] = WholeNumber(JsonMember(&declaration, "Minimum"));
      range[1] = WholeNumber(JsonMember(&declaration, "Maximum"));
      record.value = reinterpret_cast<HostWord>(range.get());
      // Moving the unique_ptr hands over ownership without moving the two integers, so the address
      // already stored in the record stays good. A missing limit is stored as 0.
      ranges_.push_back(std::move(range));
      record.options |= kPropertyEditable;
      break;
    }
    case kPlaceComboBox: {
      const json_value* items = JsonMember(&declaration, "Items");
      const std::size_t count =
          items != nullptr && items->type == json_array ? items->u.array.length : 0;
      if (count == 0) {
        ShowFrameBox("Marrowkit error", "Warning: no items detected in combobox property.",
                     BoxIcon::None);
      }
      // Two slots more than items, for the nulls at both ends: "A" and "B" give null, A, B, null.
      // With no items the list is two nulls, and the record is still added after the warning.
      auto list = std::make_unique<const char16_t*[]>(count + 2);
      list[0] = nullptr;
      for (std::size_t i = 0; i < count; ++i) list[i + 1] = KeepText(TextOf(items->u.array.values[i]));
      list[count + 1] = nullptr;
      record.value = reinterpret_cast<HostWord>(list.get());
      itemLists_.push_back(std::move(list));
      record.options |= kPropertyEditable;
      break;
    }
    // These three types carry the checkbox bit whatever their "Checkbox" key says.
    case kPlaceSize:
    case kPlaceColor:
    case kPlaceCheckbox:
      record.options |= kPropertyCheckbox;
      break;
    case kPlaceEditboxStringMultiline:
      record.options |= CaseBits(&declaration);
      break;
    default:
      break;
  }
  propertyRecords_.push_back(record);
}

// Returns false, with size left as it was, only when the total does not fit in 16 bits.
bool ComputeSettingsSize(const ExtensionDefinition& definition, std::uint16_t& size) {
  const json_value* properties = definition.PropertyArray();
  const std::size_t count = properties != nullptr ? properties->u.array.length : 0;
  // One bit per declaration, rounded up to whole bytes, so 9 declarations take 2. Every
  // declaration counts here, also those that AddPropertyRecord turns away.
  std::size_t total = kSettingsLeadingBytes + (count + 7) / 8;
  for (std::size_t i = 0; i < count; ++i) {
    const char* type = TextOf(JsonMember(properties->u.array.values[i], "Type"));
    if (EqualsIgnoringCase(type, "Editbox String")) {
      // The default text is looked up in the "Properties" array, which has no
      // keys, so only the terminator counts.
      total += 1 + std::strlen(TextOf(JsonMember(properties, "DefaultState")));
    } else if (EqualsIgnoringCase(type, "Editbox Number") || EqualsIgnoringCase(type, "Combo Box")) {
      total += 4;
    } else if (EqualsIgnoringCase(type, "Text") || EqualsIgnoringCase(type, "Checkbox") ||
               EqualsIgnoringCase(type, "Edit button") || StartsWithIgnoringCase(type, "Folder")) {
      // nothing stored
    } else {
      // An unhandled type is reported but adds no bytes and does not stop the count, so one call
      // can show several boxes.
      std::string text = "Can't handle property type \"";
      text += type;
      text += "\".";
      ShowFrameBox("Marrowkit - Error", text.c_str(), BoxIcon::Error);
    }
  }
  // Checked on the wide total before the cast, which would turn 65536 into 0.
  if (total >= 65536) {
    ShowFrameBox("Marrowkit - Error", "Property default sizes are too large.", BoxIcon::Error);
    return false;
  }
  size = static_cast<std::uint16_t>(total);
  return true;
}

}  // namespace Marrowkit
