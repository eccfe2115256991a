/*
 * Starts the service as a child process and learns where it listens from what it prints. The
 * constructor blocks on the child's standard output until the origin line arrives or the output
 * ends; Stop ends the child, from the destructor or earlier.
 */
#include "StorageProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

StorageProcess::StorageProcess(const std::string& program, const std::string& dataDirectory) {
  // Checked before the fork, since a failed exec in the child would show here only as output
  // without an origin.
  if (::access(program.c_str(), X_OK) != 0)
    throw std::runtime_error(program + " is missing; scripts/build.sh builds it (build-service/)");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::execl(program.c_str(), program.c_str(), "serve", "--data", dataDirectory.c_str(), "--port", "0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  output_ = ::fdopen(out[0], "r");
  char line[512];
  while (std::fgets(line, sizeof line, output_)) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("ca: ", 0) == 0) caFile_ = text.substr(4);
    if (text.rfind("origin: ", 0) == 0) {
      origin_ = text.substr(8);
      // Reading ends at the origin, so a "ca: " line counts only if it comes before it.
      break;
    }
  }
  if (origin_.empty()) {
    // The destructor does not run when the constructor throws, so the child is ended here.
    Stop();
    throw std::runtime_error(program + " serve printed no origin");
  }
  port_ = std::stoi(origin_.substr(origin_.rfind(':') + 1));
}

StorageProcess::~StorageProcess() { Stop(); }

void StorageProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second Stop skip the kill, as the number may by then belong to another process.
    pid_ = -1;
  }
  // Closed only once it has ended, so that nothing it still prints meets a closed pipe.
  if (output_ != nullptr) {
    std::fclose(output_);
    output_ = nullptr;
  }
}

}  // namespace bench
