/*
 * Takes the service manager's settings out of the environment once, then sends each state as one
 * datagram. Without a usable socket path the notifier stays disabled and Notify succeeds without
 * sending. Each Notify opens and closes its own socket and only reads the members, so concurrent
 * calls share no descriptor.
 */
#include "common/platform/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestrovan {

ServiceNotifier ServiceNotifier::FromEnvironment() {
  ServiceNotifier n;
  const char* socket_path = getenv("NOTIFY_SOCKET");
  const char* usec = getenv("WATCHDOG_USEC");
  const char* pid = getenv("WATCHDOG_PID");
  if (socket_path && (socket_path[0] == '/' || socket_path[0] == '@')) {
    n.socket_path_ = socket_path;
  }
  bool for_us = !pid || atoll(pid) == static_cast<long long>(getpid());
  if (usec && for_us && atoll(usec) > 0) {
    n.watchdog_ = std::chrono::microseconds(atoll(usec));
  }
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  return n;
}

Status ServiceNotifier::Notify(std::string_view state) const {
  if (!enabled()) return Status::Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof(addr.sun_path)) {
    return Error(ErrorKind::kInvalid, "notify socket path too long");
  }
  std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length stops at the last path byte: in an abstract name trailing zeros would count as part
  // of it, so "@ab" is sent as three bytes, NUL included.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("socket", "notify", errno);
  ssize_t sent =
      sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  int err = errno;
  close(fd);
  if (sent < 0) return Error::Sys("send", socket_path_, err);
  return Status::Ok();
}

}  // namespace kestrovan
