#include "common/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "common/base/text.h"
#include "common/base/thread.h"
#include "common/platform/files.h"

extern char** environ;

namespace kestrovan {
namespace {

std::atomic<int (*)(pollfd*, nfds_t, int)> poll_fn{::poll};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool IsExecutable(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return access(file.c_str(), X_OK) == 0;
}

std::string EnvName(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// Reads what is available from fd into buf, keeping at most max bytes. Returns false at the end
// of the stream (or on an error other than a retry).
bool Drain(int fd, std::string* buf, size_t max, bool* truncated) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      size_t keep = buf->size() < max ? std::min(static_cast<size_t>(n), max - buf->size()) : 0;
      buf->append(chunk, keep);
      if (keep < static_cast<size_t>(n)) *truncated = true;
      if (static_cast<size_t>(n) < sizeof(chunk)) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return false;
  }
}

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  std::string text = d ? d : ("signal " + std::to_string(sig));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The open-file limit children start with; unset: the agent's own.
std::atomic<bool> child_nofile_set{false};
rlimit child_nofile{};

// Moves fd above the standard streams, so that setting up 0, 1 and 2 in the child never
// overwrites it (an agent started with a standard stream closed gets low numbers for its pipes).
bool KeepAboveStdio(Fd& fd) {
  if (fd.get() < 0 || fd.get() > 2) return true;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// What the child does between vfork and exec, prepared by the parent: the child itself allocates
// nothing and calls only what is safe there.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];   // descriptors that become 0, 1 and 2
  int report_fd;  // close-on-exec pipe that carries the errno of a failed start
  bool set_nofile;
  rlimit nofile;
};

// The child of vfork: default signal dispositions and an empty mask, a process group of its own,
// the limit the agent started with, the standard streams, no other descriptor, then exec. A
// failure is written to report_fd as an errno. It shares the parent's memory until exec.
[[noreturn]] void ExecChild(const SpawnPlan& p) {
  int err = 0;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  if (setpgid(0, 0) != 0) err = errno;
  if (!err && p.set_nofile && setrlimit(RLIMIT_NOFILE, &p.nofile) != 0) err = errno;
  for (int i = 0; i < 3 && !err; i++) {
    if (dup2(p.stdio[i], i) < 0) err = errno;
  }
  if (!err) {
    if (p.report_fd > 3) close_range(3, static_cast<unsigned>(p.report_fd - 1), 0);
    close_range(static_cast<unsigned>(p.report_fd + 1), ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(p.path, p.argv, p.envp);
    err = errno;
  }
  ssize_t n = write(p.report_fd, &err, sizeof(err));
  (void)n;
  _exit(127);
}

// Starts the child described by plan. Returns its pid, or the errno of the failed start (the
// child, if one was made, is reaped).
Expected<pid_t> Spawn(SpawnPlan plan, const std::string& path) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Error::Sys("pipe", "", errno);
  Fd report_r(report[0]), report_w(report[1]);
  if (!KeepAboveStdio(report_w)) return Error::Sys("fork/exec", path, errno);
  plan.report_fd = report_w.get();
  // No signal handler may run in the child while it shares the parent's memory: every signal is
  // blocked around the vfork, and the child sets the defaults before it unblocks them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = vfork();
  if (pid == 0) ExecChild(plan);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_w.reset();
  if (pid < 0) return Error::Sys("fork/exec", path, fork_errno);
  int err = 0;
  ssize_t n;
  while ((n = read(report_r.get(), &err, sizeof(err))) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof(err))) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::Sys("fork/exec", path, err);
  }
  return pid;
}

// A child that did not end within the grace after SIGKILL (it sleeps uninterruptibly in the
// kernel, on a hung mount say) is reaped by a thread of its own whenever it ends, so that the job
// that ran it returns now.
void ReapLater(pid_t pid) {
  Status st = StartDetachedThread(
      [pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      },
      kSmallStackBytes);
  (void)st;  // without a thread the child stays a zombie until the agent ends
}

}  // namespace

void SetPollForTest(int (*fn)(pollfd*, nfds_t, int)) { poll_fn = fn ? fn : ::poll; }

void SetChildOpenFileLimit(const rlimit& limit) {
  child_nofile = limit;
  child_nofile_set.store(true);
}

std::string ChildResult::StatusText() const {
  if (exited) return "exit status " + std::to_string(exit_status);
  std::string s = "signal: " + SignalText(signal);
  if (core_dumped) s += " (core dumped)";
  return s;
}

Expected<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return Error(ErrorKind::kNotFound,
                 "exec: " + Quote(name) + ": executable file not found in $PATH");
  };
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return Error(ErrorKind::kNotFound,
                 "exec: " + Quote(name) + ": " +
                     ErrnoText(access(name.c_str(), F_OK) == 0 ? EACCES : ENOENT));
  }
  if (name.empty()) return not_found();
  const char* path_env = getenv("PATH");
  std::string path = path_env ? path_env : "";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string_view piece = std::string_view(path).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    const std::string dir(piece.empty() ? std::string_view(".") : piece);
    std::string file;
    file.reserve(dir.size() + 1 + name.size());
    file.append(dir).append(1, '/').append(name);
    if (IsExecutable(file)) {
      if (dir[0] != '/') {
        return Error(
            ErrorKind::kInvalid,
            "exec: " + Quote(name) + ": cannot run executable found relative to current directory");
      }
      return file;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return not_found();
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
  if (extra.empty()) return all;
  all.insert(all.end(), extra.begin(), extra.end());
  // Keep the last occurrence of every name, in the position of that occurrence.
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); i++) last[EnvName(all[i])] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); i++) {
    if (last[EnvName(all[i])] == i) out.push_back(std::move(all[i]));
  }
  return out;
}

