// Finding, reading and parsing the definition, and the AceInfo records built
// from it.
#include <cstdio>
#include <cstring>

#include "FrameTest.h"

namespace frametest {
namespace {

// The four bytes go into a zeroed buffer of five, so the text always ends; an identifier shorter
// than four bytes ends at its first zero.
std::string IdentifierOf(hostsim::Library& library) {
  const Marrowkit::InfoRecord infos = library.RunObjectInfos();
  char bytes[5] = {};
  std::memcpy(bytes, &infos.identifier, 4);
  return bytes;
}

Json WithIdentifier(const std::string& identifier) {
  Json root = MinimalDefinition();
  root["Identifier"] = identifier;
  return root;
}

const Box kNotFound{"Tarnwick - Error", "JSON file not found on disk or in MFX resources", 0};
const Box kNotMinified{"Tarnwick - Error parsing JSON",
                       "JSON was not minified; does not start with //.", 0};

struct SearchCase {
  const char* name;
  std::map<std::string, std::string> files;  // beside the library
  std::optional<std::string> language;      // MARROWKIT_HOST_LANGUAGE
  const char* identifier;
};

// GoogleTest finds this through the parameter's namespace and prints the case name in a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class DefinitionSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(DefinitionSearchTest, PicksTheFirstFileInSearchOrder) {
  const SearchCase& c = GetParam();
  ScopedEnv language("MARROWKIT_HOST_LANGUAGE", c.language);
  LoadedCopy copy = LoadCopy(c.files);
  ASSERT_EQ(copy.Lib().Initialize(), 0);
  EXPECT_EQ(IdentifierOf(copy.Lib()), c.identifier);
  EXPECT_TRUE(Boxes(copy.Lib()).empty());
}

const std::string kEn = DefinitionText(WithIdentifier("ENGL"));
const std::string kFr = DefinitionText(WithIdentifier("FREN"));
const std::string kJp = DefinitionText(WithIdentifier("JAPN"));
const std::string kPlain = DefinitionText(WithIdentifier("PLAN"));

// A language file comes first, then the plain file, then the embedded definition, TRWK. 1036 asks
// for FR and 1041 for JP; 1033, an unreadable value and no value ask for EN. Just one language is
// tried: a French host with an EN file and a plain one gets PLAN.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionSearchTest,
    ::testing::Values(
        SearchCase{"EmbeddedWhenNoFile", {}, std::nullopt, "TRWK"},
        SearchCase{"PlainFileBeatsResource", {{"Tarnwick.json", kPlain}}, std::nullopt, "PLAN"},
        SearchCase{"LanguageFileBeatsPlainFile",
                   {{"Tarnwick.EN.json", kEn}, {"Tarnwick.json", kPlain}}, std::nullopt, "ENGL"},
        SearchCase{"FrenchHost",
                   {{"Tarnwick.EN.json", kEn}, {"Tarnwick.FR.json", kFr}}, "1036", "FREN"},
        SearchCase{"JapaneseHost",
                   {{"Tarnwick.EN.json", kEn}, {"Tarnwick.JP.json", kJp}}, "1041", "JAPN"},
        SearchCase{"OtherHostLanguageReadsEnglish",
                   {{"Tarnwick.EN.json", kEn}, {"Tarnwick.FR.json", kFr}}, "1033", "ENGL"},
        SearchCase{"UnreadableLanguageReadsEnglish",
                   {{"Tarnwick.EN.json", kEn}, {"Tarnwick.FR.json", kFr}}, "French", "ENGL"},
        SearchCase{"FrenchHostWithoutFrenchFileFallsToPlain",
                   {{"Tarnwick.EN.json", kEn}, {"Tarnwick.json", kPlain}}, "1036", "PLAN"},
        SearchCase{"OtherLibraryNamesAreIgnored",
                   {{"Other.json", kEn}, {"Tarnwick.mfx.json", kFr}}, std::nullopt, "TRWK"}),
    [](const auto& info) { return info.param.name; });

struct ApplicationCase {
  const char* name;
  std::map<std::string, std::string> files;  // relative to the folder holding app/ and lib/
  const char* identifier;
};

void PrintTo(const ApplicationCase& c, std::ostream* out) { *out << c.name; }

