// The operating-system layer on Windows: wide-character file calls with
// 64-bit offsets, the system's root certificate store, ReadProcessMemory.
#include "OperatingSystem.h"

#include "../../Marrowkit/Lib/Shared/Platform.h"

#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace os {

namespace {

using Marrowkit::Platform::Narrow;
using Marrowkit::Platform::Wide;

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t Stored(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

// The system's text for an error code, without its line end.
std::string Reason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = length > 0 && text != nullptr ? Narrow(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out.empty() ? "system error " + std::to_string(code) : out;
}

std::string Reason() { return Reason(GetLastError()); }

}  // namespace

bool File::OpenForReading(const std::string& path, std::string& error) {
  std::string ignored;
  Close(ignored);
  // Others may read the file meanwhile; a writer that holds it shut out
  // readers is a sharing violation, reported as such. A folder does not open
  // (no backup semantics), so a disk file is a regular one.
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = Reason();
    return false;
  }
  LARGE_INTEGER size{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
    CloseHandle(file);
    error = "not a regular file";
    return false;
  }
  handle_ = Stored(file);
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

bool File::CreateNew(const std::string& path, std::string& error, bool& existed) {
  std::string ignored;
  Close(ignored);
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    existed = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    error = Reason(code);
    return false;
  }
  existed = false;
  handle_ = Stored(file);
  size_ = 0;
  return true;
}

std::int64_t File::Read(void* into, std::size_t count, std::string& error) {
  DWORD got = 0;
  const DWORD wanted = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
  if (!ReadFile(Native(handle_), into, wanted, &got, nullptr)) {
    error = Reason();
    return -1;
  }
  return static_cast<std::int64_t>(got);
}

bool File::SeekTo(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(Native(handle_), to, nullptr, FILE_BEGIN) != 0;
}

bool File::WriteAll(const void* bytes, std::size_t count, std::string& error) {
  const char* from = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t left = count - done;
    const DWORD step = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD put = 0;
    if (!WriteFile(Native(handle_), from + done, step, &put, nullptr) || put == 0) {
      error = Reason();
      return false;
    }
    done += put;
  }
  return true;
}

bool File::Reserve(std::uint64_t length, std::string& error) {
  FILE_ALLOCATION_INFO room{};
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (SetFileInformationByHandle(Native(handle_), FileAllocationInfo, &room, sizeof room)) return true;
  const DWORD why = GetLastError();
  if (why != ERROR_DISK_FULL && why != ERROR_HANDLE_DISK_FULL) return true;  // reserves nothing ahead
  error = Reason(why);
  return false;
}

bool File::Close(std::string& error) {
  if (handle_ == -1) return true;
  const HANDLE file = Native(handle_);
  handle_ = -1;
  if (!CloseHandle(file)) {
    error = Reason();
    return false;
  }
  return true;
}

bool MoveOver(const std::string& from, const std::string& to, std::string& error) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  error = Reason();
  return false;
}

void RemoveFile(const std::string& path) noexcept { DeleteFileW(Wide(path).c_str()); }

std::string FileVersion(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return "missing";
  return std::to_string(data.nFileSizeHigh) + ":" + std::to_string(data.nFileSizeLow) + " " +
         std::to_string(data.ftLastWriteTime.dwHighDateTime) + ":" +
         std::to_string(data.ftLastWriteTime.dwLowDateTime);
}

std::string NoSuchFileText() { return Reason(ERROR_FILE_NOT_FOUND); }

const char* PathSeparators() { return "\\/"; }

// "C:\x", "C:x" (the drive's current folder, left to the system),
// "\\server\x" and "\x" (the drive's root) all name their drive; only a
// bare name or "folder\x" is relative.
bool IsRelativePath(const std::string& path) {
  if (path.empty()) return true;
  if (path[0] == '\\' || path[0] == '/') return false;
  return !(path.size() >= 2 && path[1] == ':');
}

void AddSystemCertificates(X509_STORE* store) {
  // The system's trusted roots, each decoded and added; one that OpenSSL
  // cannot read is left out.
  const HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  PCCERT_CONTEXT context = nullptr;
  while ((context = CertEnumCertificatesInStore(roots, context)) != nullptr) {
    const unsigned char* der = context->pbCertEncoded;
    if (X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded))) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
  }
  CertCloseStore(roots, 0);
}

std::size_t ReadOwnMemory(std::uintptr_t address, void* into, std::size_t length, std::string& error) {
  SIZE_T got = 0;
  if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), into, length, &got) &&
      got == 0) {
    error = "the memory at that address cannot be read (" + Reason() + ")";
    return 0;
  }
  if (got == 0) error = "the memory at that address cannot be read (nothing readable)";
  return static_cast<std::size_t>(got);
}

bool OwnMemoryReadable(std::uintptr_t address, std::size_t length, std::string& error) {
  if (length == 0) return true;
  if (length - 1 > UINTPTR_MAX - address) {
    error = "the memory at that address cannot be read (the range runs past the end of the address space)";
    return false;
  }
  const std::uintptr_t last = address + (length - 1);
  constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  // The system describes the memory in regions of pages alike.
  for (std::uintptr_t at = address;;) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(at), &region, sizeof region) == 0) {
      error = "the memory at that address cannot be read (" + Reason() + ")";
      return false;
    }
    if (region.State != MEM_COMMIT || (region.Protect & kReadable) == 0 ||
        (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
      // The system's own reason, from a read of one byte there; never of a
      // guard page, which a read would disarm.
      std::uint8_t sink;
      if ((region.Protect & PAGE_GUARD) == 0 && ReadOwnMemory(at, &sink, 1, error) == 0) return false;
      error = "the memory at that address cannot be read (nothing readable)";
      return false;
    }
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (end == 0 || end > last) return true;  // 0: the region ends the address space
    at = end;
  }
}

std::int64_t SystemUnixSeconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // 100-nanosecond ticks since 1601-01-01.
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

void WithThreadStackSize(std::size_t /*stackBytes*/, const std::function<void()>& start) {
  // Windows gives a library no default for the threads others start: the
  // HTTP library's threads take the game executable's stack reservation.
  start();
}

}  // namespace os
