// The definition JSON of an extension, read the way a host's tools read it:
// every action, condition and expression by number, with its member name,
// parameter types and result type, and the object's properties.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "HostSimulator.h"

namespace hostsim {

struct DefinitionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AceDeclaration {
  AceKind kind = AceKind::Action;
  int number = 0;
  std::string member;                       // "Member"; empty when the entry has none
  std::string title;                        // "Title"
  std::vector<std::string> parameterTypes;  // first element of each "Parameters" entry
  std::string returns;                      // expressions: "Returns"
  bool triggered = false;                   // conditions: "Triggered" is true

  // Parameter i wants a text pointer ("Text", "String", "File", "Filename").
  bool TextParameter(std::size_t i) const;
  bool FloatParameter(std::size_t i) const;
  bool ReturnsText() const;   // "Text" or "String"
  bool ReturnsFloat() const;  // "Float"
};

struct PropertyDeclaration {
  std::string title;
  std::string type;
};

class Definition {
 public:
  // Throws DefinitionError naming the file and what is wrong.
  static Definition Load(const std::filesystem::path& path);
  // The text of a definition file: an optional first line "//digits", then
  // the root object whose last member is the language object.
  static Definition Parse(std::string_view text, const std::string& source = "definition");

  const std::vector<AceDeclaration>& Of(AceKind kind) const;
  // Null when no ACE of that kind has this member.
  const AceDeclaration* Find(AceKind kind, std::string_view member) const;
  const std::vector<PropertyDeclaration>& Properties() const { return properties_; }
  // Position of a property by title (its checkbox bit), or -1.
  int PropertyIndex(std::string_view title) const;
  const std::string& Identifier() const { return identifier_; }

 private:
  std::vector<AceDeclaration> actions_, conditions_, expressions_;
  std::vector<PropertyDeclaration> properties_;
  std::string identifier_;
};

// Text of a kind for messages: "action", "condition", "expression".
const char* KindName(AceKind kind);

}  // namespace hostsim