class ApplicationFolderTest : public ::testing::TestWithParam<ApplicationCase> {};

// Runs a copy of the probe host from a temporary application folder.
TEST_P(ApplicationFolderTest, HostApplicationFoldersAreSearchedAfterTheLibraryFolder) {
  const ApplicationCase& c = GetParam();
  // The probe process inherits the environment, and a host language set outside would change the
  // file names it looks for.
  ScopedEnv language("MARROWKIT_HOST_LANGUAGE", std::nullopt);
  TempDir root;
  const auto app = root.Path() / "app";
  const auto lib = root.Path() / "lib";
  std::filesystem::create_directories(app);
  std::filesystem::create_directories(lib);
  // The application folder depends on where the running executable lies, so the search needs a
  // process of its own, started from a separate folder.
  std::filesystem::copy_file(FRAME_PROBE_HOST, app / "probe");
  std::filesystem::copy_file(TARNWICK_LIBRARY, lib / "Tarnwick.mfx");
  for (const auto& [name, bytes] : c.files) WriteFile(root.Path() / name, bytes);

  // The quotes keep a path with spaces in one word. Standard error joins the output, so anything
  // written there fails the exact comparison below.
  const std::string command = "'" + (app / "probe").string() + "' '" +
                              (lib / "Tarnwick.mfx").string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, std::string("initialize 0\nidentifier ") + c.identifier + "\n");
}

// Folders are searched in the order library, application, Data/Runtime, but the language name is
// tried in all of them before the plain name, so EN in Data/Runtime beats a plain file beside the
// library. Data itself is not searched.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationFolderTest,
    ::testing::Values(
        ApplicationCase{"DataRuntimeOnly", {{"app/Data/Runtime/Tarnwick.json", kPlain}}, "PLAN"},
        ApplicationCase{"ApplicationFolderBeatsDataRuntime",
                        {{"app/Tarnwick.json", kEn}, {"app/Data/Runtime/Tarnwick.json", kPlain}},
                        "ENGL"},
        ApplicationCase{"LibraryFolderBeatsApplicationFolder",
                        {{"lib/Tarnwick.json", kFr}, {"app/Tarnwick.json", kPlain}}, "FREN"},
        ApplicationCase{"LanguageFileAnywhereBeatsPlainFileBesideLibrary",
                        {{"lib/Tarnwick.json", kPlain}, {"app/Data/Runtime/Tarnwick.EN.json", kEn}},
                        "ENGL"},
        ApplicationCase{"NothingFoundUsesResource", {{"app/Data/Tarnwick.json", kPlain}}, "TRWK"}),
    [](const auto& info) { return info.param.name; });

// A definition text of exactly `length` bytes whose first line is `stamp`.
std::string PaddedText(const std::string& stamp, std::size_t length) {
  // With the stamp "//1\n" the head takes 15 bytes and the tail 3, so a length of 23 gives five
  // filler letters. A length below head plus tail would wrap the unsigned subtraction to a huge
  // count. The inner object is needed because a root without one brings up a box of its own.
  const std::string head = stamp + "{\"L\":{\"x\":\"";
  const std::string tail = "\"}}";
  return head + std::string(length - head.size() - tail.size(), 'a') + tail;
}

struct FirstLineCase {
  const char* name;
  std::string text;
  bool accepted;
};

void PrintTo(const FirstLineCase& c, std::ostream* out) { *out << c.name; }

class FirstLineTest : public ::testing::TestWithParam<FirstLineCase> {};

TEST_P(FirstLineTest, OnlyAStampLineIsAccepted) {
  const FirstLineCase& c = GetParam();
  LoadedCopy copy = LoadCopy({{"Tarnwick.json", c.text}});
  if (c.accepted) {
    EXPECT_EQ(copy.Lib().Initialize(), 0);
    EXPECT_TRUE(Boxes(copy.Lib()).empty());
  } else {
    // A file that is found but refused ends the load: the embedded definition is not used in its
    // place.
    EXPECT_EQ(copy.Lib().Initialize(), -1);
    EXPECT_EQ(Boxes(copy.Lib()), std::vector<Box>{kNotMinified});
  }
}

const std::string kJson = MinimalDefinition().dump();

