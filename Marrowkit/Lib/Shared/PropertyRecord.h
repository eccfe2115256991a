// The record the frame builds for each accepted property declaration of the
// definition. The list ends with an all-zero record.
#pragma once

#include <cstdint>

#include "HostInterface.h"

namespace Marrowkit {

// Option bits of a property record.
constexpr std::uint32_t kPropertyCheckbox = 1u << 0;
constexpr std::uint32_t kPropertyBold = 1u << 1;
constexpr std::uint32_t kPropertyEditable = 1u << 2;  // edit button, editboxes, combo box
constexpr std::uint32_t kPropertyRemovable = 1u << 3;
constexpr std::uint32_t kPropertyRenameable = 1u << 4;
constexpr std::uint32_t kPropertyMoveable = 1u << 5;
constexpr std::uint32_t kPropertyList = 1u << 6;
constexpr std::uint32_t kPropertySingleSelect = 1u << 7;
constexpr std::uint32_t kPropertyPassword = 1u << 16;
constexpr std::uint32_t kPropertyLowerCase = 1u << 17;
constexpr std::uint32_t kPropertyUpperCase = 1u << 18;

constexpr std::uint32_t kPropertyFirstId = 0x80000;
constexpr std::uint32_t kPropertyFolderEndId = 0x7FFFF;

struct PropertyRecord {
  std::uint32_t id;        // 0x80000 + records built before it; 0x7FFFF for a folder end
  const char16_t* title;   // zero-terminated; null for a folder end or a custom type
  const char16_t* info;    // likewise
  std::uint32_t type;      // 1000 + place in the type list; 3 folder end; 27 + position custom
  std::uint32_t options;   // the bits above
  // Edit button: a wide text; Editbox String: MaxLength; Editbox Number: a
  // pointer to two 32-bit integers (minimum, maximum); Combo Box: a pointer to
  // a list of wide texts with a null slot before the first and after the last.
  HostWord value;
};

}  // namespace Marrowkit
