// tarnwick-run: runs an event script on one instance of the extension's
// object, as the host would. See README.md for the script format and the
// exit codes.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Definition.h"
#include "HostPlatform.h"
#include "HostSimulator.h"
#include "ScriptRunner.h"

namespace {

const char kUsage[] =
    "usage: tarnwick-run [--library PATH] [--definition PATH] [--timeout SECONDS] [--quiet MILLISECONDS] SCRIPT.json\n";

// Looks beside the executable first, so a file placed there wins over the path compiled in as
// TARNWICK_SOURCE_DEFINITION. That fallback is returned without an existence check.
std::filesystem::path DefaultDefinition(const std::filesystem::path& here) {
  auto beside = here / "Tarnwick.json";
  if (std::filesystem::exists(beside)) return beside;
  return TARNWICK_SOURCE_DEFINITION;
}

bool ReadNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  // Refuses text with no number in it (end == text), trailing characters as in "5s", and negative
  // values. NaN is refused too, since it compares false with 0.
  return end != text && *end == 0 && *out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hostsim;
  platform::UseUtf8StandardStreams();
  // Arguments are UTF-8 on every system; paths are made from them as such.
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  const int count = static_cast<int>(args.size());
  const std::filesystem::path here = platform::ExecutableDirectory();
  std::filesystem::path library = here.parent_path() / "Tarnwick" / "Tarnwick.mfx";
  std::filesystem::path definitionPath;
  std::filesystem::path script;
  RunOptions options;
  options.environment = platform::EnvironmentVariable;

  for (int i = 1; i < count; ++i) {
    const std::string& arg = args[i];
    // Advances i past the value, so the loop's own ++i moves on to the next option. arg was bound
    // before that and still names the option in messages. The pointer stays valid because args is
    // const and lives as long as main.
    auto value = [&]() -> const char* {
      if (i + 1 >= count) {
        std::cerr << "tarnwick-run: " << arg << " needs a value\n" << kUsage;
        std::exit(kExitSetupError);
      }
      return args[++i].c_str();
    };
    if (arg == "--library") {
      library = std::filesystem::u8path(value());
    } else if (arg == "--definition") {
      definitionPath = std::filesystem::u8path(value());
    } else if (arg == "--timeout" || arg == "--quiet") {
      const char* text = value();
      double number = 0;
      if (!ReadNumber(text, &number)) {
        std::cerr << "tarnwick-run: " << arg << " takes a number, not \"" << text << "\"\n";
        return kExitSetupError;
      }
      if (arg == "--timeout") {
        // Scaled before the cast drops the fraction, so 0.25 seconds gives 250 ms. The --quiet
        // value is in milliseconds already, and 300.7 becomes 300.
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
      script = std::filesystem::u8path(arg);
    } else {
      std::cerr << "tarnwick-run: only one script, please\n" << kUsage;
      return kExitSetupError;
    }
  }
  if (script.empty()) {
    std::cerr << kUsage;
    return kExitSetupError;
  }
  // Resolved after the loop, so a --definition anywhere on the line spares the lookup.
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

  // The definition loads first, so a fault in it is reported without loading the library.
  // ScriptError derives from std::runtime_error, so its handler must stand before the
  // std::exception one, or the message would lose the script path.
  try {
    Definition definition = Definition::Load(definitionPath);
    Library loaded(library);
    const int code = RunScript(loaded, definition, text, options, std::cout);
    // Flushed before EndProcess, so the script's lines are written out however that call ends the
    // process.
    std::cout << std::flush;
    return platform::EndProcess(code);
  } catch (const ScriptError& e) {
    // Pushes out the lines written so far ahead of the error, which keeps their order when both
    // streams share a terminal.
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
