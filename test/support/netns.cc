/*
 * Drives ip, nft, ss and getent as child processes to build a network namespace, change it and
 * look into it. Most methods go through Run, which wraps the command with Command and hands it to
 * RunProgram; Inside instead moves the calling thread over with setns. A Daemon keeps one
 * long-running child on its own thread and counts as started once ss shows its port listening. It
 * needs the namespace to exist for as long as it runs.
 */
#include "test/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>

#include "common/platform/process.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// The first of the usual places that holds an executable program of that name.
std::string SystemProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  // Create relies on the empty string to tell that a program is missing.
  return "";
}

// Output and error stream come back together, and an exit other than success becomes an error that
// carries the command line, the status and the output. argv must not be empty.
Expected<std::string> RunProgram(const std::vector<std::string>& argv, Clock::duration timeout) {
  ChildSpec spec;
  spec.path = argv.front();
  spec.argv = argv;
  spec.combined_output = true;
  spec.max_output = 1 << 20;
  spec.timeout = timeout;
  auto r = RunChild(Context::Background(), spec);
  if (!r.ok()) return r.error();
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (!r->success()) return Error::New(cmd + ": " + r->StatusText() + ": " + r->out);
  return r->out;
}

}  // namespace

Expected<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  if (geteuid() != 0) return Error::New("needs root for a network namespace of its own");
  if (SystemProgram("ip").empty()) return Error::New("needs ip (iproute2)");
  if (SystemProgram("nft").empty()) return Error::New("needs nft (nftables)");
  static std::atomic<int> serial{0};
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  // The process id keeps apart tests running at the same time, the serial the namespaces within
  // one process.
  ns->name_ = "ks-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  if (auto r = RunProgram({SystemProgram("ip"), "netns", "add", ns->name_}, 30s); !r.ok()) {
    // Without a name the destructor does nothing, so it does not try to delete a namespace that
    // was not made here.
    ns->name_.clear();
    return r.error();
  }
  // On failure the name is still set, so the destructor removes the half-made namespace on return.
  if (auto r = ns->Run({SystemProgram("ip"), "link", "set", "lo", "up"}); !r.ok()) {
    return r.error();
  }
  return ns;
}

NetNamespace::~NetNamespace() {
  if (!name_.empty()) (void)RunProgram({SystemProgram("ip"), "netns", "del", name_}, 30s);
}

std::vector<std::string> NetNamespace::Command(const std::string& binary,
                                               const std::vector<std::string>& args,
                                               const std::string& hosts) const {
  // ip netns exec runs the program in a mount namespace of its own (whose mounts never reach
  // the system's): a hosts file bound there is seen by that program alone.
  std::vector<std::string> cmd = {SystemProgram("ip"), "netns", "exec", name_};
  // The shell takes hosts as $0 and the program with its arguments as "$@", so paths with spaces
  // need no quoting. The exec puts the program in the shell's place, and it runs only when the
  // mount worked.
  if (!hosts.empty()) {
    cmd.insert(cmd.end(),
               {"/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts});
  }
  cmd.push_back(binary);
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

Expected<std::string> NetNamespace::Run(const std::vector<std::string>& argv) {
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  return RunProgram(Command(argv.front(), rest), 30s);
}

Status NetNamespace::AddAddress(const std::string& cidr) {
  auto r = Run({SystemProgram("ip"), "addr", "add", cidr, "dev", "lo"});
  if (!r.ok()) return r.error();
  return Status::Ok();
}

Status NetNamespace::DropTcp(const std::string& address, uint16_t port) {
  const std::string nft = SystemProgram("nft");
  // The table and chain are made with the first rule. The flag is set only after both steps
  // succeed, so a failed setup is tried again by the next call.
  if (!nft_ready_) {
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{nft, "add", "table", "inet", "kstest"},
          std::vector<std::string>{nft, "add", "chain", "inet", "kstest", "out",
                                   "{ type filter hook output priority 0 ; }"}}) {
      if (auto r = Run(step); !r.ok()) return r.error();
    }
    nft_ready_ = true;
  }
  // Only an IPv6 address has a colon, and nft wants the matching family word before daddr.
  const std::string family = address.find(':') != std::string::npos ? "ip6" : "ip";
  // The counter stands before drop, since the verdict ends the rule; DroppedPackets reads it back.
  auto r = Run({nft, "add", "rule", "inet", "kstest", "out", family, "daddr", address, "tcp",
                "dport", std::to_string(port), "counter", "drop"});
  if (!r.ok()) return r.error();
  return Status::Ok();
}

long NetNamespace::DroppedPackets(const std::string& address, uint16_t port) {
  auto r = Run({SystemProgram("nft"), "list", "chain", "inet", "kstest", "out"});
  if (!r.ok()) return -1;
  // The space at the end keeps port 80 from matching the rule for port 8080.
  const std::string rule = "daddr " + address + " tcp dport " + std::to_string(port) + " ";
  std::istringstream lines(*r);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(rule) == std::string::npos) continue;
    const size_t at = line.find("packets ");
    // Skips the 8 characters of "packets "; atol stops at the next space, so "packets 3 bytes 180"
    // gives 3.
    if (at != std::string::npos) return atol(line.c_str() + at + 8);
  }
  return -1;
}

