// Kept apart from the code that includes the C library's <netinet/tcp.h>: the kernel's
// <linux/tcp.h> has the counters, and the two headers cannot be mixed.
#include "agent/client/tcp_progress.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace kestrovan {

Expected<uint64_t> BytesAcked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return Error::Sys("getsockopt", "TCP_INFO", errno);
  }
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
    return Error(ErrorKind::kIo, "the kernel does not report acknowledged bytes");
  }
  return info.tcpi_bytes_acked;
}

Expected<TcpProgress> ReadTcpProgress(int fd) {
  // `written` is exact only when no acknowledgement lands between the two reads: read the count
  // of acknowledged bytes on both sides of the queue's, and again if it moved. Should it keep
  // moving, the later count is taken, which can only make `written` larger than the truth.
  TcpProgress p;
  for (int attempt = 0;; attempt++) {
    Expected<uint64_t> before = BytesAcked(fd);
    if (!before.ok()) return before.error();
    int queued = 0;  // written but not yet acknowledged
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return Error::Sys("ioctl", "SIOCOUTQ", errno);
    Expected<uint64_t> after = BytesAcked(fd);
    if (!after.ok()) return after.error();
    p.acked = *after;
    p.written = *after + static_cast<uint64_t>(queued);
    if (*before == *after || attempt == 8) return p;
  }
}

}  // namespace kestrovan
