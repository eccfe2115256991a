// The model's invariants, read through the expressions the way a game reads
// them: counts never below their empty value, an object selected only with
// its bucket, and every text expression answering a text the host handed out.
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
  std::u16string email, projectId, bucketName, bucketId, objectName;
  // Equal but for E28, which uploads finishing lower at any time.
  bool SameAs(const ModelView& o) const {
    return projects == o.projects && bucketCount == o.bucketCount && objectCount == o.objectCount &&
           ruleCount == o.ruleCount && objectSize == o.objectSize &&
           ruleIndex == o.ruleIndex && email == o.email && projectId == o.projectId &&
           bucketName == o.bucketName && bucketId == o.bucketId && objectName == o.objectName;
  }
};

class Invariants {
 public:
  explicit Invariants(const AceTable& aces) : aces_(aces) {}

  // Reads the model of one live instance; appends what is broken to `broken`.
  ModelView Check(hostsim::Instance& instance, std::vector<std::string>& broken);
  std::uint64_t Checked() const { return checked_; }
  std::uint64_t ExpressionCalls() const { return expressionCalls_; }
  // Checks whose reads never agreed twice: only their single values were judged.
  std::uint64_t Unsettled() const { return unsettled_; }

 private:
  ModelView Read(hostsim::Instance& instance, std::vector<std::string>& broken);
  std::u16string Text(hostsim::Instance& instance, int number, std::vector<std::string>& broken);
  std::int32_t Integer(hostsim::Instance& instance, int number);

  const AceTable& aces_;
  std::uint64_t checked_ = 0;
  std::uint64_t expressionCalls_ = 0;
  std::uint64_t unsettled_ = 0;
};

}  // namespace chaos
