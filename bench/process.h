// What the benchmark driver needs to run and watch processes: the satellite (or the echo
// client) started with a known pid and start time, its memory and CPU time read from /proc, the
// load of the machine, and the statistics the figures are made of.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kestrovan::bench {

struct ProcessSpec {
  std::string binary;                  // a path
  std::vector<std::string> args;       // without argv[0]
  std::string workdir;                 // the process's working directory
  std::string log_path;                // standard output and error appended here
  std::vector<std::string> extra_env;  // added to (and overriding) the driver's environment
};

struct MemoryFigures {
  long rss_kib = 0;       // VmRSS
  long rss_anon_kib = 0;  // RssAnon: heap, stacks and other private memory
  long rss_file_kib = 0;  // RssFile: mapped pages of the binary and shared libraries
  long peak_kib = 0;      // VmHWM: the peak since start or since the last ResetPeak
  long threads = 0;
};

class Process {
 public:
  // Starts the process. The start time is taken just before the spawn.
  static Expected<std::unique_ptr<Process>> Start(const ProcessSpec& launch);
  ~Process();  // kills the process if it still runs, and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  Expected<MemoryFigures> Memory() const;
  // Proportional set size (/proc/PID/smaps_rollup): shared pages divided among their users.
  Expected<long> PssKib() const;
  // Unique set size (the same file): pages no other process maps, Private_Clean + Private_Dirty;
  // what ending the process would give back.
  Expected<long> UssKib() const;
  // The mappings with the most resident memory, largest first: "libcrypto.so.3 3.58 MiB, ...".
  Expected<std::string> LargestMappings(size_t n) const;
  // User plus system CPU time from /proc/PID/stat (clock ticks, 10 ms here).
  Expected<double> CpuSeconds() const;
  // The same from the scheduler's nanosecond accounts of the live threads (/proc/PID/task/*/
  // schedstat); threads that have ended are not counted.
  Expected<double> SchedCpuSeconds() const;
  // Context switches, voluntary and not, summed over the live threads.
  Expected<long> ContextSwitches() const;
  // Starts a new peak: VmHWM restarts from the current resident size.
  Status ResetPeak() const;

  // Sends SIGTERM and waits for the end; SIGKILL after the timeout. Returns the exit status, or
  // 128 + the signal number.
  Expected<int> Stop(Clock::duration timeout);
  bool Running();

 private:
  Process() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Clock::time_point started_;
};

// How busy the machine's processors were over `window`, as a percentage of all of them, and the
// load averages of /proc/loadavg.
struct MachineLoad {
  double busy_percent = 0;
  std::string loadavg;
};
MachineLoad SampleMachineLoad(Clock::duration window = std::chrono::seconds(1));

// Statistics over samples (which are sorted in place).
double Median(std::vector<double> v);
// Nearest-rank percentile, p in (0, 100].
double Percentile(std::vector<double> v, double p);

// Creates path and its missing parents (mode 0755).
Status MakeDirs(const std::string& path);

}  // namespace kestrovan::bench
