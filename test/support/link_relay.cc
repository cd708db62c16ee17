/*
 * Accepts connections on a loopback port, opens one to the hub for each, and moves the bytes with
 * two threads per pair. The way up to the hub can be paced and filtered; the way down is a plain
 * copy. When either pump ends it shuts down both sockets, which wakes the other one. Descriptors
 * of running pairs are closed only in Stop, after the pumps are joined, so that no pump can use a
 * number the kernel has given to another socket.
 */
#include "test/support/link_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrovan {

namespace {

using namespace std::chrono_literals;

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error return; without it SIGPIPE could end the whole test process.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Splits the satellite's byte stream into WebSocket frames as it passes (after the upgrade
// request; client frames are always masked), so that ping frames (opcode 9) can be left out.
class FrameFilter {
 public:
  // Appends to out what of data passes; returns the ping frames dropped in it.
  size_t Pass(const char* data, size_t n, std::string* out) {
    size_t dropped = 0;
    // The place in the stream (request, header or body) is kept in members, so a frame cut by the
    // end of one read goes on correctly in the next call.
    for (size_t i = 0; i < n;) {
      // The upgrade request comes first, as it is.
      if (!upgraded_) {
        out->push_back(data[i]);
        // Works as a shift register: once CR LF CR LF has gone through, it holds 0D0A0D0A. Going
        // byte by byte finds the end of the request even when two reads split it.
        head_end_ = (head_end_ << 8) | static_cast<unsigned char>(data[i++]);
        upgraded_ = (head_end_ & 0xFFFFFFFFu) == 0x0D0A0D0Au;
        continue;
      }
      if (body_left_ > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(body_left_, n - i));
        if (!dropping_) out->append(data + i, take);
        body_left_ -= take;
        i += take;
        continue;
      }
      header_.push_back(data[i++]);
      if (header_.size() < 2) continue;
      const auto b1 = static_cast<unsigned char>(header_[1]);
      const size_t len7 = b1 & 0x7F;
      // Lengths up to 125 sit in the second byte; 126 announces two more length bytes and 127
      // eight, and the mask bit adds a four-byte key. A masked frame of 200 bytes has len7 126, so
      // need is 2 + 2 + 4 = 8, and the length bytes 00 C8 give 200.
      const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const size_t need = 2 + ext + ((b1 & 0x80) ? 4 : 0);
      if (header_.size() < need) continue;
      uint64_t len = len7;
      if (ext > 0) {
        len = 0;
        for (size_t k = 0; k < ext; k++)
          len = (len << 8) | static_cast<unsigned char>(header_[2 + k]);
      }
      // The low four bits are the opcode, so a final ping frame, starting with 0x89, gives 9. The
      // header is held back until it is complete, because a ping must vanish whole or the hub
      // would lose the frame boundaries.
      dropping_ = (static_cast<unsigned char>(header_[0]) & 0x0F) == 0x9;
      if (dropping_) {
        dropped++;
      } else {
        out->append(header_);
      }
      header_.clear();
      // With an empty body this is 0, and the next byte starts a new header.
      body_left_ = len;
    }
    return dropped;
  }

 private:
  bool upgraded_ = false;
  uint32_t head_end_ = 0;  // the last four bytes of the upgrade request
  std::string header_;
  uint64_t body_left_ = 0;
  // Holds for the body of the current frame, and is set anew with each complete header.
  bool dropping_ = false;
};

}  // namespace

struct LinkRelay::Impl {
  uint16_t hub_port;
  Options opts;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> pings_dropped{0};
  std::atomic<uint64_t> bytes_up{0};
  std::thread acceptor;
  std::mutex mu;
  // Both sockets of each pair; Stop shuts them down to wake the pumps and closes them later.
  std::vector<int> fds;              // guarded by mu
  std::vector<std::thread> threads;  // guarded by mu

  void Accept() {
    for (;;) {
      pollfd p{listen_fd, POLLIN, 0};
      // The timeout lets the loop look at stopping about ten times a second when nobody connects.
      if (poll(&p, 1, 100) <= 0) {
        if (stopping) return;
        continue;
      }
      int a = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) {
        if (stopping) return;
        continue;
      }
      int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(hub_port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // When the hub cannot be reached, the satellite sees its connection close and the relay goes
      // on accepting.
      if (b < 0 || connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(a);
        if (b >= 0) close(b);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu);
      fds.push_back(a);
      fds.push_back(b);
      threads.emplace_back([this, a, b] { Up(a, b); });
      threads.emplace_back([this, a, b] { Down(b, a); });
    }
  }

