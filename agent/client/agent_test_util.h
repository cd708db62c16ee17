// Helpers shared by the in-process agent tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "agent/client/agent.h"
#include "test/support/satellite_process.h"
#include "tools/hub/hub.h"

namespace kestrovan {

using namespace std::chrono_literals;

// Binds to port 0 so that the kernel picks a free port, reads the number back with getsockname,
// then closes the socket without ever listening, so a dial there is refused.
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

inline std::string Url(uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

// Encodes as a bare JSON string, so Text("fast") appears in the answer as "fast" with its quotes.
class Text : public json::Encodable {
 public:
  explicit Text(std::string s) : s_(std::move(s)) {}
  Status WriteJSON(json::Writer& w) const override {
    w.String(s_);
    return Status::Ok();
  }

 private:
  std::string s_;
};

// Runs an agent's Start on its own thread; stops and joins on destruction.
class RunningAgent {
 public:
  RunningAgent(const std::string& urls, const TempDir& dir, AgentOptions opts, JobTable jobs = {}) {
    opts.schedules_path = dir.File("schedules.json");
    // The empty private key leaves the timestamp, signature and public key headers out of the
    // handshake.
    agent_ = NewAgent(urls, "tok", "site", "", dir.File("cache.json"), std::move(jobs), opts);
    // Started last, since the thread uses agent_ at once.
    thread_ = std::thread([this] { agent_->Start(); });
  }
  ~RunningAgent() {
    // Stop must come before the join, as it is what makes Start return; the join must come before
    // agent_ is destroyed, as Start still uses it.
    agent_->Stop();
    thread_.join();
  }
  Agent& operator*() { return *agent_; }
  Agent* operator->() { return agent_.get(); }

 private:
  std::unique_ptr<Agent> agent_;
  std::thread thread_;
};

inline std::unique_ptr<Hub> StartHub(Clock::duration ping = 30s) {
  HubOptions o;
  o.ping_interval = ping;
  auto hub = std::make_unique<Hub>(o);
  // ASSERT_TRUE would not compile here, as it needs a function returning void.
  EXPECT_TRUE(hub->Start().ok());
  return hub;
}

inline bool WaitForConnection(Hub& hub, size_t n) {
  return hub.WaitFor(
      [&] {
        auto conns = hub.Connections();
        // Dropped connections count towards n, and only the latest must be open. After one drop, n
        // = 2 waits for the reconnect.
        return conns.size() >= n && conns.back().is_open;
      },
      10s);
}

}  // namespace kestrovan
