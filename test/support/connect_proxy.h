// A small HTTP CONNECT proxy on loopback for tests: every tunnel goes to 127.0.0.1 on the
// requested port, whatever host name the client asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrovan {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  uint16_t port() const { return port_; }
  // The CONNECT request lines received so far ("CONNECT hub.test:8080 HTTP/1.1").
  std::vector<std::string> Requests();

 private:
  void AcceptLoop();
  void Serve(int client);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace kestrovan
