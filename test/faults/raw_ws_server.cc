/*
 * Serves WebSocket clients one at a time from a single thread: it answers an upgrade request that
 * carries a key, sends one prepared piece of bad wire data and hangs up. Start opens the listening
 * socket and an eventfd before it starts the thread, because Serve polls both. Stop writes to the
 * eventfd to end that poll, then joins the thread. The pieces are built once and do not change, so
 * the mutex guards just the round-robin counter and the names sent.
 */
#include "test/faults/raw_ws_server.h"

#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/base/text.h"
#include "common/crypto/keys.h"

namespace kestrovan::faults {
namespace {

struct Piece {
  const char* name;
  std::string bytes;
};

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A server frame header (never masked) for a payload of n bytes.
std::string FrameHeader(uint8_t first, uint64_t n) {
  std::string h(1, static_cast<char>(first));
  // Lengths below 126 fit the second byte; 126 and 127 announce a 16-bit or 64-bit length in
  // network byte order. For n = 300 the length bytes are 126, 1, 44.
  if (n < 126) {
    h += static_cast<char>(n);
  } else if (n < 65536) {
    h += static_cast<char>(126);
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xff);
  } else {
    h += static_cast<char>(127);
    for (int i = 7; i >= 0; i--) h += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return h;
}

std::vector<Piece> Pieces() {
  const std::string request =
      R"({"jsonrpc":"2.0","method":"ping","params":{"host":"127.0.0.1"},"id":1})";
  std::vector<Piece> p;
  p.push_back({"random bytes", RandomBytes(4096, 7)});
  p.push_back({"text frame cut short", FrameHeader(0x81, request.size()) + request.substr(0, 20)});
  p.push_back({"frame claiming 2^62 bytes", FrameHeader(0x82, uint64_t{1} << 62) + "abc"});
  p.push_back({"reserved opcode", FrameHeader(0x83, 4) + "abcd"});
  // The request has 70 bytes, so its length fits byte 1, whose top bit is the mask flag: 0x46
  // becomes 0xC6. A set flag means that a four-byte key follows the header.
  std::string masked = FrameHeader(0x81, request.size());
  masked[1] = static_cast<char>(masked[1] | 0x80);
  p.push_back({"masked server frame", masked + "\x01\x02\x03\x04" + request});
  std::string bad_utf8 = "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\xfe\xc0\"}";
  p.push_back({"text frame not UTF-8", FrameHeader(0x81, bad_utf8.size()) + bad_utf8});
  p.push_back({"fragment never finished", FrameHeader(0x01, 10) + request.substr(0, 10)});
  // The length is given because the literal alone would end at its first zero byte.
  p.push_back({"close frame with code 0", FrameHeader(0x88, 2) + std::string("\0\0", 2)});
  return p;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // The satellite may hang up on bad data; without MSG_NOSIGNAL, sending to the closed
    // connection would raise SIGPIPE, which by default ends the runner.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads the upgrade request (up to its blank line) within two seconds.
std::string ReadRequest(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 2000) <= 0) return "";
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    req.append(buf, static_cast<size_t>(n));
  }
  return req;
}

std::string HeaderValue(const std::string& req, const std::string& name) {
  std::string lower = ToLower(req);
  size_t at = lower.find("\r\n" + ToLower(name) + ":");
  if (at == std::string::npos) return "";
  // The 3 skips the line break before the name and the colon after it. The offset found in the
  // lower-cased copy is applied to the original, because AcceptKey needs the key with its case
  // intact.
  size_t start = at + 3 + name.size();
  size_t end = req.find("\r\n", start);
  return std::string(TrimSpace(req.substr(start, end - start)));
}

std::string AcceptKey(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64Encode(std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
}

}  // namespace

RawWsServer::~RawWsServer() { Stop(); }

Status RawWsServer::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Error::Sys("socket", "", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    return Error::Sys("bind", "", errno);
  }
  if (listen(listen_fd_, 16) != 0) return Error::Sys("listen", "", errno);
  socklen_t len = sizeof(a);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return Error::Sys("eventfd", "", errno);
  thread_ = std::thread([this] { Serve(); });
  return Status::Ok();
}

void RawWsServer::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof(one));
    (void)n;
    // Join before closing, since the thread uses both descriptors until Serve returns. A
    // connection being handled is finished first, so this can take a moment.
    thread_.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

std::string RawWsServer::URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

std::vector<std::string> RawWsServer::Sent() {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

void RawWsServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // The wake-up is checked first, so Stop wins over a waiting client. After EINTR both revents
    // are still zero and the loop polls again.
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    close(fd);
  }
}

void RawWsServer::Handle(int fd) {
  std::string req = ReadRequest(fd);
  std::string key = HeaderValue(req, "Sec-WebSocket-Key");
  if (key.empty()) return;
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  static const std::vector<Piece> pieces = Pieces();
  const Piece* piece;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With 8 pieces, the ninth connection finds next_ at 8 and gets piece 0 again. The counter
    // moves before the send, so a piece that fails to go out is skipped and does not show in Sent.
    piece = &pieces[next_++ % pieces.size()];
  }
  if (!SendAll(fd, answer) || !SendAll(fd, piece->bytes)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(piece->name);
  }
  // Give the satellite a moment to read what it got before the connection goes.
  pollfd pfd{fd, POLLIN, 0};
  // Ends early when the satellite sends something or hangs up.
  poll(&pfd, 1, 300);
  shutdown(fd, SHUT_RDWR);
}

}  // namespace kestrovan::faults