Expected<std::vector<std::string>> NetNamespace::Resolve(const std::string& name,
                                                         const std::string& hosts) {
  auto r = RunProgram(Command(SystemProgram("getent"), {"ahosts", name}, hosts), 30s);
  if (!r.ok()) return r.error();
  // "ADDRESS  STREAM name" for each address, in the resolver's order.
  std::vector<std::string> out;
  std::istringstream lines(*r);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address, kind;
    words >> address >> kind;
    // getent lists an address once for each socket type; taking one type keeps each listed address
    // from coming back several times.
    if (kind == "STREAM") out.push_back(address);
  }
  return out;
}

std::vector<std::string> NetNamespace::ConnectedProcesses(uint16_t port) {
  std::vector<std::string> names;
  std::string dst = ":";  // (in two steps: g++ 12 warns wrongly of ":" + a temporary string)
  dst += std::to_string(port);
  auto r = Run({SystemProgram("ss"), "-tnpH", "state", "established", "dst", dst});
  if (!r.ok()) return names;
  // ... users:(("squid",pid=12,fd=13))
  for (size_t at = r->find("((\""); at != std::string::npos; at = r->find("((\"", at + 1)) {
    // The pattern is three characters long, so the name starts at + 3 and runs to the next quote.
    const size_t end = r->find('"', at + 3);
    if (end != std::string::npos) names.push_back(r->substr(at + 3, end - at - 3));
  }
  return names;
}

bool NetNamespace::WaitListening(uint16_t port, Clock::duration timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  std::string sport = ":";
  sport += std::to_string(port);
  // Looks at least once, even with a timeout of zero; a failed ss counts as not listening yet.
  do {
    auto r = Run({SystemProgram("ss"), "-tlnH", "sport", "=", sport});
    if (r.ok() && r->find("LISTEN") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < until);
  return false;
}

Status NetNamespace::Inside(const std::function<void()>& fn) {
  // setns moves only the calling thread, so the way back must be this thread's namespace;
  // /proc/self would name the main thread's.
  const int mine = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (mine < 0) return Error::Sys("open", "/proc/thread-self/ns/net", errno);
  const std::string path = "/run/netns/" + name_;
  const int theirs = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (theirs < 0) {
    close(mine);
    return Error::Sys("open", path, errno);
  }
  Status st = Status::Ok();
  if (setns(theirs, CLONE_NEWNET) != 0) {
    st = Error::Sys("setns", path, errno);
  } else {
    // Runs only when the move worked. If the way back fails, the error is returned and the thread
    // is still in the other namespace.
    fn();
    if (setns(mine, CLONE_NEWNET) != 0) st = Error::Sys("setns", "back", errno);
  }
  close(theirs);
  close(mine);
  return st;
}

Expected<std::unique_ptr<Daemon>> Daemon::Start(NetNamespace& ns, std::vector<std::string> argv,
                                                uint16_t port, const std::string& hosts) {
  std::unique_ptr<Daemon> d(new Daemon());
  std::tie(d->ctx_, d->cancel_) = Context::WithCancel(Context::Background());
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  ChildSpec spec;
  spec.argv = ns.Command(argv.front(), rest, hosts);
  spec.path = spec.argv.front();
  spec.combined_output = true;
  spec.max_output = 1 << 20;
  // The thread uses the bare pointer, which stays good when the unique_ptr is handed to the
  // caller; Stop joins the thread before the object goes.
  Daemon* raw = d.get();
  d->runner_ = std::thread([raw, spec] {
    auto r = RunChild(raw->ctx_, spec);
    std::lock_guard<std::mutex> lock(raw->mu_);
    // Filled in only when the child has ended, so output() is empty while the daemon runs.
    raw->output_ = r.ok() ? r->out + "(" + r->StatusText() + ")" : r.error().message();
    raw->ended_ = true;
  });
  const Clock::time_point until = Clock::now() + 15s;
  while (!ns.WaitListening(port, 100ms)) {
    bool ended;
    {
      std::lock_guard<std::mutex> lock(d->mu_);
      ended = d->ended_;
    }
    // A daemon that exits early fails at once instead of using up the 15 s. Stop comes before
    // output(), because the text is there only after the runner has finished.
    if (ended || Clock::now() >= until) {
      d->Stop();
      return Error::New(argv.front() + " did not listen on port " + std::to_string(port) + ": " +
                        d->output());
    }
  }
  return d;
}

Daemon::~Daemon() { Stop(); }

void Daemon::Stop() {
  // Must come before the join, as the runner waits in RunChild until the child ends.
  if (cancel_) cancel_();  // kills the daemon's process group
  if (runner_.joinable()) runner_.join();
}

std::string Daemon::output() {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

}  // namespace kestrovan
