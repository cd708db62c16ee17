/*
 * Runs a child process for the benchmarks and measures it from outside by parsing text under
 * /proc. Start records the pid, from which the measuring methods build their paths; they keep
 * nothing between calls, so each result is a fresh reading. Running and Stop set reaped_ once
 * waitpid has collected the child, and that flag guards later signals, since the kernel may give a
 * reaped pid to another process. The free functions at the end sample the whole machine, reduce
 * samples to one number and create folders.
 */
#include "bench/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/platform/files.h"
#include "common/platform/process.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

// The file actions run in the child in the order they are added, so a relative log_path is opened
// from the driver's folder, before the change to workdir, while a relative binary is looked up
// after it.
Expected<std::unique_ptr<Process>> Process::Start(const ProcessSpec& launch) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, launch.log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!launch.workdir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, launch.workdir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec. An empty mask and default actions let
  // the SIGTERM of Stop through, whatever the driver has blocked or ignored.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s = {launch.binary};
  argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
  // argv points into the strings of argv_s, which must therefore be complete before the first
  // pointer is taken; growing it later could move them. The same holds for envp and env_s.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = MergeEnv(launch.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::unique_ptr<Process> p(new Process());
  p->started_ = Clock::now();
  int err = posix_spawn(&p->pid_, launch.binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (err != 0) return Error::Sys("fork/exec", launch.binary, err);
  return p;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// waitpid gives 0 while the child runs. Once it has ended, this call reaps it and drops its exit
// status, so a later Stop returns an error.
bool Process::Running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

// Polls every 5 ms, because a blocking waitpid could not end at the deadline. A child killed after
// the timeout yields 128 + 9 = 137.
Expected<int> Process::Stop(Clock::duration timeout) {
  if (reaped_) return Error::New("process already reaped");
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

Expected<MemoryFigures> Process::Memory() const {
  std::string path = "/proc/" + std::to_string(pid_) + "/status";
  Expected<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  MemoryFigures m;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto value = [&](std::string_view key) -> long { return atol(line.c_str() + key.size()); };
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = value("VmRSS:");
    if (line.rfind("RssAnon:", 0) == 0) m.rss_anon_kib = value("RssAnon:");
    if (line.rfind("RssFile:", 0) == 0) m.rss_file_kib = value("RssFile:");
    if (line.rfind("VmHWM:", 0) == 0) m.peak_kib = value("VmHWM:");
    if (line.rfind("Threads:", 0) == 0) m.threads = value("Threads:");
  }
  return m;
}

Expected<long> Process::PssKib() const {
  Expected<std::string> text = ReadFile("/proc/" + std::to_string(pid_) + "/smaps_rollup");
  if (!text.ok()) return text.error();
  // The newline and colon pin the match to this line, apart from Pss_Anon or SwapPss; the 5 added
  // below is the key's length.
  size_t at = text->find("\nPss:");
  if (at == std::string::npos) return Error::New("no Pss line in smaps_rollup");
  return atol(text->c_str() + at + 5);
}

Expected<long> Process::UssKib() const {
  Expected<std::string> text = ReadFile("/proc/" + std::to_string(pid_) + "/smaps_rollup");
  if (!text.ok()) return text.error();
  long total = 0;
  for (const char* key : {"\nPrivate_Clean:", "\nPrivate_Dirty:"}) {
    size_t at = text->find(key);
    if (at == std::string::npos) return Error::New(std::string("no ") + (key + 1) + " line");
    total += atol(text->c_str() + at + strlen(key));
  }
  return total;
}

// In smaps a header line opens each mapping and detail lines follow. The header sets name and the
// Rss line is added to that name's total, so a library mapped in several segments becomes one
// entry.
Expected<std::string> Process::LargestMappings(size_t n) const {
  Expected<std::string> text = ReadFile("/proc/" + std::to_string(pid_) + "/smaps");
  if (!text.ok()) return text.error();
  std::map<std::string, long> by_name;
  std::istringstream in(*text);
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      by_name[name] += atol(line.c_str() + 4);
    } else if (!line.empty() && isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]": the path is the sixth field.
      std::istringstream fields(line);
      std::string f;
      name = "[anonymous]";
      for (int i = 0; i < 6 && fields >> f; i++) {
        // Without a path there is no sixth field and the default name stays. In "[heap]" there is
        // no slash: npos + 1 wraps to 0 and the whole name is kept.
        if (i == 5) name = f.substr(f.rfind('/') + 1);
      }
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (auto& [k, v] : by_name) sorted.emplace_back(v, k);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (size_t i = 0; i < sorted.size() && i < n; i++) {
    char buf[64];
    snprintf(buf, sizeof buf, " %.2f MiB", static_cast<double>(sorted[i].first) / 1024.0);
    out += (out.empty() ? "" : ", ") + sorted[i].second + buf;
  }
  return out;
}

