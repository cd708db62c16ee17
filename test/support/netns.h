// A network namespace of a test's own, for tests of the way to the hub that need addresses,
// firewall rules and daemons (proxies) nobody else sees: made with `ip netns add`, its loopback up,
// removed (with its nftables rules) when the object goes. Programs run inside it through `ip netns
// exec`, optionally with a hosts file of their own bound over /etc/hosts in a mount namespace of
// their own; sockets the test itself makes inside (a hub) come from Inside.
//
// Needs root, ip and nft; Create says why it cannot when they are missing. No gtest here: the
// benchmarks use it too.
//
// Thread safety: one thread at a time, except that Daemon runs on threads of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kestrovan {

class NetNamespace {
 public:
  // A fresh namespace with its loopback up, or an error saying what is missing (root, ip, nft).
  static Expected<std::unique_ptr<NetNamespace>> Create();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs argv inside the namespace (at most 30 s); its output, or an error with it.
  Expected<std::string> Run(const std::vector<std::string>& argv);
  // Adds an address to the namespace's loopback ("10.33.0.1/32", "fd33::1/128").
  Status AddAddress(const std::string& cidr);
  // Drops every TCP packet sent to address:port (counted): a connection to it hangs.
  Status DropTcp(const std::string& address, uint16_t port);
  // Packets dropped so far by the rule of DropTcp for address:port; -1 without that rule.
  long DroppedPackets(const std::string& address, uint16_t port);
  // The addresses a program inside sees for name (getaddrinfo, in its order) with hosts as its
  // /etc/hosts (empty: the system's).
  Expected<std::vector<std::string>> Resolve(const std::string& name, const std::string& hosts);
  // Names of the processes that hold a TCP connection to port inside the namespace (`ss -tnp`).
  std::vector<std::string> ConnectedProcesses(uint16_t port);
  // Waits until something inside listens on TCP port.
  bool WaitListening(uint16_t port, Clock::duration timeout);

  // Runs fn with the calling thread inside the namespace: the sockets fn makes (a hub's
  // listener) belong to it, and so do the threads it starts.
  Status Inside(const std::function<void()>& fn);

  // The command line that runs binary with args inside the namespace and, when hosts is not
  // empty, with that file over /etc/hosts (a mount namespace of its own).
  std::vector<std::string> Command(const std::string& binary, const std::vector<std::string>& args,
                                   const std::string& hosts = "") const;

 private:
  NetNamespace() = default;
  bool nft_ready_ = false;
  std::string name_;
};

// A daemon run inside a namespace in the foreground, in a process group of its own, until the
// object goes (its whole group is then killed). Its output is kept for failure messages.
class Daemon {
 public:
  // Starts argv (argv[0] a path; with hosts over /etc/hosts when not empty) and waits until it
  // listens on port (at most 15 s).
  static Expected<std::unique_ptr<Daemon>> Start(NetNamespace& ns, std::vector<std::string> argv,
                                                 uint16_t port, const std::string& hosts = "");
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Stops it now (idempotent); afterwards output() holds everything it wrote.
  void Stop();
  std::string output();

 private:
  Daemon() = default;
  Context ctx_;
  Context::CancelFunc cancel_;
  std::thread runner_;
  std::mutex mu_;
  bool ended_ = false;
  std::string output_;
};

}  // namespace kestrovan