// The digits are optional, but nothing else may stand between the slashes and the line feed, not
// even a carriage return. The last two cases set the least size: 23 bytes pass, and 22 are refused
// with the box for a missing stamp.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstLineTest,
    ::testing::Values(
        FirstLineCase{"Digits", "//637353520695869561\n" + kJson, true},
        FirstLineCase{"NoDigits", "//\n" + kJson, true},
        FirstLineCase{"LettersAmongDigits", "//12ab\n" + kJson, false},
        FirstLineCase{"NoStampLine", kJson, false},
        FirstLineCase{"CarriageReturnBeforeLineFeed", "//123\r\n" + kJson, false},
        FirstLineCase{"OneSlash", "/1234\n" + kJson, false},
        FirstLineCase{"NoLineFeed", "//123" + kJson, false},
        FirstLineCase{"ExactlyTwentyThreeBytes", PaddedText("//1\n", 23), true},
        FirstLineCase{"TwentyTwoBytes", PaddedText("//1\n", 22), false}),
    [](const auto& info) { return info.param.name; });

TEST(DefinitionLoadTest, ParseErrorShowsTheParsersText) {
  LoadedCopy copy = LoadCopy({{"Tarnwick.json", "//1\n{\"Identifier\": \"TRWK\", ]}\n"}});
  EXPECT_EQ(copy.Lib().Initialize(), -1);
  EXPECT_EQ(Boxes(copy.Lib()),
            (std::vector<Box>{Box{"Tarnwick - Error parsing JSON", "1:0: Unexpected `]` in object", 0}}));
}

TEST(DefinitionLoadTest, CaptionIsTheLibraryNameWithoutItsExtension) {
  // The renamed library looks for Storage.json. kJson has no stamp, which makes the load fail and
  // show the caption.
  LoadedCopy copy = LoadCopy({{"Storage.json", kJson}}, "Storage.mfx");
  EXPECT_EQ(copy.Lib().Initialize(), -1);
  EXPECT_EQ(Boxes(copy.Lib()),
            (std::vector<Box>{Box{"Storage - Error parsing JSON", kNotMinified.text, 0}}));
}

TEST(DefinitionLoadTest, FoundFileThatCannotBeReadFails) {
  LoadedCopy copy = LoadCopy();
  // A folder with the right name is found by the search but cannot be read as a file. The search
  // stops at it and does not go on to the embedded definition.
  std::filesystem::create_directory(copy.dir->Path() / "Tarnwick.EN.json");
  EXPECT_EQ(copy.Lib().Initialize(), -1);
  EXPECT_EQ(Boxes(copy.Lib()), std::vector<Box>{kNotFound});
}

// A copy of the library whose embedded definition cannot be found: the tag of
// its resource entry is changed, as if it had been built without one.
TEST(DefinitionLoadTest, MissingResourceShowsBothBoxes) {
  TempDir dir;
  std::string bytes = ReadFile(TARNWICK_LIBRARY);
  const std::string tag = "MKRES MKDF 0102";
  const std::size_t at = bytes.find(tag);
  // The tag must occur exactly once, or the change could hit other bytes. Its replacement has the
  // same length, so nothing later in the library file moves.
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find(tag, at + 1), std::string::npos);
  bytes.replace(at, tag.size(), "MKRES MKDX 0102");
  WriteFile(dir.Path() / "Bare.mfx", bytes);
  hostsim::Library library(dir.Path() / "Bare.mfx");
  EXPECT_EQ(library.Initialize(), -1);
  // The resource box comes first and says Tarnwick although the file is called Bare; the second
  // caption follows the file name.
  EXPECT_EQ(Boxes(library),
            (std::vector<Box>{Box{"Tarnwick - Error", "Missing a resource! Type json, number 102.", 1},
                              Box{"Bare - Error", kNotFound.text, 0}}));
}

