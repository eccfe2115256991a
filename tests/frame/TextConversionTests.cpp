// The frame's UTF-8 / UTF-16 conversion, through its diagnostic exports.
#include "FrameTest.h"

namespace frametest {
namespace {

// Tests text conversion in both directions by calling two exported functions of a loaded library
// copy. SetUp loads the copy and looks up both exports for each test, and two helpers turn the raw
// pointer-and-length calls into string calls, trimming the buffer to the returned count. Tables of
// pairs drive the replacement tests, while the remaining tests look at the log file and at the
// abort on a trailing zero.
class TextConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_ = LoadCopy();
    toWide_ = copy_.Export<MarrowkitConvertUtf8ToWideFn>("MarrowkitConvertUtf8ToWide");
    toUtf8_ = copy_.Export<MarrowkitConvertWideToUtf8Fn>("MarrowkitConvertWideToUtf8");
  }
  // One call each: a UTF-8 text never has more units than bytes, and a wide
  // text never more than three bytes per unit.
  std::u16string ToWide(const std::string& bytes) {
    std::u16string out(bytes.size(), u'\0');
    const std::int32_t units = toWide_(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                                       out.data(), static_cast<std::int32_t>(out.size()));
    EXPECT_GE(units, 0);
    out.resize(static_cast<std::size_t>(units));
    return out;
  }
  std::string ToUtf8(const std::u16string& wide) {
    // The bound also covers replacements, since U+FFFD takes three bytes. A surrogate pair needs
    // only four of the six bytes its two units reserve.
    std::string out(wide.size() * 3, '\0');
    const std::int32_t bytes = toUtf8_(wide.data(), static_cast<std::int32_t>(wide.size()),
                                       out.data(), static_cast<std::int32_t>(out.size()));
    EXPECT_GE(bytes, 0);
    out.resize(static_cast<std::size_t>(bytes));
    return out;
  }
  LoadedCopy copy_;
  MarrowkitConvertUtf8ToWideFn toWide_ = nullptr;
  MarrowkitConvertWideToUtf8Fn toUtf8_ = nullptr;
};

// Both tables use this type with the roles swapped: one test feeds utf8 and expects wide, the
// other the reverse.
struct Pair {
  std::string utf8;
  std::u16string wide;
};

TEST_F(TextConversionTest, Utf8ToWideReplacesEachMalformedPart) {
  const std::u16string r = u"\uFFFD";
  // A cut-short but so far valid sequence becomes one U+FFFD, and a byte that cannot continue it
  // is read afresh. So E2 82 gives one, but E0 80 80 gives three, because 80 may not follow E0.
  const std::vector<Pair> cases = {
      {"", u""},
      {"abc", u"abc"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xFF", r},
      {"\x80" "abc", r + u"abc"},
      {"\xC0\x80", r + r},                      // overlong lead bytes never start a sequence
      {"\xE0\x80\x80", r + r + r},              // overlong three-byte form
      {"\xE2\x82", r},                          // cut short at the end
      {"\xE2\x82" "A", r + u"A"},               // cut short by an ASCII byte
      {"\xED\xA0\x80", r + r + r},              // an encoded surrogate
      {"\xF0\x9F\x98", r},
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"a\xE2\x28\xA1" "b", u"a" + r + u"(" + r + u"b"},
  };
  for (const Pair& c : cases) EXPECT_EQ(ToWide(c.utf8), c.wide) << "input of " << c.utf8.size() << " bytes";
}

TEST_F(TextConversionTest, WideToUtf8ReplacesUnpairedSurrogates) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Pair> cases = {
      {"", u""},
      {"abc", u"abc"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {r, std::u16string(1, u'\xD800')},
      {r + "a", std::u16string(u"\xDC00" u"a")},
      {r + r, std::u16string(u"\xDC00\xD800")},
  };
  for (const Pair& c : cases) EXPECT_EQ(ToUtf8(c.wide), c.utf8) << "output of " << c.utf8.size() << " bytes";
}

TEST_F(TextConversionTest, Utf8ToWideWritesOneDiagnosticLine) {
  TempDir dir;
  const auto log = dir.Path() / "debug.log";
  // Set after SetUp has loaded the copy, so the test needs the library to look the variable up
  // later than that.
  ScopedEnv debugLog("MARROWKIT_DEBUG_LOG", log.string());
  ToWide("");
  // Empty input must not even create the log.
  EXPECT_FALSE(std::filesystem::exists(log));
  ToWide("abc");
  EXPECT_EQ(ReadFile(log), "Converted UTF8 To Wide: [abc] to [abc]\n");
  ToWide("\xC3");
  // Only the UTF-8 to wide direction logs, so the expected text still has two lines.
  ToUtf8(u"not logged");
  EXPECT_EQ(ReadFile(log),
            "Converted UTF8 To Wide: [abc] to [abc]\n"
            "Converted UTF8 To Wide: [\xC3] to [\xEF\xBF\xBD]\n");
}

TEST_F(TextConversionTest, TrailingZeroFailsTheDevelopmentCheck) {
  // This style starts the test program anew for the dying child instead of only forking, which
  // suits a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The explicit length makes the zero part of the input. Only a final zero is refused; the tables
  // above accept one in the middle.
  EXPECT_DEATH(ToWide(std::string("ab\0", 3)),
               "Input ends with null\\..*Marrowkit/Lib/Shared/Marrowkit\\.cpp");
  EXPECT_DEATH(ToUtf8(std::u16string(u"ab\0", 3)),
               "Input ends with null\\..*Marrowkit/Lib/Shared/Marrowkit\\.cpp");
}

}  // namespace
}  // namespace frametest
