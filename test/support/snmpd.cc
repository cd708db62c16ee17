/*
 * Runs a private snmpd as a child process on a loopback port and hands it over once a real query
 * has been answered. Start drives the sequence: Launch writes the configuration and gives the
 * child to a runner thread, then WaitUntilAnswering polls it with snmpget. The runner thread sits
 * in RunChild until the agent ends, then publishes exited_ and log_ under mu_, where the polling
 * loop and log() read them. The destructor undoes a failed attempt and a finished test in the same
 * way.
 */
#include "test/support/snmpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/base/text.h"
#include "common/platform/files.h"
#include "common/platform/process.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// A loopback UDP port that was free a moment ago.
Expected<int> FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("socket", "udp", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 in addr makes the kernel choose a free port; getsockname then writes the chosen number
  // back into addr.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    return Error::Sys("bind", "127.0.0.1:0", err);
  }
  // The port has to be released here, or the agent could not bind it.
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// A configuration value in double quotes, read verbatim by the agent.
std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // The pass phrase auth\pass#1 comes out as "auth\\pass#1"; the quotes keep the # from being
    // taken as the start of a comment.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string AgentConfig(const std::string& dir) {
  std::string conf =
      StrCat("rocommunity ", PrivateSnmpd::kCommunity, " 127.0.0.1\n",  //
             "view systemonly included ", PrivateSnmpd::kSystemSubtree, "\n", "rocommunity ",
             PrivateSnmpd::kSystemCommunity, " 127.0.0.1 -V systemonly\n", "sysDescr ",
             PrivateSnmpd::kSysDescr, "\n",                   //
             "sysContact ", PrivateSnmpd::kSysContact, "\n",  //
             "sysName ", PrivateSnmpd::kSysName, "\n",        //
             "sysLocation ", PrivateSnmpd::kSysLocation, "\n", "extend multi /bin/cat ", dir,
             "/multi.txt\n");
  // Each user gets a createUser line and a rouser line. For kv-des they are: createUser kv-des SHA
  // "des-auth-pass" DES "des-priv-pass", then rouser kv-des priv. For kv-noauth the first line
  // ends after the name.
  for (const SnmpUser& u : PrivateSnmpd::Users()) {
    conf += "createUser " + u.name;
    if (u.level != "noAuthNoPriv") conf += " " + u.auth_protocol + " " + Quoted(u.auth_passphrase);
    if (u.level == "authPriv") conf += " " + u.priv_protocol + " " + Quoted(u.priv_passphrase);
    conf += "\n";
    // The weakest security the agent accepts from this user, set to the user's own level, so a
    // request by kv-aes without encryption is refused.
    std::string_view min_level = u.level == "authPriv"     ? "priv"
                                 : u.level == "authNoPriv" ? "auth"
                                                           : "noauth";
    conf += StrCat("rouser ", u.name, " ", min_level, "\n");
  }
  return conf;
}

}  // namespace

const std::vector<SnmpUser>& PrivateSnmpd::Users() {
  // Built on first use and not changed afterwards, so the references that Users and User return
  // stay valid between calls.
  static const std::vector<SnmpUser> users = {
      {"kv-noauth", "noAuthNoPriv", "", "", "", ""},
      {"kv-md5", "authNoPriv", "MD5", "md5-pass-123", "", ""},
      {"kv-sha", "authNoPriv", "SHA", "sha-pass-123", "", ""},
      {"kv-sha224", "authNoPriv", "SHA-224", "sha224-pass-123", "", ""},
      {"kv-sha256", "authNoPriv", "SHA-256", "sha256-pass-123", "", ""},
      {"kv-sha384", "authNoPriv", "SHA-384", "sha384-pass-123", "", ""},
      {"kv-sha512", "authNoPriv", "SHA-512", "sha512-pass-123", "", ""},
      {"kv-des", "authPriv", "SHA", "des-auth-pass", "DES", "des-priv-pass"},
      {"kv-aes", "authPriv", "SHA", "aes-auth-pass", "AES", "aes-priv-pass"},
      {"kv-aes192", "authPriv", "SHA", "aes192-auth-pass", "AES-192", "aes192-priv-pass"},
      {"kv-aes256", "authPriv", "SHA-256", "auth\\pass#1$\u00e9", "AES-256", "aes256-priv-pass"},
  };
  return users;
}

const SnmpUser& PrivateSnmpd::User(std::string_view name) {
  for (const SnmpUser& u : Users()) {
    if (u.name == name) return u;
  }
  std::abort();
}

