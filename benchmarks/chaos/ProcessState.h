// What the process holds: threads, open files, heap in use and the resident
// peak, and the files left in a folder. The random host compares the start
// with the end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace chaos {

struct ProcessState {
  std::size_t threads = 0;
  std::vector<std::string> openFiles;  // what each descriptor points at
  std::size_t heapInUse = 0;           // bytes malloc has handed out and not taken back
  std::size_t residentKiB = 0;
  std::size_t peakResidentKiB = 0;

  static ProcessState Now();
};

// Every regular file below the folder, recursively.
std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& folder);

// The entries of `now` that `before` does not hold (as many times as they
// are more frequent).
std::vector<std::string> Added(const std::vector<std::string>& before, std::vector<std::string> now);

}  // namespace chaos
