// The catalogue the extension binds is the one its definition declares.
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "Fixtures.h"

namespace {

// Parses the macro lines of the catalogue file into entries and holds them against three things: a
// fixed table of the first 86 lines, the JSON definition, and the counts the built library
// reports. The tests each read the files afresh and share no state. Position matters throughout:
// an entry's number has to equal its place among the entries of its kind, since the definition's
// arrays are indexed by it.
struct Entry {
  // The kind is ACTION, CONDITION or EXPRESSION, and the state is BOUND or TRIGGERED in the lines
  // listed below. `returns` is "Text" or "Integer" for an expression and empty for the other
  // kinds.
  std::string kind, member, state, returns;
  int number;
  // Types in order, without the result type that an expression line puts first.
  std::vector<std::string> parameters;
};

// Lines that don't match are skipped silently, and a file that can't be opened gives an empty
// result. Callers therefore have to check that enough entries came back.
std::vector<Entry> ReadCatalogue() {
  std::ifstream file(TARNWICK_CATALOGUE_FILE);
  // The groups are kind, number, member, state and the optional rest. For "TW_EXPRESSION(21,
  // Object_Metadata, BOUND, TextResult, Text)" the rest is "TextResult, Text". The pattern covers
  // the whole line, so an indented or commented-out entry is not read.
  const std::regex line(R"(^TW_(ACTION|CONDITION|EXPRESSION)\((\d+), (\w+), (\w+)(?:, (.*))?\)\s*$)");
  std::vector<Entry> entries;
  for (std::string text; std::getline(file, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    Entry entry{match[1], match[3], match[4], "", std::stoi(match[2]), {}};
    std::stringstream rest(match[5].str());
    // Splitting at the comma leaves a space before each item after the first, which is cut off
    // here. Without a rest there are no items and the parameters stay empty.
    for (std::string item; std::getline(rest, item, ',');)
      entry.parameters.push_back(item.substr(item.find_first_not_of(' ')));
    if (entry.kind == "EXPRESSION") {
      // An expression needs at least its result type, or front() would have nothing to read.
      // Anything but TextResult is taken as Integer. For Object_Metadata this gives "Text" and
      // leaves the one parameter Text.
      entry.returns = entry.parameters.front() == "TextResult" ? "Text" : "Integer";
      entry.parameters.erase(entry.parameters.begin());
    }
    entries.push_back(entry);
  }
  return entries;
}

nlohmann::json ReadDefinition() {
  std::ifstream file(TARNWICK_DEFINITION_FILE);
  std::string firstLine;
  // The first line is a // comment, which the JSON parser would reject by default. Reading it here
  // leaves the stream at the start of the JSON for parse.
  std::getline(file, firstLine);
  EXPECT_EQ(firstLine, "//637353520695869561");
  return nlohmann::json::parse(file);
}

// The catalogue as games first stored its numbers: these 86 keep their
// numbers, members and parameters for good; new ones come after the last of
// their kind.
const char* const kFirstCatalogue[] = {
    "TW_ACTION(0, Account_UserLogin, BOUND, Text, Text)",
    "TW_ACTION(1, Projects_Refresh, BOUND)",
    "TW_ACTION(2, Projects_LoopByName, BOUND, Text)",
    "TW_ACTION(3, Projects_LoopByID, BOUND, Text)",
    "TW_ACTION(4, Project_SelectByName, BOUND, Text)",
    "TW_ACTION(5, Project_SelectByID, BOUND, Text)",
    "TW_ACTION(6, Project_SelectByNumber, BOUND, Text)",
    "TW_ACTION(7, Buckets_LoopByName, BOUND, Text)",
    "TW_ACTION(8, Bucket_CreateOld, BOUND, Text, Text)",
    "TW_ACTION(9, Bucket_SelectByName, BOUND, Text)",
    "TW_ACTION(10, Bucket_SelectByID, BOUND, Text)",
    "TW_ACTION(11, Objects_LoopByName, BOUND, Text)",
    "TW_ACTION(12, Bucket_DeleteCurrent, BOUND)",
    "TW_ACTION(13, Bucket_EnableNotificationChannel, BOUND, Integer, Integer)",
    "TW_ACTION(14, LifecycleRules_Loop, BOUND)",
    "TW_ACTION(15, LifecycleRule_AddOld, BOUND, Integer, Text, Integer)",
    "TW_ACTION(16, LifecycleRule_SetIsLive, BOUND, Integer, Integer)",
    "TW_ACTION(17, LifecycleRule_Delete, BOUND, Integer)",
    "TW_ACTION(18, Object_SelectByName, BOUND, Text)",
    "TW_ACTION(19, Object_CreateFromText, BOUND, Text, Text)",
    "TW_ACTION(20, Object_CreateFromFile, BOUND, Text, File, Text)",
    "TW_ACTION(21, Object_CreateFromMemory, BOUND, Text, Integer, Integer, Text)",
    "TW_ACTION(22, Object_DownloadToFile, BOUND, File)",
    "TW_ACTION(23, Object_SetMetadata, BOUND, Text, Text)",
    "TW_ACTION(24, Object_DeleteCurrent, BOUND)",
    "TW_ACTION(25, Account_ServiceLogin, BOUND, File, Text, Text)",
    "TW_ACTION(26, Buckets_Refresh, BOUND)",
    "TW_ACTION(27, Objects_Refresh, BOUND)",
    "TW_ACTION(28, Object_RewriteCurrentWithAnother, BOUND, Text, Text)",
    "TW_ACTION(29, Object_RewriteAnotherWithCurrent, BOUND, Text, Text)",
    "TW_ACTION(30, Bucket_Create, BOUND, Text, Text, Text)",
    "TW_ACTION(31, Bucket_SetLoggingDestination, BOUND, Text, Text)",
    "TW_ACTION(32, Bucket_SetLoggingServiceAccess, BOUND, Integer)",
    "TW_ACTION(33, LifecycleRule_Add, BOUND, Integer, Text, Integer, Integer, Text, Text)",
    "TW_CONDITION(0, OnError, TRIGGERED)",
    "TW_CONDITION(1, OnObjectDownloaded, TRIGGERED)",
    "TW_CONDITION(2, OnObjectUploaded, TRIGGERED)",
    "TW_CONDITION(3, OnProjectLoop, TRIGGERED)",
    "TW_CONDITION(4, OnBucketLoop, TRIGGERED)",
    "TW_CONDITION(5, OnLifecycleRuleLoop, TRIGGERED)",
    "TW_CONDITION(6, OnObjectLoop, TRIGGERED)",
    "TW_CONDITION(7, Project_Exists, BOUND, String)",
    "TW_CONDITION(8, Bucket_Exists, BOUND, String)",
    "TW_CONDITION(9, Object_Exists, BOUND, String)",
    "TW_CONDITION(10, OnReservedEvent10, TRIGGERED)",
    "TW_CONDITION(11, OnReservedEvent11, TRIGGERED)",
    "TW_CONDITION(12, OnReservedEvent12, TRIGGERED)",
    "TW_CONDITION(13, OnObjectRewritten, TRIGGERED)",
    "TW_CONDITION(14, Bucket_HasLoggingServiceAccess, BOUND)",
    "TW_CONDITION(15, OnReservedEvent15, TRIGGERED)",
    "TW_CONDITION(16, OnBucketSelected, TRIGGERED)",
    "TW_CONDITION(17, OnObjectSelected, TRIGGERED)",
    "TW_EXPRESSION(0, Error_Text, BOUND, TextResult)",
    "TW_EXPRESSION(1, Error_ActionText, BOUND, TextResult)",
    "TW_EXPRESSION(2, Account_Email, BOUND, TextResult)",
    "TW_EXPRESSION(3, Projects_Count, BOUND, IntegerResult)",
    "TW_EXPRESSION(4, Project_Name, BOUND, TextResult)",
    "TW_EXPRESSION(5, Project_ID, BOUND, TextResult)",
    "TW_EXPRESSION(6, Project_Number, BOUND, TextResult)",
    "TW_EXPRESSION(7, Project_BucketCount, BOUND, IntegerResult)",
    "TW_EXPRESSION(8, Bucket_Name, BOUND, TextResult)",
    "TW_EXPRESSION(9, Bucket_ID, BOUND, TextResult)",
    "TW_EXPRESSION(10, Bucket_OwnerName, BOUND, TextResult)",
    "TW_EXPRESSION(11, Bucket_OwnerID, BOUND, TextResult)",
    "TW_EXPRESSION(12, Bucket_URI, BOUND, TextResult)",
    "TW_EXPRESSION(13, Bucket_ObjectCount, BOUND, IntegerResult)",
    "TW_EXPRESSION(14, Bucket_LifecycleRuleCount, BOUND, IntegerResult)",
    "TW_EXPRESSION(15, Object_Name, BOUND, TextResult)",
    "TW_EXPRESSION(16, Object_Size, BOUND, IntegerResult)",
    "TW_EXPRESSION(17, Object_ContentType, BOUND, TextResult)",
    "TW_EXPRESSION(18, Object_ContentAsText, BOUND, TextResult)",
    "TW_EXPRESSION(19, Object_TimeCreated, BOUND, TextResult)",
    "TW_EXPRESSION(20, Object_TimeUpdated, BOUND, TextResult)",
    "TW_EXPRESSION(21, Object_Metadata, BOUND, TextResult, Text)",
    "TW_EXPRESSION(22, LifecycleRule_CreatedBefore, BOUND, TextResult)",
    "TW_EXPRESSION(23, LifecycleRule_Age, BOUND, IntegerResult)",
    "TW_EXPRESSION(24, LifecycleRule_NumNewerVersions, BOUND, IntegerResult)",
    "TW_EXPRESSION(25, LifecycleRule_IsLive, BOUND, IntegerResult)",
    "TW_EXPRESSION(26, Object_DownloadedToPath, BOUND, TextResult)",
    "TW_EXPRESSION(27, Object_UploadedFromPath, BOUND, TextResult)",
    "TW_EXPRESSION(28, Uploads_PendingCount, BOUND, IntegerResult)",
    "TW_EXPRESSION(29, Bucket_LoggingBucket, BOUND, TextResult)",
    "TW_EXPRESSION(30, Bucket_LoggingBucket, BOUND, TextResult)",
    "TW_EXPRESSION(31, LifecycleRule_Index, BOUND, IntegerResult)",
    "TW_EXPRESSION(32, LifecycleRule_MatchesStorageClass, BOUND, TextResult)",
    "TW_EXPRESSION(33, LifecycleRule_Action, BOUND, TextResult)",
};

}  // namespace

// Turns each entry back into its macro line and compares it with the fixed table as text, so a
// change of number, member, state, result or parameter shows up in one comparison.
TEST(CatalogueTest, TheFirst86KeepTheirNumbersMembersAndParameters) {
  std::map<std::string, std::vector<std::string>> byKind;
  for (const Entry& entry : ReadCatalogue()) {
    std::string line = "TW_" + entry.kind + "(" + std::to_string(entry.number) + ", " + entry.member + ", " + entry.state;
    // Undoes the shortening done by ReadCatalogue, as the table holds the names used in the file.
    if (!entry.returns.empty()) line += std::string(", ") + (entry.returns == "Text" ? "TextResult" : "IntegerResult");
    for (const std::string& parameter : entry.parameters) line += ", " + parameter;
    byKind[entry.kind].push_back(line + ")");
  }
  std::map<std::string, std::size_t> taken;
  for (const char* first : kFirstCatalogue) {
    const std::string line = first;
    // Takes the text between "TW_" and the bracket: in "TW_ACTION(0, ..." the bracket is at 9, so
    // 6 characters from 3 give "ACTION".
    const std::string kind = line.substr(3, line.find('(') - 3);
    // The place within its kind, counted separately for the three kinds. Matching goes by place
    // and not by member, since expressions 29 and 30 both name Bucket_LoggingBucket.
    const std::size_t at = taken[kind]++;
    // Guards the index below, and fails here when the catalogue has become shorter or could not be
    // read.
    ASSERT_LT(at, byKind[kind].size()) << line;
    EXPECT_EQ(byKind[kind][at], line) << "the catalogue's " << kind << " " << at << " changed";
  }
  // These three counts guard the table itself: 34 + 18 + 34 = 86, so a row lost from it is noticed
  // too.
  EXPECT_EQ(taken["ACTION"], 34u);
  EXPECT_EQ(taken["CONDITION"], 18u);
  EXPECT_EQ(taken["EXPRESSION"], 34u);
}

TEST(CatalogueTest, DefinitionDeclaresExactlyTheCatalogue) {
  const auto entries = ReadCatalogue();
  // With nothing read, the loops below would have nothing to check. New entries are allowed, so
  // this is a lower bound.
  ASSERT_GE(entries.size(), 34u + 18u + 34u);
  // Numbered from 0 without a gap, in the catalogue's order.
  std::map<std::string, int> next;
  // Besides checking the numbers, this leaves the count of each kind in `next`, which the last
  // check of the test needs.
  for (const Entry& entry : entries) EXPECT_EQ(entry.number, next[entry.kind]++) << entry.member;
  const nlohmann::json definition = ReadDefinition();
  // The last element of the definition holds the three arrays.
  const nlohmann::json& language = definition.back();
  const std::map<std::string, std::string> arrays = {
      {"ACTION", "Actions"}, {"CONDITION", "Conditions"}, {"EXPRESSION", "Expressions"}};
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.kind + " " + std::to_string(entry.number) + " " + entry.member);
    // The number serves directly as the array index. A number past the end makes at() throw, which
    // fails the test.
    const nlohmann::json& ace = language.at(arrays.at(entry.kind)).at(entry.number);
    EXPECT_EQ(ace.at("Member"), entry.member);
    std::vector<std::string> declared;
    // An entry may leave out "Parameters", which then counts as none. The first element of each
    // parameter is its type; the others are not compared.
    for (const auto& parameter : ace.value("Parameters", nlohmann::json::array()))
      declared.push_back(parameter.at(0));
    EXPECT_EQ(declared, entry.parameters);
    // Every number has its member: none is left to the unlinked fallbacks.
    EXPECT_TRUE(entry.state == "BOUND" || (entry.kind == "CONDITION" && entry.state == "TRIGGERED"))
        << entry.state;
    if (entry.kind == "CONDITION") {
      // A missing "Triggered" counts as false, so a bound condition need not mention it.
      EXPECT_EQ(ace.value("Triggered", false), entry.state == "TRIGGERED");
    }
    if (entry.kind == "EXPRESSION") {
      EXPECT_EQ(ace.at("Returns"), entry.returns);
    }
  }
  // The other direction: the loop above finds each catalogue entry in the definition, and the
  // equal sizes rule out extra entries there.
  for (const auto& [kind, array] : arrays) EXPECT_EQ(language.at(array).size(), static_cast<std::size_t>(next[kind])) << array;
}

// A suite of its own, because this test needs the fixture that loads the library, and GoogleTest
// does not allow TEST and TEST_F to share a suite name.
class LibraryCatalogueTest : public ExtensionTest {};

TEST_F(LibraryCatalogueTest, LibraryReportsTheCatalogueCounts) {
  std::map<std::string, int> counts;
  for (const Entry& entry : ReadCatalogue()) ++counts[entry.kind];
  // The counts come from the built library and not from the definition, so a library built from a
  // different catalogue is caught when its counts differ.
  const Marrowkit::InfoRecord infos = Library().RunObjectInfos();
  EXPECT_EQ(infos.actionCount, counts["ACTION"]);
  EXPECT_EQ(infos.conditionCount, counts["CONDITION"]);
  EXPECT_EQ(infos.expressionCount, counts["EXPRESSION"]);
}
