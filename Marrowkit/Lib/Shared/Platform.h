// What the frame needs of the operating system: its own file, the host
// application's file, file tests, message boxes, the debug output channel,
// the library's embedded resources and the host's language setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "HostInterface.h"

namespace Marrowkit::Platform {

// Full path of this library, as the loader found it (absolute).
std::string ModulePath();
// Full path of the running host application's executable.
std::string HostApplicationPath();

// True when any file system entry exists at the path.
bool PathExists(const std::string& path);

// Reads a whole regular file as raw bytes; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& bytes);

// Message boxes. icon: 0 none, 1 error. The box returns as if OK was pressed:
// by default it is one line on stderr, "[title] text", with every CR and LF of
// the text written as the two characters \r or \n.
void ShowMessageBox(std::u16string_view title, std::u16string_view text, int icon) noexcept;
// A handler an in-process host installs instead; null restores the default.
using MessageBoxHandler = void(MK_STDCALL*)(const char16_t* title, const char16_t* text, int icon);
void SetMessageBoxHandler(MessageBoxHandler handler) noexcept;

// The debug output channel: the file named by MARROWKIT_DEBUG_LOG (appended
// to), or nowhere when the variable is unset or empty.
void WriteDebugOutput(std::string_view bytes) noexcept;
bool DebugOutputEnabled() noexcept;

// The host's language identifier as the host keeps it, a decimal text:
// string 720 of the host executable on Windows (MARROWKIT_HOST_LANGUAGE for an
// executable without one), MARROWKIT_HOST_LANGUAGE elsewhere; empty when there
// is none. The frame reads the number from it.
std::string HostLanguageText();

// One resource of the library.
struct Resource {
  const void* data = nullptr;
  std::size_t size = 0;
};
// Looks a resource up by type name and number; false when the library has none.
bool FindModuleResource(std::string_view type, int number, Resource& found) noexcept;
// A string of the library's string table; empty when there is none.
std::u16string_view ResourceString(int number) noexcept;

// Keeps the library loaded until the process ends, whatever the host frees:
// worker threads may still run its code. (The ELF build is linked with
// -z nodelete for the same.)
void PinModule() noexcept;

// The layout of a resource that the build embeds from a file (see the CMake
// function marrowkit_embed_definition). The tag reads "MKRES <type> <number>"
// with the number in four digits; the lookup compares it in full.
struct EmbeddedResource {
  char tag[20];
  const unsigned char* data;
  std::size_t size;
};

#ifdef _WIN32
// UTF-8 to the system's wide (UTF-16) text and back, for the Windows sources
// of the frame and of the extension.
std::wstring Wide(const std::string& utf8);
std::string Narrow(const wchar_t* wide, std::size_t length);
#endif

}  // namespace Marrowkit::Platform
