// Helpers for tests that run the bundled hub on loopback and satellites against it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test/support/satellite_process.h"
#include "tools/hub/hub.h"

namespace kestrovan {

// A loopback port with nothing listening on it.
inline uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The hub URL of a loopback port.
inline std::string Url(uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

// A started hub; a failed start fails the current test.
inline std::unique_ptr<Hub> StartHub(HubOptions opts = {}) {
  auto hub = std::make_unique<Hub>(std::move(opts));
  Status st = hub->Start();
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  return hub;
}

// Waits until the hub has accepted its n-th connection and that connection is open.
inline bool WaitForConnection(Hub& hub, size_t n,
                              Clock::duration timeout = std::chrono::seconds(20)) {
  return hub.WaitFor(
      [&] {
        auto conns = hub.Connections();
        return conns.size() >= n && conns.back().is_open;
      },
      timeout);
}

// The satellite under test, started in dir; a failed start fails the current test.
inline std::unique_ptr<SatelliteProcess> RunSatellite(const std::vector<std::string>& args,
                                                      const TempDir& dir,
                                                      const std::vector<std::string>& env = {}) {
  auto p = SatelliteProcess::Start(args, dir.path(), env);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(p).value() : nullptr;
}

}  // namespace kestrovan
