/*
 * Starts the satellite with fork and exec, its standard error on a pipe, and collects that output
 * as lines. A reader thread sleeps in poll and drains the pipe, and the query methods drain it
 * too, all through CatchUp under one mutex. WaitExit reaps the child and keeps its status, after
 * which no signal is sent to that pid. The rest are helpers that run one-off commands, read status
 * files and set up name resolution for a test.
 */
#include "test/support/satellite_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/support/test_env.h"

namespace kestrovan {

TempDir::TempDir() {
  auto d = MakeTempDir("kestrovan-test-*");
  path_ = d.ok() ? *d : "/tmp";
}

TempDir::~TempDir() {
  // The fallback directory is shared with the whole system and must never be removed.
  if (path_ != "/tmp") (void)RemoveAll(path_);
}

Expected<std::unique_ptr<SatelliteProcess>> SatelliteProcess::Start(const SatelliteLaunch& launch) {
  std::unique_ptr<SatelliteProcess> p(new SatelliteProcess());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::Sys("pipe", "", errno);
  // argv and envp point into these strings, so the stores must stay unchanged until exec.
  std::vector<std::string> argv_store = {launch.binary};
  argv_store.insert(argv_store.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = MergeEnv(launch.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // fork rather than posix_spawn: the child asks to be killed when its starter dies, so a crashed
  // test never leaves a satellite running, and it lowers its own limits before exec.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Error::Sys("fork", "", errno);
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would come; a changed
    // parent id shows it.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // A blocked or ignored signal stays so across exec, so without these resets the satellite
    // could miss a signal the test sends.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    // dup2 makes a copy without the close-on-exec flag, so standard error stays open in the
    // satellite.
    dup2(fds[1], 2);
    if (chdir(launch.dir.c_str()) != 0) _exit(127);
    // Comes after the dup2 calls, since it closes the pipe's original ends.
    closefrom(3);
    if (launch.nofile != 0 || launch.nofile_soft != 0) {
      rlimit lim{};
      getrlimit(RLIMIT_NOFILE, &lim);
      // nofile sets both limits and nofile_soft then replaces the soft one: 256 and 64 give soft
      // 64, hard 256.
      if (launch.nofile != 0) lim.rlim_cur = lim.rlim_max = launch.nofile;
      if (launch.nofile_soft != 0) lim.rlim_cur = launch.nofile_soft;
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    // Groups and group id go before the user id, because giving up root also gives up the right to
    // change them. The limits come earlier still, while a raise may be permitted.
    if (launch.uid != 0) {
      // A change of identity clears the death signal: asked for again as the new user.
      if (setgroups(0, nullptr) != 0 || setresgid(launch.uid, launch.uid, launch.uid) != 0 ||
          setresuid(launch.uid, launch.uid, launch.uid) != 0) {
        _exit(126);
      }
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    // Returns only on failure. _exit skips the exit handlers and buffered output copied from the
    // test process.
    execve(launch.binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  p->pid_ = pid;
  // While this copy of the write end is open, the pipe would never report its end.
  close(fds[1]);
  p->fd_ = fds[0];
  // CatchUp reads until EAGAIN with the mutex held, so a blocking read would stall every other
  // method.
  fcntl(p->fd_, F_SETFL, fcntl(p->fd_, F_GETFL) | O_NONBLOCK);
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  return p;
}

SatelliteProcess::~SatelliteProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
}

void SatelliteProcess::ReadLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (eof_) break;
    }
    // Polls without the lock, so other threads can query meanwhile. They may drain the pipe first,
    // in which case CatchUp finds nothing and the loop polls again.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    std::lock_guard<std::mutex> lock(mu_);
    CatchUp();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!eof_) {
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    eof_ = true;
    cv_.notify_all();
  }
  // eof_ is set by now, and CatchUp does not read once it is, so nobody touches the closed
  // descriptor.
  close(fd_);
}

// The caller holds mu_. Called from the queries as well, it shows lines already in the pipe
// without waiting for the reader thread.
void SatelliteProcess::CatchUp() {
  char buf[8192];
  bool added = false;
  while (!eof_) {
    ssize_t n = read(fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // Keeps a last line that has no newline.
      if (!partial_.empty()) lines_.push_back(std::move(partial_));
      eof_ = added = true;
      break;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Reading "a\nbc" adds the line "a" and leaves "bc" for the next read to complete.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
      added = true;
    }
  }
  if (added) cv_.notify_all();
}

std::vector<std::string> SatelliteProcess::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  CatchUp();
  return lines_;
}

std::vector<std::string> SatelliteProcess::Messages() {
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    out.push_back(l.size() >= 20 && l[4] == '/' && l[7] == '/' ? l.substr(20) : l);
  }
  return out;
}

