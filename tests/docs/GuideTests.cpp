// The game maker's guide (docs/) against what it describes: a reference
// section for every ACE of the definition, in the catalogue's order; every
// error text the extension's sources can report, word for word; the example
// scripts and outputs the pages quote equal to their files, every example
// quoted and kept with its expected output; the concepts picture rendered
// from its current source. The examples themselves run as the tests
// guide_example.NAME (tests/docs/CMakeLists.txt).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
const fs::path kRoot = TARNWICK_SOURCE_DIR;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<fs::path> Pages() {
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(kRoot / "docs"))
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  std::sort(pages.begin(), pages.end());
  return pages;
}

// ---------------------------------------------------------------------------
// The reference's sections.

TEST(GuideTest, ReferenceHasASectionForEveryAceInCatalogueOrder) {
  std::string definition = ReadFile(kRoot / "definition/Tarnwick.json");
  definition.erase(0, definition.find('\n') + 1);  // the "//digits" line
  const auto language = nlohmann::ordered_json::parse(definition)["UK English"];

  // The catalogue binds the definition's members by number, in this order.
  std::vector<std::string> catalogue;
  const std::regex entry(R"(^TW_(ACTION|CONDITION|EXPRESSION)\((\d+), (\w+),)");
  for (const std::string& line : Lines(ReadFile(kRoot / "Tarnwick/Catalogue.inc"))) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) catalogue.push_back(m[1].str().substr(0, 1) + m[2].str() + " " + m[3].str());
  }

  std::vector<std::string> expected, fromDefinition;
  for (const auto& [kind, letter] : {std::pair{"Actions", "A"}, {"Conditions", "C"}, {"Expressions", "E"}}) {
    int number = 0;
    for (const auto& ace : language[kind]) {
      const std::string id = letter + std::to_string(number++);
      const std::string member = ace["Member"].get<std::string>();
      expected.push_back(id + " · " + ace["Title"].get<std::string>() + " (`" + member + "`)");
      fromDefinition.push_back(id + " " + member);
    }
  }
  ASSERT_GE(expected.size(), 86u);
  EXPECT_EQ(catalogue, fromDefinition) << "the catalogue and the definition disagree";

  std::vector<std::string> sections;
  const std::regex heading(R"(^### ([ACE]\d+ · .*)$)");
  for (const std::string& line : Lines(ReadFile(kRoot / "docs/reference.md"))) {
    std::smatch m;
    if (std::regex_match(line, m, heading)) sections.push_back(m[1]);
  }
  EXPECT_EQ(sections, expected);
}

// ---------------------------------------------------------------------------
// The error texts of the sources.
//
// The sources are read as tokens. A text can become an error event's text or
// description only through these: the calls named in kSinkCalls (their
// arguments, and the body of their own definition), the third argument of
// SendRequest (the description of a request's errors), a guard called with
// `true` (its description), and assignments to the variables of
// kSinkVariables. Every string literal found there, and every constant such a
// place names, must appear in docs/reference.md as it stands in the source:
// \" and \\ as " and \, and \r and \n as they are written (the texts print
// them so). Adjacent literals are one text.

// Table is the settings' table, whose names, defaults and expected values
// the settings file's errors name.
const std::set<std::string> kSinkCalls = {
    "ReportError",     "Guard",      "SelectProjectByText", "ErrorStatusText",     "UnexpectedReply",
    "RecordReadError", "Unexpected", "runtime_error",       "Failed",              "ReportFailure",
    "ShowMessageBox",  "Table",      "ReadBucketReporting"};
const std::set<std::string> kSinkVariables = {"text",        "timedOut",    "bodyProblem", "configurationError_",
                                              "error",       "writeError_", "actionText",  "problem"};

struct Token {
  enum Kind { Identifier, Literal, Punctuation } kind;
  std::string text;  // a literal's content as written between its quotes
  int line;
};

