// tarnwick-run: runs an event script on one instance of the extension's
// object, as the host would. See README.md for the script format and the
// exit codes.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Definition.h"
#include "HostSimulator.h"
#include "ScriptRunner.h"

namespace {

const char kUsage[] =
    "usage: tarnwick-run [--library PATH] [--definition PATH] [--timeout SECONDS] [--quiet MILLISECONDS] SCRIPT.json\n";

std::filesystem::path ExecutableDirectory() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

std::filesystem::path DefaultDefinition(const std::filesystem::path& here) {
  auto beside = here / "Tarnwick.json";
  if (std::filesystem::exists(beside)) return beside;
  return TARNWICK_SOURCE_DEFINITION;
}

bool ReadNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == 0 && *out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hostsim;
  const std::filesystem::path here = ExecutableDirectory();
  std::filesystem::path library = here.parent_path() / "Tarnwick" / "Tarnwick.mfx";
  std::filesystem::path definitionPath;
  std::filesystem::path script;
  RunOptions options;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "tarnwick-run: " << arg << " needs a value\n" << kUsage;
        std::exit(kExitSetupError);
      }
      return argv[++i];
    };
    if (arg == "--library") {
      library = value();
    } else if (arg == "--definition") {
      definitionPath = value();
    } else if (arg == "--timeout" || arg == "--quiet") {
      const char* text = value();
      double number = 0;
      if (!ReadNumber(text, &number)) {
        std::cerr << "tarnwick-run: " << arg << " takes a number, not \"" << text << "\"\n";
        return kExitSetupError;
      }
      if (arg == "--timeout") {
        options.timeout = std::chrono::milliseconds(static_cast<long long>(number * 1000));
      } else {
        options.quiet = std::chrono::milliseconds(static_cast<long long>(number));
      }
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitSuccess;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "tarnwick-run: unknown option " << arg << "\n" << kUsage;
      return kExitSetupError;
    } else if (script.empty()) {
      script = arg;
    } else {
      std::cerr << "tarnwick-run: only one script, please\n" << kUsage;
      return kExitSetupError;
    }
  }
  if (script.empty()) {
    std::cerr << kUsage;
    return kExitSetupError;
  }
  if (definitionPath.empty()) definitionPath = DefaultDefinition(here);

  std::string text;
  {
    std::ifstream in(script, std::ios::binary);
    if (!in) {
      std::cerr << "tarnwick-run: cannot read the script " << script << "\n";
      return kExitScriptError;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }

  try {
    Definition definition = Definition::Load(definitionPath);
    Library loaded(library);
    return RunScript(loaded, definition, text, options, std::cout);
  } catch (const ScriptError& e) {
    std::cout << std::flush;
    std::cerr << "tarnwick-run: " << script.string() << ": " << e.what() << "\n";
    return kExitScriptError;
  } catch (const DefinitionError& e) {
    std::cerr << "tarnwick-run: " << e.what() << "\n";
    return kExitSetupError;
  } catch (const LoadError& e) {
    std::cerr << "tarnwick-run: " << e.what() << "\n";
    return kExitSetupError;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "tarnwick-run: " << e.what() << "\n";
    return kExitScriptError;
  }
}
