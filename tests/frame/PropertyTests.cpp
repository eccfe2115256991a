// Property declarations: the records built from them, their boxes, and the
// settings-record size they give.
#include <limits>

#include "FrameTest.h"

namespace frametest {
namespace {

// What one record must hold. A null title means that info must be null too; otherwise info must be
// non-null even where the declaration has no "Info", as with "Count".
struct ExpectedRecord {
  std::uint32_t id;
  std::uint32_t type;
  std::uint32_t options;
  const char* title;  // nullptr: no title
};

// Follows one definition through three results: the boxes shown while it is read, the records
// built from it, and the settings size with the boxes of its first computation.
TEST(PropertyTest, DeclarationsGiveRecordsBoxesAndSize) {
  // These 17 declarations give only 13 records. Those without a record still matter below, for the
  // boxes and for the settings size.
  const Json properties = Json::array({
      {{"Type", "checkbox"}, {"Title", "Lower"}, {"Info", "i"}},
      {{"Type", "Editbox Folder"}, {"Title", "x"}},
      {{"Type", "!List button"}},
      {{"Type", "Custom3"}, {"Title", "ignored"}},
      {{"Type", "FolderEnd"}},
      {{"Type", "Editbox String"}, {"Title", "Name"}, {"Info", ""}, {"Password", true},
       {"Case", "Lower"}, {"MaxLength", 12.7}, {"Bold", true}},
      {{"Type", "Editbox Number"}, {"Title", "Count"}, {"Minimum", -5}, {"Maximum", 99.9}},
      {{"Type", "Combo Box"}, {"Title", "Pick"}, {"Items", {"One", "Two"}}},
      {{"Type", "Combo Box"}, {"Title", "Empty"}},
      {{"Type", "Edit button"}, {"Title", "B"}, {"Text", "Press"}},
      {{"Type", "Color"}, {"Title", "C"}, {"Checkbox", false}, {"Removable", true},
       {"Renameable", true}, {"Moveable", true}, {"List", true}, {"SingleSelect", true}},
      {{"Type", "Editbox String Multiline"}, {"Title", "M"}, {"Case", "Upper"}},
      {{"Type", "URL button"}, {"Title", "U"}},
      {{"Type", "Folder"}, {"Title", "F"}},
      {{"Type", "Text"}, {"Title", "T"}},
      {{"Type", "Edit spin float"}},
      {{"Title", "no type"}},
  });
  // An empty brace pair makes a null Json, not the empty array of the default arguments, so the
  // other three lists are null in this definition.
  LoadedCopy copy = LoadWithDefinition(MinimalDefinition({}, {}, {}, properties));

  auto unrecognised = [](const std::string& type) {
    return Box{"Marrowkit error",
               "The Parameter type specified was unrecognised: [" + type +
                   "].Check your spelling of the \"Type\" Parameter.",
               0};
  };
  // The whole list is compared, so the boxes must appear in the order of the declarations. The
  // last one, which has no "Type", is reported with empty brackets.
  EXPECT_EQ(Boxes(copy.Lib()),
            (std::vector<Box>{
                unrecognised("Editbox Folder"),
                {"Marrowkit - JSON Property parser",
                 "You have specified an invalid Parameter type: [!List button].\r\nPlease ensure "
                 "you are permitted to use this.",
                 0},
                {"Marrowkit note", "Detected as custom.", 0},
                {"Marrowkit error", "Warning: no items detected in combobox property.", 0},
                unrecognised("Edit spin float"),
                unrecognised(""),
            }));

  const Marrowkit::PropertyRecord* records =
      copy.Export<MarrowkitPropertyRecordsFn>("MarrowkitPropertyRecords")();
  ASSERT_NE(records, nullptr);
  // Ids count records, not declarations: "Name" is the sixth declaration but the fourth record,
  // hence 0x80003. The third record has the id 0x7FFFF instead, yet still uses up its place in the
  // count.
  const std::vector<ExpectedRecord> expected = {
      {0x80000, 1010, 0x1, "Lower"},
      {0x80001, 30, 0, nullptr},
      {0x7FFFF, 3, 0, nullptr},
      {0x80003, 1005, 0x2 | 0x4 | 0x10000 | 0x20000, "Name"},
      {0x80004, 1006, 0x4, "Count"},
      {0x80005, 1007, 0x4, "Pick"},
      {0x80006, 1007, 0x4, "Empty"},
      {0x80007, 1004, 0x4, "B"},
      {0x80008, 1009, 0x1 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80, "C"},
      {0x80009, 1022, 0x40000, "M"},
      {0x8000A, 1025, 0, "U"},
      {0x8000B, 1002, 0, "F"},
      {0x8000C, 1001, 0, "T"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(records[i].id, expected[i].id);
    EXPECT_EQ(records[i].type, expected[i].type);
    EXPECT_EQ(records[i].options, expected[i].options);
    if (expected[i].title == nullptr) {
      EXPECT_EQ(records[i].title, nullptr);
      EXPECT_EQ(records[i].info, nullptr);
    } else {
      EXPECT_EQ(Utf8(records[i].title), expected[i].title);
      ASSERT_NE(records[i].info, nullptr);
    }
  }
  // The list carries no length; a record with id and type 0 ends it.
  EXPECT_EQ(records[expected.size()].id, 0u);
  EXPECT_EQ(records[expected.size()].type, 0u);

  EXPECT_EQ(Utf8(records[0].info), "i");
  EXPECT_EQ(records[3].info[0], u'\0');  // the copy of an empty text is its terminator
  // The meaning of value depends on the type. Here it is the number itself, with the fraction
  // dropped: 12.7 gives 12.
  EXPECT_EQ(records[3].value, 12u);
  // For a number field, value is the address of two integers, the minimum and then the maximum;
  // 99.9 is cut to 99.
  const auto* range = reinterpret_cast<const std::int32_t*>(records[4].value);
  EXPECT_EQ(range[0], -5);
  EXPECT_EQ(range[1], 99);
  // The item list has a null at both ends, so the first item is at index 1 and two items take four
  // entries.
  const auto* items = reinterpret_cast<const char16_t* const*>(records[5].value);
  EXPECT_EQ(items[0], nullptr);
  EXPECT_EQ(Utf8(items[1]), "One");
  EXPECT_EQ(Utf8(items[2]), "Two");
  EXPECT_EQ(items[3], nullptr);
  // Without items only the two nulls remain, so a reader that starts at index 1 stops at once.
  const auto* none = reinterpret_cast<const char16_t* const*>(records[6].value);
  EXPECT_EQ(none[0], nullptr);
  EXPECT_EQ(none[1], nullptr);
  EXPECT_EQ(Utf8(reinterpret_cast<const char16_t*>(records[7].value)), "Press");

  // The settings size: 24, three bytes of bits, 1 for the editbox string, 4
  // for the number and each combo box; every type the rule does not know is
  // reported once, when the size is first computed.
  copy.Lib().ClearMessageBoxes();
  // The bits are counted per declaration: 17 need three bytes, while 13 records would fit in two.
  // The sum is 40.
  EXPECT_EQ(copy.Lib().RunObjectInfos().settingsSize, 24 + 3 + 1 + 4 + 4 + 4);
  std::vector<Box> cannotHandle;
  // Having a record does not mean having a known size: "Color" and "URL button" built records
  // above but are reported here, and add nothing to the sum beyond their bits.
  for (const char* type : {"Editbox Folder", "!List button", "Custom3", "Color",
                           "Editbox String Multiline", "URL button", "Edit spin float", ""}) {
    cannotHandle.push_back(
        Box{"Marrowkit - Error", std::string("Can't handle property type \"") + type + "\".", 1});
  }
  EXPECT_EQ(Boxes(copy.Lib()), cannotHandle);
  copy.Lib().ClearMessageBoxes();
  // The second call gives the same size and stays silent, so the reports belong to the first
  // computation only.
  EXPECT_EQ(copy.Lib().RunObjectInfos().settingsSize, 40);
  EXPECT_TRUE(Boxes(copy.Lib()).empty());
}

// Numbers past the 32 bits of a record field hold the nearest value the field
// can (a double out of range used to have no defined value at all).
TEST(PropertyTest, NumbersBeyondThirtyTwoBitsKeepTheNearestValue) {
  constexpr std::int32_t kLeast = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
  // 4294967297 is 2^32 + 1, so merely keeping the low 32 bits would give 1, and -1 for its
  // negative. The test can therefore tell limiting from cutting; 21e9 and -1e300 check the same
  // for doubles.
  const Json properties = Json::array({
      {{"Type", "Editbox Number"}, {"Minimum", -1e300}, {"Maximum", 21e9}},
      {{"Type", "Editbox Number"}, {"Minimum", -4294967297LL}, {"Maximum", 4294967297LL}},
      {{"Type", "Editbox String"}, {"MaxLength", 4294967297LL}},
      {{"Type", "Editbox String"}, {"MaxLength", -3e10}},
  });
  LoadedCopy copy = LoadWithDefinition(MinimalDefinition({}, {}, {}, properties));
  const Marrowkit::PropertyRecord* records =
      copy.Export<MarrowkitPropertyRecordsFn>("MarrowkitPropertyRecords")();
  for (int i : {0, 1}) {
    const auto* range = reinterpret_cast<const std::int32_t*>(records[i].value);
    EXPECT_EQ(range[0], kLeast) << "record " << i;
    EXPECT_EQ(range[1], kMost) << "record " << i;
  }
  // The field is read back as a signed 32-bit number, as the lower limit is negative.
  EXPECT_EQ(static_cast<std::int32_t>(records[2].value), kMost);
  EXPECT_EQ(static_cast<std::int32_t>(records[3].value), kLeast);
}

TEST(PropertyTest, OversizedSettingsRecordIsReportedOnEveryCall) {
  Json properties = Json::array();
  // At four bytes each, 16380 numbers take 65520 bytes; the fixed 24 already bring that to 65544,
  // past 65535, before any bits are added.
  for (int i = 0; i < 16380; ++i) properties.push_back({{"Type", "Editbox Number"}});
  LoadedCopy copy = LoadWithDefinition(MinimalDefinition({}, {}, {}, properties));
  const Box tooLarge{"Marrowkit - Error", "Property default sizes are too large.", 1};
  // Two calls show that this error is repeated, unlike the reports of unknown types, which appear
  // only once.
  for (int call = 0; call < 2; ++call) {
    copy.Lib().ClearMessageBoxes();
    // The size falls back to the fixed 24 bytes, and the answer of 1 marks the failure.
    EXPECT_EQ(copy.Lib().RunObjectInfos().settingsSize, 24);
    EXPECT_EQ(copy.Lib().RunObjectInfosAnswer(), 1);
    EXPECT_EQ(Boxes(copy.Lib()), std::vector<Box>{tooLarge});
  }
}

}  // namespace
}  // namespace frametest
