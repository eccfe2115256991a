// Holds a file open with no sharing, as another program of the game's machine
// may: every other open of it fails with a sharing violation meanwhile. With
// "writing", it holds the file open for writing and shares reading, as a
// program that is still writing the file does: only opens that share writing
// may then read it.
//   lock-file.exe FILE SECONDS MARKER [writing]   (MARKER is written once the file is held)
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && !(argc == 5 && std::wcscmp(argv[4], L"writing") == 0)) return 4;
  const bool writing = argc == 5;
  const HANDLE held = CreateFileW(argv[1], writing ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE,
                                  writing ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  const HANDLE marker = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10) * 1000));
  CloseHandle(held);
  return 0;
}
