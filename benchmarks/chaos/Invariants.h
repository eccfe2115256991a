// The model's invariants, read through the expressions the way a game reads
// them: counts never below their empty value, a selection only inside the
// selections above it, a bucket owned by the selected project, and every
// text expression answering a text the host handed out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Aces.h"
#include "HostSimulator.h"

namespace chaos {

struct ModelView {
  std::int32_t projects = 0, bucketCount = 0, objectCount = 0, ruleCount = 0;
  std::int32_t pendingUploads = 0, objectSize = 0, ruleIndex = 0;
  std::u16string projectId, projectNumber, bucketName, bucketId, bucketOwner, objectName;
};

class Invariants {
 public:
  explicit Invariants(const AceTable& aces) : aces_(aces) {}

  // Reads the model of one live instance; appends what is broken to `broken`.
  ModelView Check(hostsim::Instance& instance, std::vector<std::string>& broken);
  std::uint64_t Checked() const { return checked_; }
  std::uint64_t ExpressionCalls() const { return expressionCalls_; }

 private:
  std::u16string Text(hostsim::Instance& instance, int number, std::vector<std::string>& broken);
  std::int32_t Integer(hostsim::Instance& instance, int number);

  const AceTable& aces_;
  std::uint64_t checked_ = 0;
  std::uint64_t expressionCalls_ = 0;
};

}  // namespace chaos
