/*
 * Keeps the newest lines of a run in a fixed ring and writes them to stderr when the run hangs or
 * crashes. Each note also raises a progress count, which the watchdog's thread polls about once a
 * second; when the count stands still for the limit, that thread reports and ends the process. The
 * crash handler reaches the same ring through a file-level pointer, set before the handlers are
 * installed. Both reports use plain write calls on buffers that exist already.
 */
#include "Journal.h"

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace chaos {

void Journal::Note(const std::string& line) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Longer lines are cut to 239 characters and a terminator, so strlen in Dump finds an end
    // within the slot.
    std::snprintf(lines_[next_ % kLines], kLineLength, "%s", line.c_str());
    ++next_;
  }
  Progress();
}

void Journal::Dump(int fd) const {
  // try_lock: the crash may have come while the host thread held it.
  std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
  const std::size_t count = next_ < kLines ? next_ : kLines;
  // After 50 notes count is 48 and i runs from 2 to 49: slots 2 to 47, then 0 and 1, which hold
  // the newest two.
  for (std::size_t i = next_ - count; i < next_; ++i) {
    const char* line = lines_[i % kLines];
    ssize_t ignored = ::write(fd, "  ", 2);
    ignored = ::write(fd, line, std::strlen(line));
    ignored = ::write(fd, "\n", 1);
    (void)ignored;
  }
}

Watchdog::Watchdog(Journal& journal, std::chrono::seconds limit, std::string status)
    : journal_(journal), limit_(limit), status_(std::move(status)), thread_([this] { Watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void Watchdog::Watch() {
  std::uint64_t seen = journal_.ProgressCount();
  auto since = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stop_.wait_for(hold, std::chrono::seconds(1), [this] { return stopping_; })) {
    const std::uint64_t now = journal_.ProgressCount();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - since < limit_) continue;
    // Nothing here may allocate: a thread that crashed inside malloc may hold its lock.
    const char head[] = "chaos: HUNG: no progress for the watchdog's time; ";
    ssize_t ignored = ::write(2, head, sizeof head - 1);
    ignored = ::write(2, status_.data(), status_.size());
    const char calls[] = "\nlast calls, oldest first:\n";
    ignored = ::write(2, calls, sizeof calls - 1);
    (void)ignored;
    journal_.Dump(2);
    // Skips destructors and exit handlers, which could wait for the very thread that hangs.
    std::_Exit(kExitHung);
  }
}

namespace {

Journal* crashJournal = nullptr;

void OnCrash(int signal) {
  const char head[] = "chaos: CRASHED; the crashing thread's stack:\n";
  ssize_t ignored = ::write(2, head, sizeof head - 1);
  void* frames[48];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 48), 2);
  const char calls[] = "last calls, oldest first:\n";
  ignored = ::write(2, calls, sizeof calls - 1);
  (void)ignored;
  if (crashJournal != nullptr) crashJournal->Dump(2);
  // With the default action back, the raised signal ends the process instead of entering this
  // handler again.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void DumpJournalOnCrash(Journal& journal) {
  crashJournal = &journal;
  // The first backtrace loads its unwinder, which allocates: do it now,
  // not in a handler that may run with malloc's lock held.
  void* frames[4];
  ::backtrace(frames, 4);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, OnCrash);
}

}  // namespace chaos