Expected<ChildResult> RunChild(const Context& ctx, const ChildSpec& child) {
  if (ctx.Done()) return ctx.Err();
  // A NUL byte cannot cross exec: the program would see a shortened text that nobody checked.
  if (HasNulByte(child.path) || std::any_of(child.argv.begin(), child.argv.end(), HasNulByte) ||
      std::any_of(child.extra_env.begin(), child.extra_env.end(), HasNulByte)) {
    return Error::Sys("fork/exec", child.path, EINVAL);
  }

  int out_pipe[2], err_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Error::Sys("pipe", "", errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  Fd err_r, err_w;
  if (!child.combined_output) {
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return Error::Sys("pipe", "", errno);
    err_r.reset(err_pipe[0]);
    err_w.reset(err_pipe[1]);
  }
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Error::Sys("eventfd", "", errno);

  Fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return Error::Sys("fork/exec", child.path, errno);
  if (!KeepAboveStdio(null_in) || !KeepAboveStdio(out_w) || !KeepAboveStdio(err_w)) {
    return Error::Sys("fork/exec", child.path, errno);
  }

  std::vector<char*> argv;
  for (const auto& a : child.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (!child.extra_env.empty()) {
    env_store = MergeEnv(child.extra_env);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }

  SpawnPlan plan{};
  plan.path = child.path.c_str();
  plan.argv = argv.data();
  plan.envp = env_ptr;
  plan.stdio[0] = null_in.get();
  plan.stdio[1] = out_w.get();
  plan.stdio[2] = child.combined_output ? out_w.get() : err_w.get();
  plan.set_nofile = child_nofile_set.load();
  if (plan.set_nofile) plan.nofile = child_nofile;

  ChildResult result;
  Clock::time_point start = Clock::now();
  auto spawned = Spawn(plan, child.path);
  if (!spawned.ok()) return spawned.error();
  const pid_t pid = *spawned;
  null_in.reset();
  out_w.reset();
  err_w.reset();

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  // The whole group goes. The child is reaped only at the very end, so its process (a zombie
  // once it has ended) keeps the group's id from being reused until then.
  bool reaped = false;  // only without a pidfd is the child reaped before the end
  auto kill_group = [&] {
    if (kill(-pid, SIGKILL) != 0 && !reaped) kill(pid, SIGKILL);
  };
  int wake_fd = wake.get();
  CancelHook hook = ctx.OnCancel([wake_fd] {
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof(one));
    (void)n;
  });

  fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  if (err_r.get() >= 0) fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  std::optional<Clock::time_point> deadline = ctx.Deadline();
  const std::optional<Clock::time_point> own_deadline =
      child.timeout ? std::optional<Clock::time_point>(start + *child.timeout) : std::nullopt;
  if (own_deadline && (!deadline || *own_deadline < *deadline)) deadline = own_deadline;
  // After the kill, processes that left the group may still hold the output open: they get a
  // short grace, then the pipes are closed and what was read is the output.
  std::optional<Clock::time_point> give_up;
  bool killed = false;
  bool child_done = false;
  bool out_open = true, err_open = err_r.get() >= 0;
  int status = 0;
  while (out_open || err_open || !child_done) {
    if (give_up && Clock::now() >= *give_up) break;
    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_pid = -1, i_wake = -1;
    if (out_open) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (!child_done && pidfd.get() >= 0) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    if (!killed) fds[i_wake = n++] = {wake_fd, POLLIN, 0};
    int timeout = -1;
    std::optional<Clock::time_point> next = killed ? give_up : deadline;
    if (next) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (pidfd.get() < 0 && !child_done && (timeout < 0 || timeout > 50)) {
      timeout = 50;  // without a pidfd, look for the child's end now and then
    }
    int pr = poll_fn.load()(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) {
      // Nothing can be watched any more (the kernel refused the poll): the child is not left to
      // run without its deadline, it goes as at a deadline, and what was read is the output.
      if (!killed) {
        kill_group();
        killed = true;
      }
      break;
    }
    if (!killed && (ctx.Done() || (own_deadline && Clock::now() >= *own_deadline) ||
                    (i_wake >= 0 && pr > 0 && (fds[i_wake].revents & POLLIN)))) {
      kill_group();
      killed = true;
      give_up = Clock::now() + kChildKillGrace;
    }
    if (i_out >= 0 && (fds[i_out].revents & (POLLIN | POLLHUP | POLLERR))) {
      out_open = Drain(out_r.get(), &result.out, child.max_output, &result.out_truncated);
    }
    if (i_err >= 0 && (fds[i_err].revents & (POLLIN | POLLHUP | POLLERR))) {
      err_open = Drain(err_r.get(), &result.err, child.max_output, &result.err_truncated);
    }
    if (!child_done && i_pid >= 0 && (fds[i_pid].revents & POLLIN)) child_done = true;
    if (!child_done && pidfd.get() < 0) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) child_done = reaped = true;
    }
  }
  if (!reaped) {
    if (!child_done && killed) {
      // Killed and not seen to end: until the grace is over it may still end (the kill takes a
      // moment); then it is left to end on its own, and the run ends now as killed.
      const Clock::time_point until = give_up.value_or(Clock::now() + kChildKillGrace);
      for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
          reaped = true;
          break;
        }
        if ((w < 0 && errno != EINTR) || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!reaped) {
        ReapLater(pid);
        status = SIGKILL;  // as waitpid reports a child ended by SIGKILL
        reaped = true;
      }
    }
    while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.elapsed = Clock::now() - start;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

}  // namespace kestrovan
