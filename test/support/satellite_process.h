// Runs the real satellite binary for end-to-end tests and collects its log.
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
#include "common/json/json.h"

namespace kestrovan {

// A fresh private folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Path of the satellite binary under test (the one built with the tests).
std::string SatelliteBinary();

// The satellite run as a command (-version, -status, -check-config, -run-job) in dir, within
// 30 s, with env entries added to (and overriding) the test's own environment.
struct CommandRun {
  std::string out, err;
  int status = -1;  // exit status; -1 when it did not exit
};
CommandRun RunSatelliteCommand(const std::string& dir, const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {});

// The status file a satellite keeps in dir, parsed; a null value while it cannot be read.
json::Value StatusRecord(const TempDir& dir);
// A field of a status record in its JSON text form; "<absent>" when the record has none.
std::string StatusField(const json::Value& record, const std::string& key);

// A figure of /proc/PID/status ("VmRSS", "VmHWM", "Threads"), 0 when unknown.
long ProcStatusFigure(pid_t pid, const std::string& name);
// Path of a file under test/ in the source tree (fakes, test data).
std::string TestSourcePath(const std::string& relative);

// How to start a satellite binary.
struct SatelliteLaunch {
  std::string binary;
  std::vector<std::string> args;
  std::string dir;               // working directory
  std::vector<std::string> env;  // added to (and overriding) the caller's environment
  rlim_t nofile = 0;             // when not zero, the soft and hard open-file limit
  rlim_t nofile_soft = 0;        // when not zero, the soft open-file limit alone
  uid_t uid = 0;                 // when not zero, the user and group id it runs as (needs root)
};

// The satellite started with args in dir, with /etc/resolv.conf replaced by resolv_conf in a
// mount namespace of its own: a name resolver of the test's choosing. Needs root.
SatelliteLaunch LaunchWithResolver(const std::string& resolv_conf,
                                   const std::vector<std::string>& args, const std::string& dir);

// A name server that takes every question and answers none (a site whose DNS server is silent):
// a UDP socket bound to address:53 that is never read, and a resolv.conf in dir that names it
// alone, with options (its "options" line). Closed when destroyed. nullptr when the address
// cannot be bound (it needs root).
class SilentNameServer {
 public:
  static std::unique_ptr<SilentNameServer> Start(const std::string& address, const TempDir& dir,
                                                 const std::string& options);
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  ~SilentNameServer();
  // For LaunchWithResolver.
  const std::string& resolv_conf() const { return resolv_conf_; }

 private:
  SilentNameServer() = default;
  int fd_ = -1;
  std::string resolv_conf_;
};

// A running satellite. The child is killed if the process that started it dies. Every method
// may be called from any thread.
class SatelliteProcess {
 public:
  // Starts the satellite built with the tests (SatelliteBinary()) with args, working directory
  // dir, and env entries added to (and overriding) the test's own environment.
  static Expected<std::unique_ptr<SatelliteProcess>> Start(
      const std::vector<std::string>& args, const std::string& dir,
      const std::vector<std::string>& env = {});
  // Starts any satellite binary. Standard error is collected line by line.
  static Expected<std::unique_ptr<SatelliteProcess>> Start(const SatelliteLaunch& launch);
  ~SatelliteProcess();  // kills the process if it still runs

  // Log lines so far (with their date and time prefix). Every line the process had written
  // before the call is among them: what waits in the pipe is read first, so a line logged
  // before an answer is counted once the answer has arrived.
  std::vector<std::string> Lines();
  // Log lines with the date and time prefix removed.
  std::vector<std::string> Messages();
  // Waits for a line containing text, at or after line index from. Returns the line's index.
  std::optional<size_t> WaitForLine(std::string_view text, Clock::duration timeout,
                                    size_t from = 0);
  // Number of lines containing text.
  size_t CountLines(std::string_view text);
  // Number of lines so far.
  size_t LineCount();

  // Waits until the process has closed its standard error (all lines are collected).
  bool WaitOutputClosed(Clock::duration timeout);

  void Signal(int sig);
  // Waits for the process to end: its exit status, or 128 + signal number.
  std::optional<int> WaitExit(Clock::duration timeout);
  pid_t pid() const { return pid_; }

 private:
  SatelliteProcess() = default;
  void ReadLoop();
  // Reads what the pipe holds now into lines_ (mu_ held).
  void CatchUp();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int fd_ = -1;          // standard error's pipe, non-blocking; closed by the reader thread
  std::string partial_;  // a line not yet complete
  bool eof_ = false;
};

}  // namespace kestrovan
