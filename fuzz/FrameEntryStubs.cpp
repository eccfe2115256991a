// The routine-array entries live beside the exports, which need the whole
// extension. The fuzzers build definitions without ever calling through the
// arrays, so these stand in for them.
#include <cstdlib>

#include "Definition.h"

namespace Marrowkit {

HostWord MK_STDCALL ActionEntry(RunObject*, HostWord, HostWord) { std::abort(); }
HostWord MK_STDCALL ConditionEntry(RunObject*, HostWord, HostWord) { std::abort(); }
HostWord MK_STDCALL ExpressionEntry(RunObject*, HostWord) { std::abort(); }

}  // namespace Marrowkit
