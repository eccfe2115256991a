// Routing of the host's action, condition and expression calls to the bound
// members of the instance's Extension.
#pragma once

#include "HostInterface.h"

namespace Marrowkit::Dispatch {

HostWord RouteAction(RunObject* runObject, HostWord first, HostWord second);
HostWord RouteCondition(RunObject* runObject, HostWord first, HostWord second);
HostWord Expression(RunObject* runObject, HostWord word);

// The answer of an expression whose member failed: the empty host text for a
// text expression, else 0.
HostWord FailedExpression(RunObject* runObject) noexcept;

}  // namespace Marrowkit::Dispatch
