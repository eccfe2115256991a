// The members of an object resource that callers may write, and the preconditions on
// an object's generation and metageneration that guard a call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Internal.h"

namespace storage {

struct Preconditions {
  std::optional<std::int64_t> generationMatch, generationNotMatch, metagenerationMatch,
      metagenerationNotMatch;

  // From the query: "ifGenerationMatch" and its kin with prefix "if", the source's
  // "ifSourceGenerationMatch" and kin with "ifSource". A value that is not a whole number
  // is a 400.
  static Preconditions FromQuery(const std::vector<std::pair<std::string, std::string>>& query,
                                 const std::string& prefix);
  // Throws the 412 when they do not hold for `live` (nullptr: there is no such object).
  // A generation match of 0 asks that there be none.
  void Check(const detail::ObjectRow* live) const;
};

// A whole number from the query, or nothing when the name is absent; 400 otherwise.
std::optional<std::int64_t> QueryNumber(const std::vector<std::pair<std::string, std::string>>& query,
                                        const std::string& name);

}  // namespace storage
