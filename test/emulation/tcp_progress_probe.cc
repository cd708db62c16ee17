// What the kernel's TCP progress queries return on this machine, natively or under qemu-user:
// getsockopt(TCP_INFO) and ioctl(SIOCOUTQ) on a loopback connection after a write the peer has
// not read. Prints one line per query and exits 1 when either one does not give its counter (the
// bytes the peer acknowledged, the bytes not yet sent). Delivery does not depend on them: it counts
// the hub's answers.
//   scripts/probe-tcp-progress.sh [arm64|armhf|amd64]   builds it with that compiler and runs it
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

int Fail(const char* what) {
  std::printf("setup: %s: %s\n", what, std::strerror(errno));
  return 2;
}

}  // namespace

int main() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
    return Fail("listener");
  }
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Fail("connect");
  }
  int server = accept(listener, nullptr, nullptr);
  if (server < 0) return Fail("accept");

  static char payload[4096];
  if (write(client, payload, sizeof(payload)) != static_cast<ssize_t>(sizeof(payload))) {
    return Fail("write");
  }
  usleep(100 * 1000);  // loopback acknowledges at once; the peer reads nothing

  bool ok = true;
  tcp_info info{};
  socklen_t len = sizeof(info);
  const size_t need = offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked);
  errno = 0;
  int rc = getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &len);
  if (rc != 0) {
    std::printf("getsockopt(TCP_INFO): failed, errno %d (%s)\n", errno, std::strerror(errno));
    ok = false;
  } else {
    std::printf(
        "getsockopt(TCP_INFO): returned 0, optlen %u of %zu asked (%zu needed for "
        "tcpi_bytes_acked), tcpi_state %u, tcpi_bytes_acked %llu\n",
        static_cast<unsigned>(len), sizeof(info), need, info.tcpi_state,
        static_cast<unsigned long long>(info.tcpi_bytes_acked));
    if (len < need) ok = false;
  }

  int queued = -1;
  errno = 0;
  rc = ioctl(client, SIOCOUTQ, &queued);
  if (rc != 0) {
    std::printf("ioctl(SIOCOUTQ): failed, errno %d (%s)\n", errno, std::strerror(errno));
    ok = false;
  } else {
    std::printf("ioctl(SIOCOUTQ): returned 0, %d bytes unacknowledged\n", queued);
  }
  // Fill the peer's window so that some bytes stay unacknowledged: the count must then be
  // non-zero, which shows the value (not only the call) comes through.
  int flags = fcntl(client, F_GETFL);
  fcntl(client, F_SETFL, flags | O_NONBLOCK);
  size_t total = sizeof(payload);
  for (ssize_t n; (n = write(client, payload, sizeof(payload))) > 0;)
    total += static_cast<size_t>(n);
  usleep(100 * 1000);
  queued = -1;
  if (ioctl(client, SIOCOUTQ, &queued) != 0 || queued <= 0) {
    std::printf("ioctl(SIOCOUTQ) with the peer's window full: rc errno %d, %d bytes\n", errno,
                queued);
    ok = false;
  } else {
    std::printf(
        "ioctl(SIOCOUTQ) with the peer's window full: %d of %zu written bytes "
        "unacknowledged\n",
        queued, total);
  }
  close(server);
  close(client);
  close(listener);
  return ok ? 0 : 1;
}
