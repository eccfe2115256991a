/*
 * Serves the frame's operating system needs with POSIX and Linux calls. Paths come from the
 * dynamic loader and /proc, settings from environment variables read again at each call, and
 * resources from tables built in here or from a weakly linked symbol. A message box goes to the
 * installed handler or, without one, to stderr. The handler pointer is the one piece of changing
 * state, held in an atomic so that it can be replaced while another thread shows a box.
 */
#include "Platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TextCodec.h"

// The embedded definition, when the build added one (marrowkit_embed_definition);
// a library built without it finds no resource.
extern "C" const Marrowkit::Platform::EmbeddedResource marrowkit_resource_MKDF_0102
    __attribute__((weak));

namespace Marrowkit::Platform {

namespace {

// Its address lies inside this library, which lets dladdr in ModulePath name the library's own
// file.
const char kModuleAnchor = 0;

std::atomic<MessageBoxHandler> messageBoxHandler{nullptr};

// The fixed resources the host may read: a data block of four zero bytes and
// the version of the library.
const unsigned char kDataBlock200[4] = {0, 0, 0, 0};
// The last number equals kBuildNumber in Marrowkit.cpp.
const std::uint16_t kVersion[4] = {1, 0, 0, 30};

struct FixedResource {
  const char* type;
  int number;
  Resource resource;
};
const FixedResource kFixedResources[] = {
    {"RCDATA", 200, {kDataBlock200, sizeof kDataBlock200}},
    {"VERSION", 1, {kVersion, sizeof kVersion}},
};

struct StringEntry {
  int number;
  std::u16string_view text;
};
const StringEntry kStringTable[] = {{1, u"MF2"}};

// Joins a relative path to the directory that is current at the time of the call, without
// resolving dots: ./a.so in /opt gives /opt/./a.so.
std::string Absolute(std::string path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return path;
  std::string full(buffer);
  // In the root directory getcwd already answers a text ending in a slash.
  if (full.empty() || full.back() != '/') full += '/';
  return full + path;
}

void AppendUtf8(std::string& out, std::u16string_view text) {
  const std::size_t start = out.size();
  out.resize(start + TextCodec::Utf16ToUtf8(text.data(), text.size(), nullptr));
  TextCodec::Utf16ToUtf8(text.data(), text.size(), out.data() + start);
}

}  // namespace

std::string ModulePath() {
  Dl_info info{};
  if (dladdr(&kModuleAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  return Absolute(info.dli_fname);
}

std::string HostApplicationPath() {
  char buffer[4096];
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

// stat64: on i386 a plain stat fails for a file of 2 GiB or more.
bool PathExists(const std::string& path) {
  struct stat64 status;
  return !path.empty() && stat64(path.c_str(), &status) == 0;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  // A directory or device clears ok, which skips the loop but still reaches close.
  bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  bytes.clear();
  char buffer[65536];
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // An interrupted read is repeated, an error clears ok, and 0 marks the end of the file. After
    // an error bytes holds whatever was read so far, so the caller must go by the result.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return ok;
}

void ShowMessageBox(std::u16string_view title, std::u16string_view text, int icon) noexcept {
  try {
    if (MessageBoxHandler handler = messageBoxHandler.load()) {
      // A view need not end in a zero unit, but the handler takes zero-terminated texts, so both
      // are copied. The copies live only until the handler returns.
      const std::u16string ownTitle(title);
      const std::u16string ownText(text);
      handler(ownTitle.c_str(), ownText.c_str(), icon);
      return;
    }
    std::string line = "[";
    AppendUtf8(line, title);
    line += "] ";
    std::string body;
    AppendUtf8(body, text);
    for (const char c : body) {
      if (c == '\r') {
        line += "\\r";
      } else if (c == '\n') {
        line += "\\n";
      } else {
        line += c;
      }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // A box that cannot be shown is dropped; the caller goes on as after OK.
  }
}

void SetMessageBoxHandler(MessageBoxHandler handler) noexcept { messageBoxHandler.store(handler); }

bool DebugOutputEnabled() noexcept {
  const char* path = std::getenv("MARROWKIT_DEBUG_LOG");
  return path != nullptr && *path != '\0';
}

void WriteDebugOutput(std::string_view bytes) noexcept {
  const char* path = std::getenv("MARROWKIT_DEBUG_LOG");
  if (path == nullptr || *path == '\0') return;
  // The file is opened anew for each call, and O_APPEND puts each write at its current end.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so done moves on by what was accepted and the loop
    // sends the rest.
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  close(fd);
}

std::string HostLanguageText() {
  // An unset variable gives an empty text, which LanguageId reads as 0 and so leads to EN.
  const char* value = std::getenv("MARROWKIT_HOST_LANGUAGE");
  return value == nullptr ? std::string() : std::string(value);
}

bool FindModuleResource(std::string_view type, int number, Resource& found) noexcept {
  if (type == "MKDF" && number == 102) {
    const EmbeddedResource* embedded = &marrowkit_resource_MKDF_0102;
    // A weak symbol that nothing defines has a null address.
    if (embedded == nullptr) return false;
    char expected[sizeof embedded->tag];
    std::snprintf(expected, sizeof expected, "MKRES %.*s %04d", static_cast<int>(type.size()),
                  type.data(), number);
    // The comparison runs through the terminator, so the tag must be exactly MKRES MKDF 0102, not
    // merely begin with it.
    if (std::strncmp(embedded->tag, expected, sizeof expected) != 0) return false;
    found = Resource{embedded->data, embedded->size};
    return true;
  }
  for (const FixedResource& fixed : kFixedResources) {
    if (type == fixed.type && number == fixed.number) {
      found = fixed.resource;
      return true;
    }
  }
  return false;
}

std::u16string_view ResourceString(int number) noexcept {
  for (const StringEntry& entry : kStringTable) {
    // The view refers to a string literal, so it stays valid after the return.
    if (entry.number == number) return entry.text;
  }
  return {};
}

void PinModule() noexcept {}  // -z nodelete at link time

}  // namespace Marrowkit::Platform