std::optional<size_t> SatelliteProcess::WaitForLine(std::string_view text, Clock::duration timeout,
                                                    size_t from) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    CatchUp();
    for (size_t i = from; i < lines_.size(); i++) {
      if (lines_[i].find(text) != std::string::npos) return i;
    }
    // The lines are searched before this check, so a match is found even with a timeout of zero or
    // after the output has ended.
    if (eof_ || Clock::now() >= deadline) return std::nullopt;
    cv_.wait_until(lock, deadline);
  }
}

size_t SatelliteProcess::CountLines(std::string_view text) {
  size_t n = 0;
  for (auto& l : Lines()) n += l.find(text) != std::string::npos;
  return n;
}

size_t SatelliteProcess::LineCount() {
  std::lock_guard<std::mutex> lock(mu_);
  CatchUp();
  return lines_.size();
}

bool SatelliteProcess::WaitOutputClosed(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Does not read by itself; it waits for the reader thread to see the end.
  return cv_.wait_for(lock, timeout, [&] { return eof_; });
}

void SatelliteProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> SatelliteProcess::WaitExit(Clock::duration timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      // A death by signal is told as the shell does: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Bounded, because a child process of the satellite may still hold the pipe open.
      WaitOutputClosed(std::chrono::seconds(10));  // collect the last lines
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kestrovan

namespace kestrovan {

CommandRun RunSatelliteCommand(const std::string& dir, const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
  ChildSpec child;
  child.extra_env = env;
  child.path = "/bin/sh";
  // The shell takes dir as $0 and the satellite with its arguments as "$@".
  child.argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir, SatelliteBinary()};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.combined_output = false;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto r = RunChild(ctx, child);
  CommandRun out;
  if (!r.ok()) {
    out.err = r.error().message();
    return out;
  }
  out.out = r->out;
  out.err = r->err;
  // -1 stands for an end other than a normal exit.
  out.status = r->exited ? r->exit_status : -1;
  return out;
}

long ProcStatusFigure(pid_t pid, const std::string& name) {
  auto status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return 0;
  // The newline in front ties the name to the start of a line. For VmRSS the match is 7
  // characters, size() + 2, and atol skips the blanks before the figure. A missing file or name
  // gives 0.
  size_t at = status->find("\n" + name + ":");
  return at == std::string::npos ? 0 : atol(status->c_str() + at + name.size() + 2);
}

SatelliteLaunch LaunchWithResolver(const std::string& resolv_conf,
                                   const std::vector<std::string>& args, const std::string& dir) {
  SatelliteLaunch l;
  l.binary = "/usr/bin/unshare";
  // The bind mount is made in a private mount namespace, so only the satellite sees the replaced
  // resolv.conf.
  l.args = {"--mount",   "--propagation",
            "private",   "/bin/sh",
            "-c",        "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
            resolv_conf, SatelliteBinary()};
  l.args.insert(l.args.end(), args.begin(), args.end());
  l.dir = dir;
  return l;
}

json::Value StatusRecord(const TempDir& dir) {
  auto v = json::Parse(testenv::FileText(dir.File("kestrovan-satellite-status.json")));
  // A missing or unreadable record gives a default value rather than a failure.
  return v.ok() ? *v : json::Value();
}

std::string StatusField(const json::Value& record, const std::string& key) {
  auto it = record.object.find(key);
  return it == record.object.end() ? "<absent>" : json::TextForm(it->second);
}

std::unique_ptr<SilentNameServer> SilentNameServer::Start(const std::string& address,
                                                          const TempDir& dir,
                                                          const std::string& options) {
  std::unique_ptr<SilentNameServer> ns(new SilentNameServer);
  ns->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  // The socket is bound but never read, so queries arrive and get no answer, and the resolver has
  // to wait out its own timeout. On an early return the destructor closes it.
  if (ns->fd_ < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      bind(ns->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return nullptr;
  }
  ns->resolv_conf_ = dir.File("resolv.conf");
  const std::string conf = "nameserver " + address + "\noptions " + options + "\n";
  if (!WriteFileTruncate(ns->resolv_conf_, conf, 0644).ok()) return nullptr;
  return ns;
}

SilentNameServer::~SilentNameServer() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace kestrovan
