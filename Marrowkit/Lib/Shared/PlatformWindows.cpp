// The frame's operating-system calls on Windows: the module's own file and
// resources, the host executable's language string, file tests, message
// boxes and the debugger's output channel.
#include "Platform.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "TextCodec.h"

namespace Marrowkit::Platform {

namespace {

const char kModuleAnchor = 0;

std::atomic<MessageBoxHandler> messageBoxHandler{nullptr};

// The host keeps its language id as string 720 of its executable.
constexpr UINT kHostLanguageString = 720;

HMODULE OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module);
  return module;
}

// A module's file name, however long; '\\' separators as the system gives them.
std::string ModuleFileName(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return Narrow(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

std::u16string Terminated(std::u16string_view text) { return std::u16string(text); }

}  // namespace

std::string ModulePath() { return ModuleFileName(OwnModule()); }

std::string HostApplicationPath() { return ModuleFileName(nullptr); }

bool PathExists(const std::string& path) {
  return !path.empty() && GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileType(file) == FILE_TYPE_DISK;
  char buffer[65536];
  while (ok) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) ok = false;
    if (!ok || got == 0) break;
    bytes.append(buffer, got);
  }
  CloseHandle(file);
  return ok;
}

void ShowMessageBox(std::u16string_view title, std::u16string_view text, int icon) noexcept {
  try {
    const std::u16string ownTitle = Terminated(title);
    const std::u16string ownText = Terminated(text);
    if (MessageBoxHandler handler = messageBoxHandler.load()) {
      handler(ownTitle.c_str(), ownText.c_str(), icon);
      return;
    }
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(ownText.c_str()),
                reinterpret_cast<const wchar_t*>(ownTitle.c_str()), MB_OK | (icon == 1 ? MB_ICONERROR : 0));
  } catch (...) {
    // A box that cannot be shown is dropped; the caller goes on as after OK.
  }
}

void SetMessageBoxHandler(MessageBoxHandler handler) noexcept { messageBoxHandler.store(handler); }

// The debugger's channel, and the file named by MARROWKIT_DEBUG_LOG too when
// it is set (so that a run without a debugger can keep the lines).
bool DebugOutputEnabled() noexcept {
  const char* path = std::getenv("MARROWKIT_DEBUG_LOG");
  return IsDebuggerPresent() || (path != nullptr && *path != '\0');
}

void WriteDebugOutput(std::string_view bytes) noexcept {
  try {
    const std::string line(bytes);
    const std::wstring wide = Wide(line);
    OutputDebugStringW(wide.c_str());
    const char* path = std::getenv("MARROWKIT_DEBUG_LOG");
    if (path == nullptr || *path == '\0') return;
    const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD put = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
    CloseHandle(file);
  } catch (...) {
    // Debug output is best effort.
  }
}

std::string HostLanguageText() {
  // String 720 of the host executable, loaded as a data file; a host without
  // it (a test host) may name the id in MARROWKIT_HOST_LANGUAGE instead.
  const HMODULE host = LoadLibraryExW(Wide(HostApplicationPath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (host != nullptr) {
    wchar_t text[20] = {};
    const int length = LoadStringW(host, kHostLanguageString, text, 20);
    FreeLibrary(host);
    if (length > 0) return Narrow(text, static_cast<std::size_t>(length));
  }
  const char* value = std::getenv("MARROWKIT_HOST_LANGUAGE");
  return value == nullptr ? std::string() : std::string(value);
}

bool FindModuleResource(std::string_view type, int number, Resource& found) noexcept {
  const HMODULE module = OwnModule();
  const std::wstring typeName = type == "RCDATA"    ? std::wstring()
                                : type == "VERSION" ? std::wstring()
                                                    : Wide(std::string(type));
  const wchar_t* typeId = type == "RCDATA"    ? MAKEINTRESOURCEW(10)
                          : type == "VERSION" ? MAKEINTRESOURCEW(16)
                                              : typeName.c_str();
  const HRSRC located = FindResourceW(module, MAKEINTRESOURCEW(number), typeId);
  if (located == nullptr) return false;
  const HGLOBAL loaded = LoadResource(module, located);
  const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
  if (data == nullptr) return false;
  found = Resource{data, static_cast<std::size_t>(SizeofResource(module, located))};
  return true;
}

std::u16string_view ResourceString(int number) noexcept {
  // With a length of zero the call hands out the string inside the module,
  // which lives as long as the library.
  const wchar_t* text = nullptr;
  const int length = LoadStringW(OwnModule(), static_cast<UINT>(number), reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return {};
  return std::u16string_view(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(length));
}

void PinModule() noexcept {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module);
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const wchar_t* wide, std::size_t length) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace Marrowkit::Platform