  // Satellite to hub: paced, filtered.
  void Up(int from, int to) {
    FrameFilter filter;
    std::string buf(4096, '\0'), out;
    const auto start = std::chrono::steady_clock::now();
    uint64_t passed = 0;
    for (;;) {
      size_t want = buf.size();
      if (opts.up_bytes_per_second > 0) {
        // Wait until the pace allows a little more, then take at most a slice of a second's worth.
        for (;;) {
          // The allowance counts from the start of the connection. At 1000 bytes a second, 500 are
          // allowed after half a second; with 480 passed, want is at most 20. What goes unused in
          // a quiet spell stays available.
          const double secs =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          const auto allowed =
              static_cast<uint64_t>(secs * static_cast<double>(opts.up_bytes_per_second));
          if (allowed > passed) {
            want = std::min<size_t>(want, allowed - passed);
            break;
          }
          if (stopping) return End(from, to);
          std::this_thread::sleep_for(10ms);
        }
        // A twentieth of the rate, such as 50 bytes at 1000 a second; the minimum of 1 matters
        // below 20, where the division gives 0 and recv would return 0 as if the peer had closed.
        want = std::min<size_t>(want, std::max<size_t>(1, opts.up_bytes_per_second / 20));
      }
      ssize_t n = recv(from, buf.data(), want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return End(from, to);
      // Counted before the filter, so dropped pings use up the pace too, while bytes_up counts
      // only what was sent on.
      passed += static_cast<uint64_t>(n);
      out.clear();
      if (opts.drop_pings) {
        pings_dropped += filter.Pass(buf.data(), static_cast<size_t>(n), &out);
      } else {
        out.assign(buf.data(), static_cast<size_t>(n));
      }
      if (!WriteAll(to, out.data(), out.size())) return End(from, to);
      bytes_up += out.size();
    }
  }

  // Hub to satellite, as it comes.
  void Down(int from, int to) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      ssize_t n = recv(from, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !WriteAll(to, buf.data(), static_cast<size_t>(n))) return End(from, to);
    }
  }

  // An end on either side ends both.
  static void End(int a, int b) {
    // Shutdown wakes a recv blocked in the other pump and leaves the descriptor number taken until
    // Stop closes it.
    shutdown(a, SHUT_RDWR);
    shutdown(b, SHUT_RDWR);
  }
};

LinkRelay::LinkRelay(uint16_t hub_port, Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->hub_port = hub_port;
  impl_->opts = opts;
}

LinkRelay::~LinkRelay() { Stop(); }

Status LinkRelay::Start() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("socket", "relay", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, so that accepted sockets take it (and their window scale fits it). The
  // kernel doubles what it is given.
  if (impl_->opts.receive_buffer > 0) {
    int half = impl_->opts.receive_buffer / 2;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &half, sizeof half);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    close(fd);
    return Error::Sys("listen", "relay", err);
  }
  socklen_t len = sizeof a;
  // The bind left the port at 0, so the kernel chose one; this reads it back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
  return Status::Ok();
}

void LinkRelay::Stop() {
  // True before a successful Start and after a finished Stop, so the destructor can follow an
  // explicit Stop.
  if (impl_->listen_fd < 0) return;
  impl_->stopping = true;
  // Joined first: after this no new pair can be added behind the shutdown loop.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (int fd : impl_->fds) shutdown(fd, SHUT_RDWR);
    threads = std::move(impl_->threads);
  }
  for (auto& t : threads) t.join();
  for (int fd : impl_->fds) close(fd);
  impl_->fds.clear();
  close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

uint16_t LinkRelay::port() const { return impl_->port; }

std::string LinkRelay::URL() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws";
}

size_t LinkRelay::PingsDropped() const { return impl_->pings_dropped.load(); }

uint64_t LinkRelay::BytesUp() const { return impl_->bytes_up.load(); }

}  // namespace kestrovan
