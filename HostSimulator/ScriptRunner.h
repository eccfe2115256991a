// Runs an event script (see README.md) on one instance of an extension's
// object: the "on start" steps, then frames until nothing is left to do.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "Definition.h"
#include "HostSimulator.h"

namespace hostsim {

// A script that cannot be read or run as written.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum ExitCode : int {
  kExitSuccess = 0,
  kExitUnhandledError = 1,  // an OnError was delivered that no "on" took
  kExitTimeout = 2,         // the time limit passed before the object went idle
  kExitScriptError = 3,     // the script is not valid, or a step could not run
  kExitSetupError = 4,      // bad command line, or the library or definition cannot be used
};

struct RunOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::chrono::milliseconds quiet = std::chrono::milliseconds(300);
  // Reads ${NAME}; the default reads the process environment.
  std::function<const char*(const std::string&)> environment;
};

// Runs the script text against the library; writes its lines to `out` and
// answers the exit code. Throws ScriptError for a script it cannot run.
int RunScript(Library& library, const Definition& definition, const std::string& scriptText,
              const RunOptions& options, std::ostream& out);

}  // namespace hostsim