TEST(DefinitionLoadTest, RootWithoutLanguageObjectShowsTheBoxAndServesNothing) {
  Json root = Json::object();
  root["Identifier"] = "LANG";
  // A text where the language object belongs. Initialize still returns 0, and the identifier is
  // still served because it sits in the root, beside the languages.
  root["UK English"] = "not an object";
  LoadedCopy copy = LoadCopy({{"Tarnwick.json", DefinitionText(root)}});
  EXPECT_EQ(copy.Lib().Initialize(), 0);
  EXPECT_EQ(Boxes(copy.Lib()),
            (std::vector<Box>{Box{"Marrowkit - Internal JSON error.",
                                 "The JSON parser could not find the current language object.", 0}}));
  const Marrowkit::InfoRecord infos = copy.Lib().RunObjectInfos();
  EXPECT_EQ(infos.actionCount + infos.conditionCount + infos.expressionCount, 0);
  EXPECT_EQ(infos.settingsSize, 24);
  EXPECT_EQ(IdentifierOf(copy.Lib()), "LANG");
}

TEST(DefinitionLoadTest, ShortIdentifierIsPaddedWithZeros) {
  LoadedCopy copy = LoadWithDefinition(WithIdentifier("AB"));
  const Marrowkit::InfoRecord infos = copy.Lib().RunObjectInfos();
  // Compared as raw bytes because IdentifierOf stops at the first zero and would not show the
  // fourth byte.
  const unsigned char expected[4] = {'A', 'B', 0, 0};
  EXPECT_EQ(std::memcmp(&infos.identifier, expected, 4), 0);
}

TEST(DefinitionLoadTest, SecondInitializeKeepsTheFirstDefinition) {
  LoadedCopy copy = LoadWithDefinition(WithIdentifier("ONE1"));
  // LoadWithDefinition has initialized the library already. The file changes on disk before the
  // second call, which returns 0 without taking the new content.
  WriteFile(copy.dir->Path() / "Tarnwick.json", DefinitionText(WithIdentifier("TWO2")));
  EXPECT_EQ(copy.Lib().Initialize(), 0);
  EXPECT_EQ(IdentifierOf(copy.Lib()), "ONE1");
}

TEST(DefinitionLoadTest, FileDependencyListStartsWithTheDefinitionName) {
  Json root = MinimalDefinition();
  // The 7 is not a text and becomes an empty entry, so the later names keep their places. The
  // first entry is the plain name although the file read was Tarnwick.EN.json.
  root["Dependencies"] = Json::array({"libfoo.so", 7, "", "Ünïcode"});
  LoadedCopy copy = LoadCopy({{"Tarnwick.EN.json", DefinitionText(root)}});
  ASSERT_EQ(copy.Lib().Initialize(), 0);
  const char16_t* const* list = copy.Lib().Dependencies();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (std::size_t i = 0; list[i] != nullptr; ++i) names.push_back(Utf8(list[i]));
  EXPECT_EQ(names, (std::vector<std::string>{"Tarnwick.json", "libfoo.so", "", "", "Ünïcode"}));
  EXPECT_EQ(copy.Lib().Dependencies(), list);
}

std::vector<Json> Parameters(std::initializer_list<const char*> types) {
  std::vector<Json> list;
  for (const char* type : types) list.push_back(Json::array({type, "title", "description"}));
  return list;
}

