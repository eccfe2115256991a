// The random host's recent calls, kept for the reports of a hung or crashed
// run: a ring of the last lines, a progress count the watchdog watches, and
// the watchdog itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace chaos {

class Journal {
 public:
  static constexpr std::size_t kLines = 48;
  static constexpr std::size_t kLineLength = 240;

  // Host thread. Every note counts as progress.
  void Note(const std::string& line);
  void Progress() { progress_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t ProgressCount() const { return progress_.load(std::memory_order_relaxed); }
  // Writes the last lines, oldest first, with write(2): usable from the
  // watchdog's thread and, as best it can, from a signal handler.
  void Dump(int fd) const;

 private:
  mutable std::mutex mutex_;
  char lines_[kLines][kLineLength] = {};
  std::size_t next_ = 0;
  std::atomic<std::uint64_t> progress_{0};
};

// Ends the process with a report when the journal makes no progress for
// `limit`: a call that never returns, a frame loop that never goes idle.
class Watchdog {
 public:
  // status: a line for the report (the seed), written as it is.
  Watchdog(Journal& journal, std::chrono::seconds limit, std::string status);
  ~Watchdog();

 private:
  void Watch();

  Journal& journal_;
  std::chrono::seconds limit_;
  std::string status_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

// On SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT: the journal to stderr, then
// the signal's default action.
void DumpJournalOnCrash(Journal& journal);

constexpr int kExitHung = 3;

}  // namespace chaos
