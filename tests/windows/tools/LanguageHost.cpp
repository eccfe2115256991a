// A host executable whose string 720 names the French language (1036), as
// the host keeps its language: it loads the library, lets it build its
// definition and prints the message boxes it shows and its action count.
//   language-host.exe LIBRARY
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Narrow(const wchar_t* text) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
  if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  return out;
}

void __stdcall PrintBox(const wchar_t* title, const wchar_t* text, int) {
  std::printf("box [%s] %s\n", Narrow(title).c_str(), Narrow(text).c_str());
}

void* Export(HMODULE library, const char* name) { return reinterpret_cast<void*>(GetProcAddress(library, name)); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 4;
  const HMODULE library = LoadLibraryW(argv[1]);
  if (library == nullptr) return 4;
  using SetHandler = void(__stdcall*)(void(__stdcall*)(const wchar_t*, const wchar_t*, int));
  using Initialize = int(__stdcall*)(void*, int);
  using AceInfoCount = int(__stdcall*)(int);
  const auto setHandler = reinterpret_cast<SetHandler>(Export(library, "MarrowkitSetMessageBoxHandler"));
  const auto initialize = reinterpret_cast<Initialize>(Export(library, "Initialize"));
  const auto count = reinterpret_cast<AceInfoCount>(Export(library, "MarrowkitAceInfoCount"));
  if (setHandler == nullptr || initialize == nullptr || count == nullptr) return 4;
  setHandler(PrintBox);
  std::printf("initialize %d\n", initialize(nullptr, 0));
  std::printf("actions %d\n", count(0));
  return 0;
}
