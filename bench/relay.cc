/*
 * Forwards TCP connections to a loopback port and holds the bytes back for a fixed delay in both
 * directions. The acceptor thread hands each connection to Serve, which dials the target and
 * starts four threads, a reader and a writer per direction. Reader and writer share a queue of
 * timed pieces, and the byte count in_flight slows the reader when the writer falls behind. Stop
 * ends the acceptor first and the links after it.
 */
#include "bench/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrovan::bench {

using namespace std::chrono_literals;

namespace {

// One direction of a relayed connection: a reader that takes bytes in as they come, while fewer
// than the bound are on their way, and a writer that passes each piece on once it is due.
struct Direction {
  int from = -1, to = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> pieces;  // guarded by mu
  // Counts bytes from their read until their send is complete. The bound is tested before a read
  // of up to 65536 bytes, so a limit of 100000 can be passed: 99999 + 65536 = 165535.
  size_t in_flight = 0;                                          // guarded by mu
  bool ended = false;  // the reader saw the end of its side; guarded by mu
};

}  // namespace

struct DelayRelay::Impl {
  uint16_t target_port;
  Clock::duration delay;
  size_t max_in_flight;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  struct Link {
    int a = -1, b = -1;  // the accepted side and the side towards the target
    Direction up, down;
    std::vector<std::thread> threads;
    // Shuts down without closing: blocked reads and sends return, while the descriptor numbers
    // stay reserved until Stop has joined the threads that use them.
    void Break() {
      shutdown(a, SHUT_RDWR);
      shutdown(b, SHUT_RDWR);
    }
  };
  std::mutex mu;
  std::vector<std::unique_ptr<Link>> links;  // guarded by mu

  // Waits for room before reading, so unread bytes pile up in the socket and TCP slows the sender.
  // The lock is not held during the read, which may block for long.
  void Read(Link& link, Direction& d) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(d.mu);
        d.cv.wait(lock, [&] { return d.in_flight < max_in_flight || stopping; });
        if (stopping) return;
      }
      ssize_t n = read(d.from, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(d.mu);
      if (n <= 0) {
        if (n < 0) link.Break();  // an error on one side ends both
        d.ended = true;
        d.cv.notify_all();
        return;
      }
      d.pieces.emplace_back(Clock::now() + delay, buf.substr(0, static_cast<size_t>(n)));
      d.in_flight += static_cast<size_t>(n);
      d.cv.notify_all();
    }
  }

  // Every piece gets the same delay, so the front of the queue is the next one due. An end of
  // stream is passed on only when the queue is empty, and only for this direction; the other can
  // go on.
  void Write(Link& link, Direction& d) {
    std::unique_lock<std::mutex> lock(d.mu);
    for (;;) {
      d.cv.wait(lock, [&] { return !d.pieces.empty() || d.ended || stopping; });
      if (stopping) return;
      if (d.pieces.empty()) {
        shutdown(d.to, SHUT_WR);  // the end of stream, after everything before it
        return;
      }
      const Clock::time_point due = d.pieces.front().first;
      // Returns true only when stopping; new pieces also wake the wait, but it resumes until the
      // front one is due.
      if (d.cv.wait_until(lock, due, [&] { return stopping.load(); })) return;
      std::string piece = std::move(d.pieces.front().second);
      d.pieces.pop_front();
      lock.unlock();
      size_t done = 0;
      while (done < piece.size()) {
        ssize_t n = send(d.to, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          link.Break();
          return;
        }
        done += static_cast<size_t>(n);
      }
      lock.lock();
      d.in_flight -= piece.size();
      d.cv.notify_all();
    }
  }

  // Runs on the acceptor thread. If the target refuses, the accepted side is closed too, so the
  // client sees the failure. TCP_NODELAY keeps small pieces from waiting beyond the set delay.
  void Serve(int accepted) {
    int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (out < 0 || connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (out >= 0) close(out);
      close(accepted);
      return;
    }
    int one = 1;
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto link = std::make_unique<Link>();
    link->a = accepted;
    link->b = out;
    link->up.from = link->down.to = accepted;
    link->up.to = link->down.from = out;
    // The threads keep this pointer; it stays valid when the unique_ptr moves into links, as the
    // Link itself does not move.
    Link* l = link.get();
    for (Direction* d : {&l->up, &l->down}) {
      l->threads.emplace_back([this, l, d] { Read(*l, *d); });
      l->threads.emplace_back([this, l, d] { Write(*l, *d); });
    }
    std::lock_guard<std::mutex> lock(mu);
    links.push_back(std::move(link));
  }

  void AcceptLoop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      // The 100 ms limit lets the loop notice stopping when no connection arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Serve(fd);
    }
  }
};

DelayRelay::DelayRelay(uint16_t target_port, Clock::duration delay, size_t max_in_flight)
    : impl_(std::make_unique<Impl>()) {
  impl_->target_port = target_port;
  impl_->delay = delay;
  impl_->max_in_flight = max_in_flight;
}

DelayRelay::~DelayRelay() { Stop(); }

Status DelayRelay::Start() {
  Impl& im = *impl_;
  im.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (im.listen_fd < 0) return Error::Sys("socket", "relay", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is 0, so the kernel picks one and getsockname fills it in for port().
  if (bind(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(im.listen_fd, 16) != 0 ||
      getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close(im.listen_fd);
    im.listen_fd = -1;
    return Error::Sys("listen", "relay", err);
  }
  im.port = ntohs(addr.sin_port);
  im.acceptor = std::thread([&im] { im.AcceptLoop(); });
  return Status::Ok();
}

// Does nothing before a successful Start or on a second call, so the destructor can call it
// freely. Joining the acceptor first means no link is added while the list is taken down.
void DelayRelay::Stop() {
  Impl& im = *impl_;
  if (!im.acceptor.joinable()) return;
  im.stopping = true;
  im.acceptor.join();
  close(im.listen_fd);
  im.listen_fd = -1;
  std::lock_guard<std::mutex> lock(im.mu);
  for (auto& link : im.links) {
    link->Break();
    for (Direction* d : {&link->up, &link->down}) {
      // Taking the mutex before notifying closes a gap: a thread that had just found stopping
      // false could otherwise miss the wake-up and block the join below.
      std::lock_guard<std::mutex> dl(d->mu);
      d->cv.notify_all();
    }
    for (auto& t : link->threads) t.join();
    close(link->a);
    close(link->b);
  }
  im.links.clear();
}

uint16_t DelayRelay::port() const { return impl_->port; }

}  // namespace kestrovan::bench
