// The service's fault rules, changed at random: error replies (JSON or not),
// delays, stalls past the client's time-out, connections dropped mid-body,
// truncated bodies and bodies that drip a byte at a time, on one endpoint or
// on all of them; and now and then short list pages and rewrites that take
// several calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "LocalStorageService.h"

namespace chaos {

class FaultPlan {
 public:
  // requestTimeout: the client's time-out; stalls outlast it, delays do not.
  FaultPlan(storage::LocalStorageService& service, std::chrono::seconds requestTimeout);

  // Replaces the rules with zero to three new ones.
  void Shuffle(std::mt19937_64& random);
  void Clear();
  std::uint64_t RulesSet() const { return rulesSet_; }
  std::string Current() const;  // the rules in effect, one line

 private:
  storage::FaultRule RandomRule(std::mt19937_64& random) const;

  storage::LocalStorageService& service_;
  std::chrono::milliseconds stall_, delay_;
  std::vector<storage::FaultRule> current_;
  std::uint64_t rulesSet_ = 0;
};

}  // namespace chaos
