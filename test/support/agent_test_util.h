// Helpers shared by the in-process agent tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "agent/client/core/agent.h"
#include "test/support/hub_rig.h"
#include "tools/hub/hub.h"

namespace kestrovan {

using namespace std::chrono_literals;

// Encodes a fixed string as one JSON string value, and its WriteJSON reports Ok whatever the text.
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
  // Takes opts by value, so pointing both state paths into dir overrides whatever the caller set
  // there without changing the caller's copy.
  RunningAgent(const std::string& urls, const TempDir& dir, AgentOptions opts, JobTable jobs = {}) {
    opts.schedules_path = dir.File("schedules.json");
    opts.status_path = dir.File("status.json");
    agent_ = NewAgent(urls, "tok", "site", "", dir.File("cache.json"), std::move(jobs), opts);
    // Must come after agent_ is set, because the new thread reads it through this.
    thread_ = std::thread([this] { agent_->Start(); });
  }
  ~RunningAgent() {
    // Stop has to precede join, since the thread ends only when Start returns.
    agent_->Stop();
    thread_.join();
  }
  Agent& operator*() { return *agent_; }
  Agent* operator->() { return agent_.get(); }

 private:
  std::unique_ptr<Agent> agent_;
  std::thread thread_;
};

}  // namespace kestrovan
