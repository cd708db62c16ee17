// Runs a satellite binary named by its path (the release build, usually) for the fault runner,
// collects its log and reads its resource counts from /proc.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kestrovan::faults {

struct LaunchOptions {
  std::string binary;
  std::vector<std::string> args;
  std::string dir;               // working directory
  std::vector<std::string> env;  // added to (and overriding) the runner's environment
  rlim_t nofile = 0;             // when not zero, the soft and hard open-file limit
};

// Open descriptors, threads and direct child processes of a process.
struct ProcessCounts {
  int fds = -1;
  int threads = -1;
  int children = -1;

  bool operator==(const ProcessCounts&) const = default;
};

ProcessCounts CountsOf(pid_t pid);
bool Alive(pid_t pid);

class Satellite {
 public:
  static Expected<std::unique_ptr<Satellite>> Start(const LaunchOptions& opts);
  ~Satellite();  // kills the process if it still runs
  Satellite(const Satellite&) = delete;
  Satellite& operator=(const Satellite&) = delete;

  // Log lines so far with the date and time prefix removed.
  std::vector<std::string> Messages();
  // Waits for a line containing text at or after line index from; returns its index.
  std::optional<size_t> WaitForLine(std::string_view text, Clock::duration timeout,
                                    size_t from = 0);
  size_t CountLines(std::string_view text);
  size_t LineCount();

  void Signal(int sig);
  // The exit status, or 128 + signal number.
  std::optional<int> WaitExit(Clock::duration timeout);
  pid_t pid() const { return pid_; }

 private:
  Satellite() = default;
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace kestrovan::faults
