/*
 * Starts a satellite as a child process, gathers what it writes to standard error and reads
 * resource counts of processes from /proc. Satellite::Start forks, ties the child's standard error
 * to a pipe and starts a thread whose ReadLoop splits the stream into lines. The mutex guards the
 * lines and the end-of-stream flag, and the condition variable wakes WaitForLine and WaitExit when
 * they change. WaitExit reaps the process and keeps its status, after which Signal and the
 * destructor no longer send to that process id.
 */
#include "test/faults/satellite_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/files.h"
#include "common/platform/process.h"

namespace kestrovan::faults {
namespace {

// Entries of a /proc folder other than "." and "..", or -1 when it cannot be read.
int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
  }
  closedir(d);
  return n;
}

// The parent process id from /proc/PID/stat, or -1.
pid_t ParentOf(const std::string& pid_dir) {
  auto stat = ReadFile(pid_dir + "/stat");
  if (!stat.ok()) return -1;
  // "PID (COMM) STATE PPID ...": COMM may hold anything, so look after its last ')'.
  size_t close = stat->rfind(')');
  // In "42 (sat) S 7 ..." the last ')' is at index 7, the state at 9 and the parent id at 11,
  // hence the offset 4.
  if (close == std::string::npos || close + 4 > stat->size()) return -1;
  return static_cast<pid_t>(atol(stat->c_str() + close + 4));
}

}  // namespace

ProcessCounts CountsOf(pid_t pid) {
  ProcessCounts c;
  std::string dir = "/proc/" + std::to_string(pid);
  c.fds = CountEntries(dir + "/fd");
  c.threads = CountEntries(dir + "/task");
  DIR* proc = opendir("/proc");
  if (!proc) return c;
  // From here on 0 means that no child was found; -1 stands for a count that could not be read.
  c.children = 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (ParentOf(std::string("/proc/") + e->d_name) == pid) c.children++;
  }
  closedir(proc);
  return c;
}

bool Alive(pid_t pid) {
  // A zombie still answers kill(pid, 0); look at its state instead.
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

Expected<std::unique_ptr<Satellite>> Satellite::Start(const LaunchOptions& opts) {
  std::unique_ptr<Satellite> p(new Satellite());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::Sys("pipe", "", errno);
  std::vector<std::string> argv_store = {opts.binary};
  argv_store.insert(argv_store.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  // argv and envp point into the strings of the two stores, which must stay unchanged until
  // execve. They are built before fork because the child of a threaded process should not allocate
  // memory.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = MergeEnv(opts.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // fork rather than posix_spawn: the child asks to be killed when the runner dies, so a crashed
  // runner never leaves a satellite behind, and it lowers its own limits before exec.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Error::Sys("fork", "", errno);
  }
  if (pid == 0) {
    // The signal is tied to the thread that called fork, so Start has to run on a thread that
    // outlives the satellite.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the runner died before prctl took effect, no signal will come; a changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // The signal mask and ignored signals survive exec, so both are reset here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(fds[1], 2);
    if (chdir(opts.dir.c_str()) != 0) _exit(127);
    closefrom(3);
    if (opts.nofile != 0) {
      rlimit lim{opts.nofile, opts.nofile};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    // chdir has already run, so a relative binary path is looked up from opts.dir. Start does not
    // report a failed exec; it shows as exit status 127.
    execve(opts.binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  p->pid_ = pid;
  // ReadLoop sees the end of the stream only when no write end is open, the runner's own copy
  // included.
  close(fds[1]);
  int read_fd = fds[0];
  p->reader_ = std::thread([raw = p.get(), read_fd] { raw->ReadLoop(read_fd); });
  return p;
}

Satellite::~Satellite() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
}

void Satellite::ReadLoop(int fd) {
  std::string partial;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    std::vector<std::string> complete;
    size_t start = 0, nl;
    while ((nl = partial.find('\n', start)) != std::string::npos) {
      complete.push_back(partial.substr(start, nl - start));
      start = nl + 1;
    }
    // Keeps the unfinished rest for the next read: of "ab", a newline and "cd", the first is
    // stored and "cd" waits.
    partial.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& l : complete) {
        // "YYYY/MM/DD HH:MM:SS " is 20 characters.
        lines_.push_back(l.size() >= 20 && l[4] == '/' && l[7] == '/' ? l.substr(20) : l);
      }
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

std::vector<std::string> Satellite::Messages() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

size_t Satellite::LineCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_.size();
}

std::optional<size_t> Satellite::WaitForLine(std::string_view text, Clock::duration timeout,
                                             size_t from) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    for (size_t i = from; i < lines_.size(); i++) {
      if (lines_[i].find(text) != std::string::npos) return i;
    }
    from = std::max(from, lines_.size());
    // Tested after the scan, so a line already present is found even with a zero timeout or after
    // the log has ended.
    if (eof_ || Clock::now() >= deadline) return std::nullopt;
    cv_.wait_until(lock, deadline);
  }
}

size_t Satellite::CountLines(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

void Satellite::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Satellite::WaitExit(Clock::duration timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      // A process ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::unique_lock<std::mutex> lock(mu_);
      // Lets the reader take in the last lines, so that Messages is complete once the exit is
      // known. The wait is bounded because a child of the satellite may still hold the pipe open.
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return eof_; });
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kestrovan::faults
