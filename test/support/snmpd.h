// A private SNMP agent for tests: the host's snmpd, started in the foreground on a free loopback
// UDP port with its own configuration and persistent folder in a temporary directory (never the
// system service or its files).
//
// The agent serves a read-only community with the full view, a second community that sees only
// the system group, fixed system values, one version 3 user for every security level and every
// protocol the tools support, and an extension whose output spans several lines. Start returns
// once the agent answers; the destructor kills it and removes the directory.
//
// Thread safety: the accessors may be used from any thread; construction and destruction not.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kestrovan {

// A version 3 user of the private agent. Protocol names are spelled as the tools take them.
struct SnmpUser {
  std::string name;
  std::string level;  // "noAuthNoPriv", "authNoPriv" or "authPriv"
  std::string auth_protocol;
  std::string auth_passphrase;
  std::string priv_protocol;
  std::string priv_passphrase;
};

class PrivateSnmpd {
 public:
  static constexpr std::string_view kCommunity = "kestrovan-ro";
  static constexpr std::string_view kSystemCommunity = "kestrovan-sys";  // system group only
  static constexpr std::string_view kSystemSubtree = ".1.3.6.1.2.1.1";

  static constexpr std::string_view kSysDescr = "Kestrovan test agent";
  static constexpr std::string_view kSysContact = "ops@example.net";
  static constexpr std::string_view kSysName = "kestrovan-test-agent";
  static constexpr std::string_view kSysLocation = "Rack 7";
  static constexpr std::string_view kSysNameOID = ".1.3.6.1.2.1.1.5.0";

  // The extension "multi" prints kMultiLineText; its whole output is the variable kMultiLineOID
  // (a string over three lines), and the subtree kMultiLineLinesOID holds one line per variable.
  static constexpr std::string_view kMultiLineText = "say \"hi\" \\ back\nx = \"y\"\nthird: line";
  static constexpr std::string_view kMultiLineOID =
      ".1.3.6.1.4.1.8072.1.3.2.3.1.2.5.109.117.108.116.105";
  static constexpr std::string_view kMultiLineLinesOID = ".1.3.6.1.4.1.8072.1.3.2.4";

  // Users: kv-noauth (noAuthNoPriv); kv-md5, kv-sha, kv-sha224, kv-sha256, kv-sha384, kv-sha512
  // (authNoPriv); kv-des, kv-aes, kv-aes192, kv-aes256 (authPriv, SHA; kv-aes256 with SHA-256
  // and an authentication pass phrase holding a backslash, "#", "$" and a non-ASCII letter).
  static const std::vector<SnmpUser>& Users();
  // The user of that name; aborts the program for an unknown name.
  static const SnmpUser& User(std::string_view name);

  // Starts an agent and waits (at most about 10 seconds) until it answers.
  static Expected<std::unique_ptr<PrivateSnmpd>> Start();
  ~PrivateSnmpd();
  PrivateSnmpd(const PrivateSnmpd&) = delete;
  PrivateSnmpd& operator=(const PrivateSnmpd&) = delete;

  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // The agent's temporary directory (configuration and persistent state).
  const std::string& dir() const { return dir_; }
  // What the agent has logged once it has ended; empty while it runs.
  std::string log() const;

 private:
  PrivateSnmpd() = default;
  Status Launch();
  Status WaitUntilAnswering();

  std::string dir_;
  int port_ = 0;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::thread runner_;
  mutable std::mutex mu_;
  std::condition_variable exited_cv_;
  bool exited_ = false;  // guarded by mu_
  std::string log_;      // guarded by mu_
};

}  // namespace kestrovan
