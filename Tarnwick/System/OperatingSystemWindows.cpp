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

bool File::CreateTemporary(const std::string& path, const std::string& target, std::string& error,
                           bool& existed) {
  std::string ignored;
  Close(ignored);
  // Deletion access, so that the file can be marked for deletion while it is
  // written: should the process end first, the system removes it.
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  (void)target;  // the target's attributes and access rights go over in MoveOver
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    existed = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    error = Reason(code);
    return false;
  }
  existed = false;
  FILE_DISPOSITION_INFO doomed{};
  doomed.DeleteFile = TRUE;
  unnamed_ = SetFileInformationByHandle(file, FileDispositionInfo, &doomed, sizeof doomed) != 0;
  handle_ = Stored(file);
  size_ = 0;
  temporary_ = path;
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
  bool kept = true;
  if (unnamed_) {  // marked for deletion: kept now
    FILE_DISPOSITION_INFO keep{};
    keep.DeleteFile = FALSE;
    kept = SetFileInformationByHandle(file, FileDispositionInfo, &keep, sizeof keep) != 0;
    if (!kept) error = Reason();
  }
  handle_ = -1;
  temporary_.clear();
  unnamed_ = false;
  if (!CloseHandle(file)) {
    if (kept) error = Reason();
    return false;
  }
  return kept;
}

void File::Discard() noexcept {
  if (handle_ == -1) return;
  const HANDLE file = Native(handle_);
  const std::string temporary = std::move(temporary_);
  const bool marked = unnamed_;
  handle_ = -1;
  temporary_.clear();
  unnamed_ = false;
  CloseHandle(file);  // a file marked for deletion goes now
  if (!temporary.empty() && !marked) DeleteFileW(Wide(temporary).c_str());
}

bool MoveOver(const std::string& from, const std::string& to, std::string& error) {
  const std::wstring target = Wide(to);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (MoveFileExW(Wide(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    error = Reason();
    return false;
  }
  // The replaced file's attributes and access rights stay.
  if (!ReplaceFileW(target.c_str(), Wide(from).c_str(), nullptr,
                    REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)) {
    error = Reason();
    return false;
  }
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if ((GetFileAttributesW(target.c_str()) & kKept) != (attributes & kKept))
    SetFileAttributesW(target.c_str(), (attributes & kKept) != 0 ? attributes & kKept : FILE_ATTRIBUTE_NORMAL);
  return true;
}

void RemoveFile(const std::string& path) noexcept { DeleteFileW(Wide(path).c_str()); }

void RemoveAbandonedTemporaries(const std::string& target, const std::string& lead, std::size_t digits) noexcept {
  try {
    const std::size_t separator = target.find_last_of("/\\");
    const std::string folder = separator == std::string::npos ? std::string() : target.substr(0, separator + 1);
    const std::string prefix = target.substr(separator == std::string::npos ? 0 : separator + 1) + lead;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(Wide(folder + prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
      const std::string name = Narrow(found.cFileName, wcslen(found.cFileName));
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || name.size() != prefix.size() + digits ||
          name.compare(0, prefix.size(), prefix) != 0 ||
          name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
        continue;
      // A file a running download holds cannot be deleted: it shares nothing.
      DeleteFileW(Wide(folder + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  } catch (...) {
  }
}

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
