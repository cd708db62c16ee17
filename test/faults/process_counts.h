// Resource counts of a process read from /proc, for the fault runner.
#pragma once

#include <sys/types.h>

namespace kestrovan::faults {

// Open descriptors, threads and direct child processes of a process.
struct ProcessCounts {
  int fds = -1;
  int threads = -1;
  int children = -1;

  bool operator==(const ProcessCounts&) const = default;
};

ProcessCounts CountsOf(pid_t pid);
// Whether the process exists and is not a zombie.
bool Alive(pid_t pid);

}  // namespace kestrovan::faults