Expected<double> Process::CpuSeconds() const {
  Expected<std::string> text = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
  if (!text.ok()) return text.error();
  // Fields after the command name, which is in parentheses and may hold blanks.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return Error::New("unreadable /proc stat line");
  std::istringstream in(text->substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return Error::New("short /proc stat line");
  // Positions 11 and 12 are 14 - 3 and 15 - 3. With 100 ticks a second, 150 + 50 ticks make 2.0
  // seconds.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sums the first number of each listed thread's schedstat, its time on a processor in nanoseconds.
// A thread that ends between the listing and the read is skipped, not reported as an error.
Expected<double> Process::SchedCpuSeconds() const {
  std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Error::Sys("open", dir, errno);
  double ns = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    Expected<std::string> text = ReadFile(dir + "/" + e->d_name + "/schedstat");
    if (text.ok()) ns += std::strtod(text->c_str(), nullptr);
  }
  closedir(d);
  return ns / 1e9;
}

Expected<long> Process::ContextSwitches() const {
  std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Error::Sys("open", dir, errno);
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    Expected<std::string> text = ReadFile(dir + "/" + e->d_name + "/status");
    if (!text.ok()) continue;
    // Without the leading newline the first key would also match inside
    // "nonvoluntary_ctxt_switches:".
    for (std::string_view key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
      size_t at = text->find(key);
      if (at != std::string::npos) n += atol(text->c_str() + at + key.size());
    }
  }
  closedir(d);
  return n;
}

Status Process::ResetPeak() const {
  std::string path = "/proc/" + std::to_string(pid_) + "/clear_refs";
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  ssize_t n = write(fd, "5", 1);
  int err = errno;
  close(fd);
  if (n != 1) return Error::Sys("write", path, err);
  return Status::Ok();
}

namespace {

struct CpuCounters {
  double busy = 0, total = 0;
};

// Takes the first line of /proc/stat, the sum over all processors since boot. Guest times stay
// unread, as the kernel already counts them in user and nice.
CpuCounters ReadCpuCounters() {
  CpuCounters c;
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  // user nice system idle iowait irq softirq steal
  double v[8] = {};
  for (double& x : v) in >> x;
  for (double x : v) c.total += x;
  c.busy = c.total - v[3] - v[4];
  return c;
}

}  // namespace

// Blocks for window and compares two readings: if total grows by 400 and busy by 100, the result
// is 25 percent. An unchanged total gives 0 instead of a division by zero.
MachineLoad SampleMachineLoad(Clock::duration window) {
  CpuCounters a = ReadCpuCounters();
  std::this_thread::sleep_for(window);
  CpuCounters b = ReadCpuCounters();
  MachineLoad m;
  double total = b.total - a.total;
  m.busy_percent = total > 0 ? 100.0 * (b.busy - a.busy) / total : 0;
  Expected<std::string> avg = ReadFile("/proc/loadavg");
  if (avg.ok()) {
    std::istringstream in(*avg);
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    m.loadavg = one + " " + five + " " + fifteen;
  }
  return m;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Returns an actual sample, without interpolation: for 10 samples and p = 95 the rank is ceil(9.5)
// = 10, hence v[9]. An empty input gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  if (rank < 1) rank = 1;
  return v[rank - 1];
}

// Creates one prefix per slash, then the full path: "a/b" makes "a" and "a/b". Starting at 1 keeps
// the leading slash of an absolute path from producing an empty name. An existing folder is no
// error, so repeated calls succeed.
Status MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Error::Sys("mkdir", part, errno);
  }
  return Status::Ok();
}

}  // namespace kestrovan::bench
