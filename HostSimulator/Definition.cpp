/*
 * Turns the text of a definition file into numbered actions, conditions and expressions plus a
 * property list, and answers lookups on them. Load reads the bytes and hands them to Parse, which
 * drops a leading // line, checks the nesting depth before the parser runs and takes the root's
 * last member as the language object. ReadAces numbers entries by their position, so an entry of
 * the wrong shape still uses up its number. A wrong overall structure throws DefinitionError,
 * while an absent or mistyped field just becomes empty text or false.
 */
#include "Definition.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace hostsim {

namespace {

using Json = nlohmann::ordered_json;

// Folds only the ASCII letters, independent of the locale. Bytes of multi-byte UTF-8 characters
// must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An absent key and a value that is not a string both give empty text, so callers cannot tell
// these from a field that is really empty.
std::string TextOf(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The deepest nesting of arrays and objects in a JSON text (brackets inside
// strings do not count).
std::size_t NestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The text {"a":[1,[2]]} reaches 3 here: the object, the outer array and the inner one.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard on zero keeps a stray closing bracket from wrapping the unsigned counter; the
      // parser reports such text later.
      --depth;
    }
  }
  return deepest;
}

std::vector<AceDeclaration> ReadAces(const Json& language, const char* key, AceKind kind,
                                     const std::string& source) {
  std::vector<AceDeclaration> aces;
  auto found = language.find(key);
  if (found == language.end()) return aces;
  if (!found->is_array()) throw DefinitionError(source + ": \"" + key + "\" is not an array");
  int number = 0;
  for (const Json& entry : *found) {
    AceDeclaration ace;
    ace.kind = kind;
    // Counted for entries that are not objects too, since the number must equal the position in
    // the array.
    ace.number = number++;
    if (entry.is_object()) {
      ace.member = TextOf(entry, "Member");
      ace.title = TextOf(entry, "Title");
      ace.returns = TextOf(entry, "Returns");
      auto triggered = entry.find("Triggered");
      ace.triggered = triggered != entry.end() && triggered->is_boolean() && triggered->get<bool>();
      auto parameters = entry.find("Parameters");
      if (parameters != entry.end() && parameters->is_array()) {
        for (const Json& parameter : *parameters) {
          std::string type;
          if (parameter.is_array() && !parameter.empty() && parameter[0].is_string()) {
            type = parameter[0].get<std::string>();
          }
          // An unreadable type is kept as an empty string, so that index i still means parameter
          // i.
          ace.parameterTypes.push_back(type);
        }
      }
    }
    aces.push_back(std::move(ace));
  }
  return aces;
}

}  // namespace

bool AceDeclaration::TextParameter(std::size_t i) const {
  if (i >= parameterTypes.size()) return false;
  const std::string& t = parameterTypes[i];
  return EqualsIgnoringCase(t, "Text") || EqualsIgnoringCase(t, "String") ||
         EqualsIgnoringCase(t, "File") || EqualsIgnoringCase(t, "Filename");
}

bool AceDeclaration::FloatParameter(std::size_t i) const {
  return i < parameterTypes.size() && EqualsIgnoringCase(parameterTypes[i], "Float");
}

bool AceDeclaration::ReturnsText() const {
  return EqualsIgnoringCase(returns, "Text") || EqualsIgnoringCase(returns, "String");
}

bool AceDeclaration::ReturnsFloat() const { return EqualsIgnoringCase(returns, "Float"); }

Definition Definition::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DefinitionError("cannot read the definition " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), path.string());
}

Definition Definition::Parse(std::string_view text, const std::string& source) {
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
    // A text that is nothing but the // line leaves an empty view, which the parser then rejects
    // as not JSON.
    std::size_t end = text.find('\n');
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  Json root;
  try {
    // The parser copies nested values recursively: a deeper text would end
    // the host by overflowing its stack.
    constexpr std::size_t kMaxDepth = 512;
    if (NestingDepth(text) > kMaxDepth) {
      throw DefinitionError(source + ": nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    root = Json::parse(text.begin(), text.end());
  } catch (const DefinitionError&) {
    // DefinitionError is itself a std::exception, so without this clause the depth error would be
    // wrapped again as "not JSON".
    throw;
  } catch (const std::exception& e) {
    throw DefinitionError(source + ": not JSON: " + e.what());
  }
  // The emptiness test must come before back(), which needs at least one member.
  if (!root.is_object() || root.empty()) throw DefinitionError(source + ": the root is not a non-empty object");
  // The ordered JSON type keeps members in file order; a type that sorts its keys would give the
  // alphabetically last one here.
  const Json& language = root.back();
  if (!language.is_object()) throw DefinitionError(source + ": the last member of the root is not an object");

  Definition definition;
  definition.identifier_ = TextOf(root, "Identifier");
  definition.actions_ = ReadAces(language, "Actions", AceKind::Action, source);
  definition.conditions_ = ReadAces(language, "Conditions", AceKind::Condition, source);
  definition.expressions_ = ReadAces(language, "Expressions", AceKind::Expression, source);
  auto properties = language.find("Properties");
  if (properties != language.end() && properties->is_array()) {
    for (const Json& entry : *properties) {
      PropertyDeclaration property;
      if (entry.is_object()) {
        property.title = TextOf(entry, "Title");
        property.type = TextOf(entry, "Type");
      }
      // Entries that are not objects are added with empty fields, because PropertyIndex answers
      // positions in this list.
      definition.properties_.push_back(std::move(property));
    }
  }
  return definition;
}

const std::vector<AceDeclaration>& Definition::Of(AceKind kind) const {
  switch (kind) {
    case AceKind::Action:
      return actions_;
    case AceKind::Condition:
      return conditions_;
    default:
      return expressions_;
  }
}

// An entry without a member name is never found, even when asked for an empty name. The pointer
// leads into this Definition and lives no longer than it does.
const AceDeclaration* Definition::Find(AceKind kind, std::string_view member) const {
  for (const AceDeclaration& ace : Of(kind)) {
    if (!ace.member.empty() && ace.member == member) return &ace;
  }
  return nullptr;
}

// With duplicate titles the first position wins.
int Definition::PropertyIndex(std::string_view title) const {
  for (std::size_t i = 0; i < properties_.size(); ++i) {
    if (properties_[i].title == title) return static_cast<int>(i);
  }
  return -1;
}

const char* KindName(AceKind kind) {
  switch (kind) {
    case AceKind::Action:
      return "action";
    case AceKind::Condition:
      return "condition";
    default:
      return "expression";
  }
}

}  // namespace hostsim