std::vector<Token> Tokenize(const std::string& source) {
  std::vector<Token> tokens;
  int line = 1;
  for (std::size_t i = 0; i < source.size();) {
    const char c = source[i];
    if (c == '\n') {
      ++line, ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (source.compare(i, 2, "//") == 0 || c == '#') {
      // A comment, or a preprocessor line (with its continuations).
      while (i < source.size() && source[i] != '\n') {
        if (c == '#' && source[i] == '\\' && i + 1 < source.size() && source[i + 1] == '\n') ++line, ++i;
        ++i;
      }
    } else if (source.compare(i, 2, "/*") == 0) {
      const std::size_t end = source.find("*/", i + 2);
      line += static_cast<int>(std::count(source.begin() + i, source.begin() + end, '\n'));
      i = end + 2;
    } else if (c == '"' || ((c == 'u' || c == 'U' || c == 'L') && i + 1 < source.size() && source[i + 1] == '"') ||
               (source.compare(i, 3, "u8\"") == 0)) {
      i = source.find('"', i) + 1;
      std::string text;
      while (source[i] != '"') {
        if (source[i] == '\\') text += source[i++];
        text += source[i++];
      }
      ++i;
      if (!tokens.empty() && tokens.back().kind == Token::Literal) tokens.back().text += text;
      else tokens.push_back({Token::Literal, text, line});
    } else if (c == '\'') {
      ++i;
      while (source[i] != '\'') i += source[i] == '\\' ? 2 : 1;
      ++i;
      tokens.push_back({Token::Punctuation, "'c'", line});
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t end = i;
      while (end < source.size() && (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_')) ++end;
      tokens.push_back({Token::Identifier, source.substr(i, end - i), line});
      i = end;
    } else {
      static const char* const kPairs[] = {"==", "!=", "<=", ">=", "+=", "->", "::", "&&", "||"};
      std::string punctuation(1, c);
      for (const char* pair : kPairs)
        if (source.compare(i, 2, pair) == 0) punctuation = pair;
      tokens.push_back({Token::Punctuation, punctuation, line});
      i += punctuation.size();
    }
  }
  return tokens;
}

// The source's escapes as the texts are printed: \" and \\ unescaped, the
// others kept as written.
std::string AsPrinted(const std::string& literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '\\' && i + 1 < literal.size() && (literal[i + 1] == '"' || literal[i + 1] == '\\')) ++i;
    out += literal[i];
  }
  return out;
}

struct Found {
  std::string text;
  std::string where;
};

// The index past the bracket that closes the one at `open`.
std::size_t Closing(const std::vector<Token>& tokens, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    const std::string& t = tokens[i].text;
    if (tokens[i].kind != Token::Punctuation) continue;
    if (t == "(" || t == "[" || t == "{") ++depth;
    if (t == ")" || t == "]" || t == "}") {
      if (--depth == 0) return i + 1;
    }
  }
  return tokens.size();
}

std::vector<Found> ReportedTexts() {
  std::vector<Found> found;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "Tarnwick")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::vector<Token> tokens = Tokenize(ReadFile(entry.path()));
    const std::string file = entry.path().filename().string();
    // Constants in scope: the latest definition of a name above its use.
    std::map<std::string, std::string> constants;
    auto take = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const Token& t = tokens[i];
        const std::string where = file + ":" + std::to_string(t.line);
        if (t.kind == Token::Literal) found.push_back({AsPrinted(t.text), where});
        if (t.kind == Token::Identifier && constants.count(t.text) != 0)
          found.push_back({AsPrinted(constants[t.text]), where + " (" + t.text + ")"});
      }
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      if (t.kind != Token::Identifier) continue;
      // NAME[] = "..."  (a text constant)
      if (i + 4 < tokens.size() && tokens[i + 1].text == "[" && tokens[i + 2].text == "]" &&
          tokens[i + 3].text == "=" && tokens[i + 4].kind == Token::Literal) {
        constants[t.text] = tokens[i + 4].text;
        continue;
      }
      std::size_t next = i + 1;
      if (next < tokens.size() && tokens[next].text == "<") {  // template arguments
        while (next < tokens.size() && tokens[next].text != ">") ++next;
        ++next;
      }
      const bool call = next < tokens.size() && tokens[next].text == "(";
      if (call && kSinkCalls.count(t.text) != 0) {
        const std::size_t end = Closing(tokens, next);
        take(next, end);
        if (end < tokens.size() && tokens[end].text == "{") take(end, Closing(tokens, end));  // its definition
      } else if (call && t.text == "SendRequest") {
        // SendRequest(client, request, description, ...): the third argument.
        int depth = 0, argument = 0;
        const std::size_t end = Closing(tokens, next);
        for (std::size_t k = next + 1; k + 1 < end; ++k) {
          const std::string& p = tokens[k].text;
          if (p == "(" || p == "[" || p == "{") ++depth;
          if (p == ")" || p == "]" || p == "}") --depth;
          if (depth == 0 && p == ",") ++argument;
          else if (argument == 2) take(k, k + 1);
        }
      } else if (call && t.text.rfind("Check", 0) == 0 && t.text != "CheckBucketName") {
        const std::size_t end = Closing(tokens, next);
        bool reporting = false;
        for (std::size_t k = next; k < end; ++k) reporting = reporting || tokens[k].text == "true";
        if (reporting) take(next, end);
      } else if (kSinkVariables.count(t.text) != 0 && i + 1 < tokens.size() &&
                 (tokens[i + 1].text == "=" || tokens[i + 1].text == "+=")) {
        std::size_t end = i + 2;
        while (end < tokens.size() && tokens[end].text != ";") ++end;
        take(i + 2, end);
      }
    }
  }
  return found;
}

