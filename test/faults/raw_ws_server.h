// A WebSocket server that speaks the protocol badly on purpose: it completes the upgrade like a
// hub, then sends one broken piece of wire data (random bytes, a frame cut short, a frame that
// claims an enormous length, a reserved opcode, a masked frame, a text frame that is not UTF-8,
// a fragment that never ends) and closes the connection. Each accepted connection gets the next
// piece of the list, round robin.
//
// Thread safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.h"

namespace kestrovan::faults {

class RawWsServer {
 public:
  RawWsServer() = default;
  ~RawWsServer();
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  // Listens on 127.0.0.1 on a free port and starts serving.
  Status Start();
  void Stop();

  std::string URL() const;
  // Connections upgraded and then sent a broken piece, and the names of the pieces sent.
  std::vector<std::string> Sent();

 private:
  void Serve();
  void Handle(int fd);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  size_t next_ = 0;
};

}  // namespace kestrovan::faults
