/*
 * Tunnels TCP connections through a loopback listener. One thread accepts clients and gives each
 * its own worker, which reads the request head, records its first line, connects to the requested
 * port and copies bytes both ways until either side ends or stop_ is set. Tests may read the
 * recorded lines while workers add more, so mu_ guards them.
 */
#include "test/support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kestrovan {
namespace {

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would kill the test process.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port, which getsockname reads back.
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listen_fd_, 16);
  socklen_t len = sizeof(a);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  // Wakes the blocked accept4; stop_ is already set, so the loop returns instead of retrying. Once
  // the acceptor is joined, workers_ can no longer grow and is walked without the lock.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  for (auto& w : workers_) w.join();
}

std::vector<std::string> ConnectProxy::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ConnectProxy::AcceptLoop() {
  while (!stop_) {
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, c] { Serve(c); });
  }
}

void ConnectProxy::Serve(int client) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(client, buf, sizeof(buf), 0);
    if (n <= 0) {
      close(client);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  std::string first = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(first);
  }
  // For "CONNECT hub.test:8080 HTTP/1.1" the spaces at 7 and 21 enclose "hub.test:8080", and only
  // the 8080 after the last colon is used.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  std::string authority = first.substr(sp1 + 1, sp2 - sp1 - 1);
  uint16_t port = static_cast<uint16_t>(atoi(authority.substr(authority.rfind(':') + 1).c_str()));
  int upstream = first.rfind("CONNECT ", 0) == 0 ? ConnectLoopback(port) : -1;
  if (upstream < 0) {
    WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    close(client);
    return;
  }
  WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Bytes that arrived together with the head already belong to the tunnel and would otherwise be
  // lost.
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  if (!rest.empty()) WriteAll(upstream, rest);
  pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stop_) {
    // The 200 ms timeout lets an idle tunnel notice stop_.
    if (poll(p, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2; i++) {
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          done = true;
          break;
        }
        WriteAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
      }
    }
    if (done) break;
  }
  close(upstream);
  close(client);
}

}  // namespace kestrovan