TEST(AceInfoTest, RecordsFollowTheDeclarationsAndReportFaults) {
  // A record takes sixteen parameters at most; with seventeen the whole action or condition is
  // refused.
  Json sixteen = Json::array();
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) {
    if (i < 16) sixteen.push_back(Json::array({"Integer"}));
    seventeen.push_back(Json::array({"Integer"}));
  }
  // Eight parameters, of which the last three have no usable type. Each of those brings up a box
  // and gets the code 0, but the action keeps its record.
  Json mixed = Parameters({"custom7", "STRING", "Float", "Filename", "Colour", "Blah"});
  mixed.push_back(Json::array());        // no type name
  mixed.push_back(Json::array({5}));     // a type that is not a text
  const Json actions = Json::array({Json{{"Parameters", sixteen}},
                                    Json{{"Parameters", seventeen}},
                                    "not an object",
                                    Json{{"Parameters", mixed}}});
  // Just the JSON value true makes a condition triggered; the text "true" counts as not triggered,
  // like an absent key.
  const Json conditions = Json::array({Json::object(),
                                       Json{{"Triggered", true}},
                                       Json{{"Triggered", "true"}},
                                       Json{{"Triggered", false}, {"Parameters", seventeen}},
                                       Json{{"Triggered", true}, {"Parameters", Parameters({"Text"})}}});
  // Double and the missing return are reported, yet both expressions keep a record of kind 0, the
  // same as Short.
  const Json expressions = Json::array(
      {Json{{"Returns", "Short"}}, Json{{"Returns", "Double"}}, Json{{"Returns", "String"}},
       Json{{"Returns", "Float"}}, Json{{"Returns", "Unsigned Integer"}}, Json::object(),
       Json{{"Returns", "text"}, {"Parameters", Parameters({"Text", "Float", "Integer", "File"})}}});
  LoadedCopy copy = LoadWithDefinition(MinimalDefinition(actions, conditions, expressions));

  const std::vector<Box> expectedBoxes = {
      {"Marrowkit - Error reading action", "Too many parameters in action.", 1},
      {"Marrowkit - Error reading action", "Invalid JSON reference, expected object.", 1},
      {"Marrowkit - Error", "Error reading Parameter type \"Blah\"; text did not match anything.", 1},
      {"Marrowkit - Error", "Error reading Parameter type \"\"; text did not match anything.", 1},
      {"Marrowkit - Error", "Error reading Parameter type \"\"; text did not match anything.", 1},
      {"Marrowkit - Error reading condition", "Too many parameters in condition.", 1},
      {"Marrowkit - Error", "Error reading expression return; returns 'Double', which is unrecognised.", 1},
      {"Marrowkit - Error", "Error reading expression return; returns '', which is unrecognised.", 1},
      {"Marrowkit - Error", "Error reading Parameter type \"File\"; text did not match anything.", 1},
  };
  EXPECT_EQ(BoxesApartFromBind(copy.Lib()), expectedBoxes);

  // The host sees every declared ACE; faulty ones have no record, and the
  // records after them carry shifted numbers.
  const Marrowkit::InfoRecord infos = copy.Lib().RunObjectInfos();
  EXPECT_EQ(infos.actionCount, 4);
  EXPECT_EQ(infos.conditionCount, 5);
  EXPECT_EQ(AceInfoCount(copy, 0), 2);
  EXPECT_EQ(AceInfoCount(copy, 1), 4);
  EXPECT_EQ(AceInfoCount(copy, 2), 7);

  using Words = std::vector<std::uint16_t>;
  // Four words lead the record: bits for Float parameters, the record's number, a word that
  // actions leave at 0, and the parameter count. One type code and one zero follow for each
  // parameter, so this record has 4 + 16 + 16 = 36 words.
  Words first = {0, 0, 0, 16};
  first.insert(first.end(), 16, 22);
  first.insert(first.end(), 16, 0);
  EXPECT_EQ(AceInfoWords(copy, 0, 0), first);
  // Integer and Float share the code 22, and the first word tells them apart. Float is the third
  // parameter, so bit 2 is set: 0x4. custom7 gives 1007, STRING 45, Filename 40 and Colour 24.
  EXPECT_EQ(AceInfoWords(copy, 0, 1),
            (Words{0x4, 1, 0, 8, 1007, 45, 22, 40, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The third word is 544 for a condition that is not triggered and 0 for a triggered one.
  EXPECT_EQ(AceInfoWords(copy, 1, 0), (Words{0, 0, 544, 0}));
  EXPECT_EQ(AceInfoWords(copy, 1, 1), (Words{0, 1, 0, 0}));
  EXPECT_EQ(AceInfoWords(copy, 1, 2), (Words{0, 2, 544, 0}));
  EXPECT_EQ(AceInfoWords(copy, 1, 3), (Words{0, 3, 0, 1, 45, 0}));

  const std::uint16_t kinds[] = {0, 0, 1, 2, 0, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(AceInfoWords(copy, 2, i), (Words{0, static_cast<std::uint16_t>(i), kinds[i], 0}))
        << "expression " << i;
  }
  // Expression parameters use other codes: Text is 3, Float and Integer are both 1, and the
  // unknown File is 0. Float is the second parameter, so bit 1 is set: 0x2.
  EXPECT_EQ(AceInfoWords(copy, 2, 6), (Words{0x2, 6, 1, 4, 3, 1, 1, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace frametest