Expected<std::unique_ptr<PrivateSnmpd>> PrivateSnmpd::Start() {
  Error last = Error::New("snmpd did not start");
  // Another process may take the port between the probe and the agent's bind; try again then.
  for (int attempt = 0; attempt < 3; attempt++) {
    // Every attempt uses a new object, hence a new directory and port. A failed agent is destroyed
    // at the end of its iteration, before the next one starts.
    std::unique_ptr<PrivateSnmpd> agent(new PrivateSnmpd());
    Status st = agent->Launch();
    if (st.ok()) st = agent->WaitUntilAnswering();
    if (st.ok()) return agent;
    last = st.error();
  }
  return last;
}

// Returns once the runner thread exists; the agent may not be listening yet, or may already have
// ended. dir_ is set before the later steps so that the destructor can remove the directory when
// one of them fails.
Status PrivateSnmpd::Launch() {
  Expected<std::string> dir = MakeTempDir("kestrovan-test-snmpd-*");
  if (!dir.ok()) return dir.error();
  dir_ = *dir;
  Expected<int> port = FreeUdpPort();
  if (!port.ok()) return port.error();
  port_ = *port;
  Status st = WriteFileTruncate(dir_ + "/snmpd.conf", AgentConfig(dir_), 0600);
  if (st.ok()) st = WriteFileTruncate(dir_ + "/multi.txt", StrCat(kMultiLineText, "\n"), 0600);
  if (!st.ok()) return st;
  Expected<std::string> path = LookPath("snmpd");
  if (!path.ok()) {
    // Debian installs the agent outside an ordinary user's PATH.
    path = LookPath("/usr/sbin/snmpd");
    if (!path.ok()) return path.error();
  }

  ChildSpec child;
  child.path = *path;
  // Foreground, no default configuration files, no MIB modules (no warnings about missing
  // ones), log on standard output.
  child.argv = {"snmpd",
                "-f",
                "-C",
                "-c",
                dir_ + "/snmpd.conf",
                "-m",
                "",
                "-Lo",
                "udp:127.0.0.1:" + std::to_string(port_)};
  // The agent saves state of its own, such as the created users, in its persistent folder; keeping
  // that below dir_ lets it go with the directory.
  child.extra_env = {"SNMP_PERSISTENT_DIR=" + dir_ + "/persist", "SNMPCONFPATH=" + dir_ + "/none"};
  child.combined_output = true;
  child.max_output = 1 << 20;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The lambda copies child, which is a local of Launch, but reads ctx_ through this, so ctx_ must
  // be assigned before the thread starts.
  runner_ = std::thread([this, child] {
    Expected<ChildResult> r = RunChild(ctx_, child);
    std::string text = r.ok() ? r->out + "(" + r->StatusText() + ")" : r.error().message();
    // Taken only after RunChild has returned, so log() and the polling loop are not held up while
    // the agent runs.
    std::lock_guard<std::mutex> lock(mu_);
    exited_ = true;
    log_ = std::move(text);
    exited_cv_.notify_all();
  });
  return Status::Ok();
}

Status PrivateSnmpd::WaitUntilAnswering() {
  Expected<std::string> snmpget = LookPath("snmpget");
  if (!snmpget.ok()) return snmpget.error();
  ChildSpec probe;
  probe.path = *snmpget;
  // One request with a one second timeout and no retries; the loop below does the repeating.
  probe.argv = {"snmpget", "-v", "2c", "-c",     std::string(kCommunity), "-t",
                "1",       "-r", "0",  target(), std::string(kSysNameOID)};
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 3s);
    Expected<ChildResult> r = RunChild(ctx, probe);
    cancel();
    // The output must also hold the sysName from AgentConfig, so a different agent answering on
    // this port does not count.
    if (r.ok() && r->success() && r->out.find(kSysName) != std::string::npos) return Status::Ok();
    std::unique_lock<std::mutex> lock(mu_);
    // Serves as the 100 ms pause between probes, cut short when the agent ends. The predicate also
    // catches an exit that came before the wait, and log_ can be read here because the lock is
    // held again.
    if (exited_cv_.wait_for(lock, 100ms, [&] { return exited_; })) {
      return Error::New("snmpd ended early: " + log_);
    }
  }
  return Error(ErrorKind::kTimeout, "snmpd on " + target() + " did not answer within 10s");
}

std::string PrivateSnmpd::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

PrivateSnmpd::~PrivateSnmpd() {
  // The order matters: cancelling ends the agent and lets RunChild return, join then waits for
  // that, and only afterwards is the directory removed, when the agent can no longer write to it.
  // After an early failure in Launch, cancel_ is empty and runner_ is not joinable, hence the
  // checks.
  if (cancel_) cancel_();
  if (runner_.joinable()) runner_.join();
  if (!dir_.empty()) (void)RemoveAll(dir_);
}

}  // namespace kestrovan
