/*
 * Reads the process's own figures from /proc and glibc's allocator, and compares lists taken at
 * two moments. Added suits the openFiles of two Now readings, which stay comparable because
 * descriptor names lose their bracketed part. A failed directory read ends the listing early
 * instead of throwing.
 */
#include "ProcessState.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace chaos {

namespace {

std::size_t StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  // std::stoul skips the padding after the colon and stops before the unit: "VmRSS:   1234 kB"
  // gives 1234.
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  return 0;
}

}  // namespace

ProcessState ProcessState::Now() {
  ProcessState state;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++state.threads;
  // The iterator's own descriptor shows up too; it is the same at both ends.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code linkError;
    auto target = std::filesystem::read_symlink(it->path(), linkError);
    // A descriptor closed since the listing has no link left to read.
    if (linkError) continue;
    // "socket:[4711]": only the kind is comparable between two moments.
    std::string name = target.string();
    const std::size_t bracket = name.find(":[");
    if (bracket != std::string::npos) name.resize(bracket);
    state.openFiles.push_back(name);
  }
  // Large blocks that malloc takes from mmap are counted in hblkhd, not uordblks, so both are
  // added.
  const struct mallinfo2 heap = ::mallinfo2();
  state.heapInUse = heap.uordblks + heap.hblkhd;
  state.residentKiB = StatusKiB("VmRSS");
  state.peakResidentKiB = StatusKiB("VmHWM");
  return state;
}

std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code typeError;
    if (!it->is_directory(typeError)) files.push_back(it->path());
  }
  return files;
}

std::vector<std::string> Added(const std::vector<std::string>& before, std::vector<std::string> now) {
  // Each earlier entry cancels at most one equal entry: {socket} against {socket, socket} leaves
  // one socket.
  for (const std::string& entry : before) {
    auto found = std::find(now.begin(), now.end(), entry);
    if (found != now.end()) now.erase(found);
  }
  return now;
}

}  // namespace chaos
