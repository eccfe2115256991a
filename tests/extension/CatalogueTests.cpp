// The catalogue the extension binds is the one its definition declares.
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "Fixtures.h"

namespace {

// One line of the catalogue, cut into its parts. `returns` stays empty except for expressions.
struct Entry {
  std::string kind, member, state, returns;
  int number;
  std::vector<std::string> parameters;
};

std::vector<Entry> ReadCatalogue() {
  std::ifstream file(TARNWICK_CATALOGUE_FILE);
  // The groups are kind, number, member, state and an optional rest with the parameter types. An
  // entry has to stand on a single line to be recognised.
  const std::regex line(R"(^TW_(ACTION|CONDITION|EXPRESSION)\((\d+), (\w+), (\w+)(?:, (.*))?\)\s*$)");
  std::vector<Entry> entries;
  for (std::string text; std::getline(file, text);) {
    std::smatch match;
    // Lines of another form are skipped silently, so the total checked in the test is what reveals
    // an entry that was missed.
    if (!std::regex_match(text, match, line)) continue;
    Entry entry{match[1], match[3], match[4], "", std::stoi(match[2]), {}};
    std::stringstream rest(match[5].str());
    for (std::string item; std::getline(rest, item, ',');)
      entry.parameters.push_back(item.substr(item.find_first_not_of(' ')));
    // The first item of an expression is its result type. It is moved out so that the remaining
    // items can be compared with the declared parameters.
    if (entry.kind == "EXPRESSION") {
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
  // The parser does not accept comments by default, so the leading comment line is read off first
  // and parsing starts behind it.
  std::getline(file, firstLine);
  EXPECT_EQ(firstLine, "//637353520695869561");
  return nlohmann::json::parse(file);
}

}  // namespace

TEST(CatalogueTest, DefinitionDeclaresExactlyTheCatalogue) {
  const auto entries = ReadCatalogue();
  ASSERT_EQ(entries.size(), 34u + 18u + 34u);
  const nlohmann::json definition = ReadDefinition();
  const nlohmann::json& language = definition.back();
  const std::map<std::string, std::string> arrays = {
      {"ACTION", "Actions"}, {"CONDITION", "Conditions"}, {"EXPRESSION", "Expressions"}};
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.kind + " " + std::to_string(entry.number) + " " + entry.member);
    // The number is the position in its array. A number beyond the end makes at() throw, which
    // fails the test.
    const nlohmann::json& ace = language.at(arrays.at(entry.kind)).at(entry.number);
    EXPECT_EQ(ace.at("Member"), entry.member);
    std::vector<std::string> declared;
    // A missing list counts as no parameters.
    for (const auto& parameter : ace.value("Parameters", nlohmann::json::array()))
      declared.push_back(parameter.at(0));
    EXPECT_EQ(declared, entry.parameters);
    // Every number has its member: none is left to the unlinked fallbacks.
    EXPECT_TRUE(entry.state == "BOUND" || (entry.kind == "CONDITION" && entry.state == "TRIGGERED"))
        << entry.state;
    if (entry.kind == "CONDITION") {
      EXPECT_EQ(ace.value("Triggered", false), entry.state == "TRIGGERED");
    }
    if (entry.kind == "EXPRESSION") {
      EXPECT_EQ(ace.at("Returns"), entry.returns);
    }
  }
}

class LibraryCatalogueTest : public ExtensionTest {};

TEST_F(LibraryCatalogueTest, LibraryReportsTheCatalogueCounts) {
  // The library's own counts must agree with the 34, 18 and 34 entries expected of the catalogue
  // above.
  const Marrowkit::InfoRecord infos = Library().RunObjectInfos();
  EXPECT_EQ(infos.actionCount, 34);
  EXPECT_EQ(infos.conditionCount, 18);
  EXPECT_EQ(infos.expressionCount, 34);
}
