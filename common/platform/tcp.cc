// The only file that includes the kernel's own TCP header (its tcp_info is newer than the C
// library's); it must not meet <netinet/tcp.h>.
#include "common/platform/tcp.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kestrovan {

Status TuneTcpSocket(int fd, const TcpTuning& t) {
  Status first;
  auto set = [&](int level, int name, int value, const char* what) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0 && first.ok()) {
      first = Error::Sys("setsockopt", what, errno);
    }
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(t.keepalive_idle.count()), "TCP_KEEPIDLE");
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(t.probe_every.count()), "TCP_KEEPINTVL");
  // With a user timeout the kernel ends a connection whose probes go unanswered that long after
  // the last word from the peer; the count is only a fallback.
  const auto probes =
      (t.user_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(t.keepalive_idle)) /
      std::chrono::duration_cast<std::chrono::milliseconds>(t.probe_every);
  set(IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(probes > 1 ? probes : 1), "TCP_KEEPCNT");
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(t.user_timeout.count()), "TCP_USER_TIMEOUT");
  set(IPPROTO_TCP, TCP_NOTSENT_LOWAT, t.unsent_low_water, "TCP_NOTSENT_LOWAT");
  return first;
}

PeerCheck CheckPeer(int fd) {
  PeerCheck c;
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return c;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    c.state = PeerState::kFailed;
    c.error = err != 0 ? err : ECONNRESET;
    // A reset after the peer's FIN shows as a hang-up without a pending error.
    if (err == 0 && (p.revents & POLLRDHUP) && !(p.revents & POLLERR)) {
      c.state = PeerState::kShutDown;
      c.error = 0;
    }
    return c;
  }
  if (p.revents & POLLRDHUP) c.state = PeerState::kShutDown;
  return c;
}

std::optional<uint64_t> BytesAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Older kernels fill a shorter record: the field is then missing.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

}  // namespace kestrovan
