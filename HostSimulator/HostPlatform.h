// What the simulated host needs of the operating system: loading a library
// and finding its exports, the running program's own folder, and the command
// line, environment and standard streams of tarnwick-run. One source per
// system (HostPlatformPosix.cpp, HostPlatformWindows.cpp).
//
// Texts are UTF-8 on both systems. This header names no hostsim type, so that
// the Windows source need not see the system headers' macros clash with them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hostsim::platform {

// Whether the host itself calls the library's exported DllMain(handle, 1, NULL)
// after loading it. Where it is false the system loader runs the library's
// entry point during the load, and the library exports none.
extern const bool kHostRunsAttach;

// Loads the library at `path` (dlopen with RTLD_NOW | RTLD_LOCAL, or
// LoadLibraryW); the same file loaded again gives the same handle, with one
// more reference. Null on failure, with the system's reason in `why`.
void* OpenLibrary(const std::filesystem::path& path, std::string* why);
// Drops one reference taken by OpenLibrary.
void CloseLibrary(void* handle);
// An export of the library (dlsym, GetProcAddress); null when missing.
void* FindExport(void* handle, const char* name);

// The folder of the running executable; the current folder when the system
// cannot tell.
std::filesystem::path ExecutableDirectory();

// The program's arguments, argv[0] included, as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);
// An environment variable as UTF-8, or null when it is unset. The text stays
// valid until the process ends.
const char* EnvironmentVariable(const std::string& name);
// Makes standard output and error carry the program's bytes unchanged (UTF-8,
// LF line ends), so that a script prints the same on every system.
void UseUtf8StandardStreams();

// Ends tarnwick-run with the exit code, its output flushed. On Windows the
// process ends at once (ExitProcess), as a host's does, without the program's
// static destructors: the library's threads may still be running then, and
// the instance memory they may reach is kept until the process has ended. On
// Linux it returns the code for a normal exit (the leak checker runs there).
int EndProcess(int code);

}  // namespace hostsim::platform
