// Every number the random host calls: each with its kind, member, parameter
// types and result type from the definition, and whether the catalogue binds
// it yet (an unbound text expression answers no text, so it is called raw).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "HostSimulator.h"

namespace chaos {

enum class ParamType { Text, File, Integer };

struct Ace {
  hostsim::AceKind kind = hostsim::AceKind::Action;
  int number = 0;
  std::string member;
  std::vector<ParamType> params;
  bool returnsText = false;
  bool bound = false;      // the catalogue binds a member to it
  bool triggered = false;  // a condition only TriggerCondition raises
  std::string Name() const;  // "A25 Account_ServiceLogin"
};

class AceTable {
 public:
  // Throws std::runtime_error when the two disagree on the numbers.
  static AceTable Load(const std::filesystem::path& definition, const std::filesystem::path& catalogue);
  const std::vector<Ace>& All() const { return aces_; }
  const Ace& Get(hostsim::AceKind kind, int number) const;
  int Bound() const;

 private:
  Ace* Find(hostsim::AceKind kind, int number);
  std::vector<Ace> aces_;
};

}  // namespace chaos
