// The simulated host's system calls on Windows: LoadLibraryW and
// GetProcAddress, the executable's folder from GetModuleFileNameW, and the
// wide command line and environment given to the runner as UTF-8.
#include "HostPlatform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <deque>
#include <mutex>

namespace hostsim::platform {

// The loader calls the DLL's entry point during LoadLibraryW; the library
// exports no DllMain for a host to call.
const bool kHostRunsAttach = false;

namespace {

std::string Utf8(const wchar_t* wide, std::size_t length) {
  if (length == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = Utf8(text, length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

}  // namespace

void* OpenLibrary(const std::filesystem::path& path, std::string* why) {
  // A full path with backslashes, so that the loader looks at this file only
  // and not along its search path.
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(path, error);
  if (error) full = path;
  full.make_preferred();
  // A file the loader cannot map fails here, without a system dialog.
  DWORD previous = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
  HMODULE module = LoadLibraryW(full.c_str());
  const DWORD code = GetLastError();
  SetThreadErrorMode(previous, nullptr);
  if (module == nullptr) *why = SystemMessage(code);
  return reinterpret_cast<void*>(module);
}

void CloseLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

void* FindExport(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

std::filesystem::path ExecutableDirectory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::filesystem::current_path();
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // argv holds the ANSI code page's texts; the wide command line holds all.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i], wcslen(wide[i])));
  LocalFree(wide);
  return arguments;
}

const char* EnvironmentVariable(const std::string& name) {
  static std::mutex mutex;
  static auto* kept = new std::deque<std::string>();  // handed-out texts live on
  const std::wstring wideName = Wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);  // the size asked for, terminator included
  }
  std::lock_guard<std::mutex> hold(mutex);
  return kept->emplace_back(Utf8(value.data(), value.size())).c_str();
}

void UseUtf8StandardStreams() {
  // Binary mode keeps LF line ends as they are; a console shows UTF-8.
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

int EndProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace hostsim::platform
