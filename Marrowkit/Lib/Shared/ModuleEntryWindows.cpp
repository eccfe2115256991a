// The Windows library's entry point, in front of the C runtime's. The library
// is pinned, so it is only ever detached when the process ends; by then the
// system has stopped every other thread, perhaps inside the HTTP library or
// OpenSSL with their locks held, and the runtime's static destructors would
// wait on them for ever. So at that point nothing is cleaned up: the system
// takes back the process's memory and handles, as it advises a library to
// let it do. Every other call goes to the runtime's entry point, which
// constructs the statics and calls DllMain.
#include <windows.h>

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI MarrowkitModuleEntry(HANDLE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
  return DllMainCRTStartup(module, reason, reserved);
}
