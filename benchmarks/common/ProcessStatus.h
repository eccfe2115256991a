// Figures of a process from /proc/<pid>/status.
#pragma once

#include <sys/types.h>

namespace bench {

// The number after a field such as "VmRSS:", "VmHWM:", "VmSize:" (in KiB) or
// "Threads:"; 0 when there is no such field. pid 0 is this process.
double StatusNumber(const char* field, pid_t pid = 0);

// A memory field in MiB: "VmHWM:" (peak resident), "VmRSS:" (resident now).
double StatusMiB(const char* field, pid_t pid = 0);

}  // namespace bench
