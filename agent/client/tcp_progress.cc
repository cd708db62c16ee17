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

Expected<TcpProgress> ReadTcpProgress(int fd) {
  // The queue first: an acknowledgement that lands between the two reads can then only make
  // `written` larger than the truth, never smaller.
  int queued = 0;  // written but not yet acknowledged
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) return Error::Sys("ioctl", "SIOCOUTQ", errno);
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return Error::Sys("getsockopt", "TCP_INFO", errno);
  }
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
    return Error(ErrorKind::kIo, "the kernel does not report acknowledged bytes");
  }
  TcpProgress p;
  p.acked = info.tcpi_bytes_acked;
  p.written = p.acked + static_cast<uint64_t>(queued);
  return p;
}

}  // namespace kestrovan
