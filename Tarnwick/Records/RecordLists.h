// Membership in the model's lists of shared records.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

// True when the very record (not an equal one) is in the list.
template <typename Record>
bool Contains(const std::vector<std::shared_ptr<Record>>& list, const std::shared_ptr<Record>& record) {
  return std::find(list.begin(), list.end(), record) != list.end();
}
