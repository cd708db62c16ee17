#include "test/faults/process_counts.h"

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "common/platform/files.h"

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

}  // namespace kestrovan::faults
