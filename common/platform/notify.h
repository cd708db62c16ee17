// The service manager's notification protocol (sd_notify): one datagram of "KEY=VALUE" lines to
// the AF_UNIX socket named by NOTIFY_SOCKET ("@" at its start names the abstract namespace).
// Written here over a plain socket: the protocol is a documented datagram, and the project needs
// no library (and no libsystemd on machines without systemd) for it.
//
// Outside systemd (no NOTIFY_SOCKET) nothing is sent and nothing else changes.
//
// Thread safety: Notify may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"

namespace kestrovan {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, and removes them from the environment
  // so that the programs the agent starts cannot speak for it. Call once, before threads start.
  static ServiceNotifier FromEnvironment();

  bool enabled() const { return !socket_path_.empty(); }
  // The watchdog interval the manager asked for (WATCHDOG_USEC), when it asked this process.
  std::optional<Clock::duration> watchdog() const { return watchdog_; }
  // Sends state ("READY=1", "STATUS=...", "WATCHDOG=1"). Does nothing when not enabled.
  Status Notify(std::string_view state) const;

 private:
  std::string socket_path_;
  std::optional<Clock::duration> watchdog_;
};

}  // namespace kestrovan
