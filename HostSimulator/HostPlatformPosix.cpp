// The simulated host's system calls on Linux: dlopen and dlsym, the
// executable's folder from /proc, and the process's own bytes for the command
// line, the environment and the standard streams (UTF-8 already).
#include "HostPlatform.h"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

namespace hostsim::platform {

// An ELF library has no entry point the loader calls: the host runs the
// exported DllMain as the game-creation tool's loader would.
const bool kHostRunsAttach = true;

void* OpenLibrary(const std::filesystem::path& path, std::string* why) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *why = reason ? reason : "unknown error";
  }
  return handle;
}

void CloseLibrary(void* handle) { dlclose(handle); }

void* FindExport(void* handle, const char* name) {
  dlerror();
  return dlsym(handle, name);
}

std::filesystem::path ExecutableDirectory() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

const char* EnvironmentVariable(const std::string& name) { return std::getenv(name.c_str()); }

void UseUtf8StandardStreams() {}

int EndProcess(int code) { return code; }

}  // namespace hostsim::platform
