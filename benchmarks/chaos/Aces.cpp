/*
 * Builds the table of callable numbers in two passes: the definition supplies each entry's kind,
 * number, member and types, then the catalogue's lines mark which entries are bound. The second
 * pass looks entries up in the finished table, so the order is fixed. The private lookup answers
 * null so that loading can report a mismatch in its own words, while the public one throws.
 */
#include "Aces.h"

#include <fstream>
#include <regex>
#include <stdexcept>

#include "Definition.h"

namespace chaos {

std::string Ace::Name() const {
  const char letter = kind == hostsim::AceKind::Action ? 'A' : kind == hostsim::AceKind::Condition ? 'C' : 'E';
  return std::string(1, letter) + std::to_string(number) + " " + member;
}

AceTable AceTable::Load(const std::filesystem::path& definitionPath,
                        const std::filesystem::path& cataloguePath) {
  const hostsim::Definition definition = hostsim::Definition::Load(definitionPath);
  AceTable table;
  for (hostsim::AceKind kind : {hostsim::AceKind::Action, hostsim::AceKind::Condition,
                                hostsim::AceKind::Expression}) {
    for (const hostsim::AceDeclaration& declared : definition.Of(kind)) {
      Ace ace;
      ace.kind = kind;
      ace.number = declared.number;
      ace.member = declared.member;
      ace.returnsText = declared.ReturnsText();
      ace.triggered = declared.triggered;
      for (std::size_t i = 0; i < declared.parameterTypes.size(); ++i) {
        const std::string& type = declared.parameterTypes[i];
        // The two file types are tested first, so they come out as File whatever TextParameter
        // answers; what is neither file nor text counts as Integer.
        ace.params.push_back(type == "File" || type == "Filename" ? ParamType::File
                             : declared.TextParameter(i)          ? ParamType::Text
                                                                  : ParamType::Integer);
      }
      table.aces_.push_back(std::move(ace));
    }
  }

  std::ifstream file(cataloguePath);
  if (!file) throw std::runtime_error("cannot read " + cataloguePath.string());
  // Lines of any other shape are skipped. TW_ACTION(25, Account_ServiceLogin, LATER) would give
  // Action, 25 and that member, and leave it unbound.
  const std::regex line(R"(^TW_(ACTION|CONDITION|EXPRESSION)\((\d+), (\w+), (\w+)\b.*$)");
  for (std::string text; std::getline(file, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;
    const hostsim::AceKind kind = match[1] == "ACTION"      ? hostsim::AceKind::Action
                                  : match[1] == "CONDITION" ? hostsim::AceKind::Condition
                                                            : hostsim::AceKind::Expression;
    // The pointer stays good because nothing is added to aces_ after the first pass.
    Ace* ace = table.Find(kind, std::stoi(match[2]));
    if (ace == nullptr || ace->member != match[3].str())
      throw std::runtime_error("the catalogue's " + match[3].str() + " is not in the definition at its number");
    // An entry the catalogue does not mention keeps its initial false, just like one marked LATER.
    ace->bound = match[4] != "LATER";
  }
  return table;
}

Ace* AceTable::Find(hostsim::AceKind kind, int number) {
  for (Ace& ace : aces_)
    if (ace.kind == kind && ace.number == number) return &ace;
  return nullptr;
}

const Ace& AceTable::Get(hostsim::AceKind kind, int number) const {
  for (const Ace& ace : aces_)
    if (ace.kind == kind && ace.number == number) return ace;
  throw std::runtime_error("the definition declares no such number: " + std::to_string(number));
}

int AceTable::Bound() const {
  int bound = 0;
  for (const Ace& ace : aces_) bound += ace.bound ? 1 : 0;
  return bound;
}

}  // namespace chaos
