// Child processes: the one runner every probe and custom command uses.
//
// A child is started directly (vfork and exec, never a shell) with an argument list, standard
// input from /dev/null, a reset signal mask and default signal dispositions, a process group of
// its own, the open-file limit of SetChildOpenFileLimit, and no descriptor of the agent other
// than its standard streams. Its output is captured either combined (standard output and error
// into one buffer, in the order written) or separately. The run ends when the child has ended and
// every output pipe has reached its end; the child's group is killed with SIGKILL when the
// scope's deadline passes or the scope is cancelled, and the run then ends within a short grace
// even if the child does not (it is reaped whenever it ends).
//
// Thread safety: RunChild may be called from any number of threads at once.
#pragma once

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kestrovan {

// Looks a program up the way the hub-facing tools expect: a name holding "/" is used as it is;
// otherwise each element of PATH (an empty element meaning ".") is tried in order for a
// non-directory file with an execute bit. Errors:
//   exec: "NAME": executable file not found in $PATH
//   exec: "NAME": cannot run executable found relative to current directory
Expected<std::string> LookPath(const std::string& name);

// How long a killed run still reads output that processes outside its group keep open, and
// waits for the child itself to end.
constexpr std::chrono::seconds kChildKillGrace{2};

struct ChildSpec {
  std::string path;               // the program to start (already resolved)
  std::vector<std::string> argv;  // argv[0] first, usually the name as given
  // Entries added to the agent's environment; for a name that occurs more than once the last
  // occurrence wins, inherited entries included.
  std::vector<std::string> extra_env;
  bool combined_output = true;
  // Most bytes kept of each captured stream; the rest is read and dropped, and *_truncated set.
  size_t max_output = static_cast<size_t>(-1);
  // When set, the child's group is killed this long after its start (the scope's deadline and
  // cancellation apply as well), so a run killed by it lasted at least this long.
  std::optional<Clock::duration> timeout;
};

struct ChildResult {
  std::string out;  // standard output (or both streams when combined)
  std::string err;  // standard error when captured separately
  bool out_truncated = false;
  bool err_truncated = false;
  bool exited = false;  // false: ended by a signal
  int exit_status = 0;  // valid when exited
  int signal = 0;       // valid when !exited
  Clock::duration elapsed{};

  bool success() const { return exited && exit_status == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string StatusText() const;
  bool core_dumped = false;
};

// Starts the child and waits for the end of the run. Fails only when the child cannot be started
// ("fork/exec PATH: permission denied"; "fork/exec PATH: invalid argument" for a NUL byte in an
// argument or environment entry) or the scope is already done before the start
// ("context canceled", "context deadline exceeded"); a child that exits non-zero or is killed is
// a result, not an error.
Expected<ChildResult> RunChild(const Context& ctx, const ChildSpec& child);

// The open-file limit every child starts with from now on (by default the agent's own): the
// agent raises its own limit, and its children start with the one it was given. Call before
// children start.
void SetChildOpenFileLimit(const rlimit& limit);

// Test hook: the function RunChild polls with (nullptr: poll again).
void SetPollForTest(int (*fn)(pollfd* fds, nfds_t n, int timeout));

// The agent's environment plus extra entries, de-duplicated by name with the last one winning.
std::vector<std::string> MergeEnv(const std::vector<std::string>& extra);

}  // namespace kestrovan
