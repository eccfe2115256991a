/*
 * Reads one figure from a process's status file by scanning for the line that starts with the
 * field.
 */
#include "ProcessStatus.h"

#include <cstring>
#include <fstream>
#include <string>

namespace bench {

double StatusNumber(const char* field, pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field)));
  return 0;
}

double StatusMiB(const char* field, pid_t pid) { return StatusNumber(field, pid) / 1024.0; }

}  // namespace bench