TEST(GuideTest, ReferenceHoldsEveryErrorTextTheSourcesReport) {
  const std::string reference = ReadFile(kRoot / "docs/reference.md");
  const std::vector<Found> texts = ReportedTexts();
  // The extraction itself: a few texts of each kind of place.
  for (const char* known : {"Failed: You haven't logged in yet.", "Couldn't find a project with ID ",
                            "Storage class could not be recognised; must be \"Multi-Regional\", \"Regional\", "
                            "\"Nearline\", \"Coldline\", \"Archive\", \"Standard\" or \"DRA\".",
                            "\\r\\nError body:\\r\\n", "The service did not answer within ", "is not an array",
                            "Rebuilding bucket list for project ", "Reading logging-destination-bucket name",
                            "Downloading object details into cache for selecting", "not a regular file",
                            "Tarnwick ext error"}) {
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const Found& f) { return f.text == known; }))
        << "the sources' texts should include: " << known;
  }
  std::set<std::string> missing;
  for (const Found& f : texts)
    if (reference.find(f.text) == std::string::npos) missing.insert(f.where + ": " + f.text);
  std::string list;
  for (const std::string& m : missing) list += "\n  " + m;
  EXPECT_TRUE(missing.empty()) << missing.size() << " texts of the sources are missing from docs/reference.md:" << list;
}

// ---------------------------------------------------------------------------
// Quotations and examples.

// A line "<!-- quote PATH -->" is followed by a fenced block that holds the
// file at PATH (relative to the repository) exactly.
TEST(GuideTest, QuotedExamplesAndOutputsEqualTheirFiles) {
  const std::regex marker(R"(^<!-- quote (\S+) -->$)");
  std::set<std::string> quoted;
  for (const fs::path& page : Pages()) {
    const std::vector<std::string> lines = Lines(ReadFile(page));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      if (!std::regex_match(lines[i], m, marker)) continue;
      const std::string path = m[1];
      quoted.insert(path);
      ASSERT_LT(i + 1, lines.size()) << page << ": " << path;
      ASSERT_EQ(lines[i + 1].rfind("```", 0), 0u) << page << ": a fenced block should follow the quote of " << path;
      std::string block;
      std::size_t k = i + 2;
      for (; k < lines.size() && lines[k] != "```"; ++k) block += lines[k] + "\n";
      EXPECT_LT(k, lines.size()) << page << ": the block of " << path << " is not closed";
      EXPECT_EQ(block, ReadFile(kRoot / path)) << page.filename() << " quotes " << path << " differently";
    }
  }
  // Every guide example is quoted with its expected output, and is named by
  // a page, so that the test command runs it.
  for (const auto& entry : fs::directory_iterator(kRoot / "examples/guide")) {
    if (entry.path().extension() != ".json") continue;
    const std::string script = "examples/guide/" + entry.path().filename().string();
    const std::string output = "examples/guide/" + entry.path().stem().string() + ".out";
    EXPECT_TRUE(quoted.count(script)) << script << " is not quoted by a page of docs/";
    EXPECT_TRUE(quoted.count(output)) << output << " is not quoted by a page of docs/";
  }
}

// docs/render-diagram.sh stamps the picture with its source's SHA-256.
TEST(GuideTest, ConceptsPictureIsRenderedFromItsSource) {
  const std::string source = ReadFile(kRoot / "docs/concepts.dot");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(source.data(), source.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  const std::string picture = ReadFile(kRoot / "docs/concepts.svg");
  EXPECT_NE(picture.find("<!-- source concepts.dot sha256 " + hex + " -->"), std::string::npos)
      << "docs/concepts.svg is not rendered from the current docs/concepts.dot: run docs/render-diagram.sh";
  EXPECT_NE(ReadFile(kRoot / "docs/concepts.md").find("(concepts.svg)"), std::string::npos);
}

}  // namespace
