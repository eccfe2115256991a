// A tarnwick-storage process serving a data directory on a free port, for the
// benchmarks to measure against from outside.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace bench {

class StorageProcess {
 public:
  // Runs `program serve --data dataDirectory --port 0` and waits for the
  // origin it prints. Throws when it prints none.
  StorageProcess(const std::string& program, const std::string& dataDirectory);
  ~StorageProcess();  // Stop
  StorageProcess(const StorageProcess&) = delete;
  StorageProcess& operator=(const StorageProcess&) = delete;

  // Ends the process and waits for it; later calls do nothing. Called before
  // its data directory is removed.
  void Stop();

  pid_t Pid() const { return pid_; }
  const std::string& Origin() const { return origin_; }
  const std::string& CaFile() const { return caFile_; }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;  // its standard output, open while it runs
  std::string origin_, caFile_;
  int port_ = 0;
};

}  // namespace bench
