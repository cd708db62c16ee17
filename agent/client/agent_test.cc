// The agent in-process against the bundled hub, with shortened timings.
#include "agent/client/agent.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/client/agent_test_util.h"
#include "common/platform/files.h"
#include "test/support/log_capture.h"
#include "test/support/satellite_process.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// Both ports refuse, so each dial fails and moves the target on by one, while the pause doubles
// from 20ms. The sixth pause shows that the cap holds: 160ms would become 320ms, which is cut to
// 300ms, and it stays there.
TEST(Agent, PausesDoubleUpToTheLongestAndAlternateURLs) {
  LogCapture log;
  TempDir dir;
  AgentOptions opts;
  opts.first_pause = 20ms;
  opts.longest_pause = 300ms;
  uint16_t a = ClosedPort(), b = ClosedPort();
  {
    RunningAgent agent(Url(a) + "," + Url(b), dir, opts);
    ASSERT_TRUE(log.WaitFor("Reconnecting in 300ms", 10s));
    size_t first = *log.WaitFor("Reconnecting in 300ms", 1s);
    // The search resumes after the line already found, so it needs a second capped pause. By then
    // the log holds at least six pauses.
    ASSERT_TRUE(log.WaitFor("Reconnecting in 300ms", 10s, first + 1));
  }
  std::vector<std::string> pauses, targets;
  for (const auto& l : log.Lines()) {
    size_t p = l.find("Reconnecting in ");
    // The prefix is 16 characters and the trailing dots are 3, hence 19: "Reconnecting in 40ms..."
    // yields "40ms". The URL below is cut the same way, with 21 + 3 = 24.
    if (p != std::string::npos) pauses.push_back(l.substr(p + 16, l.size() - p - 19));
    p = l.find("Connecting to Hub at ");
    if (p != std::string::npos) targets.push_back(l.substr(p + 21, l.size() - p - 24));
  }
  ASSERT_GE(pauses.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 6),
            (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms", "300ms", "300ms"}));
  for (size_t i = 0; i < targets.size(); i++) EXPECT_EQ(targets[i], Url(i % 2 ? b : a));
  // The agent is stopped during a pause, after which Start returns directly. This line is logged
  // only at the top of its loop.
  EXPECT_EQ(log.Count("Agent stopping..."), 0u);
  EXPECT_EQ(log.Count("Agent stopped gracefully."), 1u);
}

TEST(Agent, NewFailoverListTakesEffectAfterTheConnectionEnds) {
  LogCapture log;
  TempDir dir;
  AgentOptions opts;
  opts.first_pause = 20ms;
  auto first = StartHub();
  auto second = StartHub();
  RunningAgent agent(first->URL(), dir, opts);
  ASSERT_TRUE(WaitForConnection(*first, 1));
  auto answer = first->Call("update_failover_urls",
                            "[\"" + Url(ClosedPort()) + "\",\"" + second->URL() + "\"]", 10s);
  ASSERT_TRUE(answer.ok());
  EXPECT_NE(answer->find("\"result\":\"success\""), std::string::npos);
  EXPECT_EQ(first->OpenConnections(), 1u) << "the connection in use stays up";
  ASSERT_TRUE(first->DropLatest().ok());
  // The index was reset to 0, so the next attempt goes to the second URL of the new list.
  EXPECT_TRUE(WaitForConnection(*second, 1));
  // Start logs the next target before it pauses, so the line is there once the second hub sees the
  // connection.
  EXPECT_EQ(log.Count("Switched target Hub to " + second->URL()), 1u);
}

TEST(Agent, ReadDeadlineMovesOnlyWithPings) {
  LogCapture log;
  TempDir dir;
  AgentOptions opts;
  // Twenty pings to a deadline, so that a busy machine (or an emulated one) still answers in time.
  opts.read_deadline = 2s;
  opts.first_pause = 20ms;
  HubOptions fast_pings;
  fast_pings.ping_interval = 100ms;
  auto hub = StartHub(fast_pings);
  RunningAgent agent(hub->URL(), dir, opts);
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  // Data messages do not move the deadline; pings do.
  for (int i = 0; i < 30; i++) {
    // Thirty rounds of 100ms take about 3s, longer than the 2s deadline, so the connection
    // outlives it only if the deadline has moved.
    ASSERT_TRUE(hub->Send(R"({"jsonrpc":"2.0","method":"nosuch","id":1})").ok());
    std::this_thread::sleep_for(100ms);
  }
  // Closed connections stay in this list, so a reconnect would make it two.
  EXPECT_EQ(hub->Connections().size(), 1u);
  EXPECT_EQ(log.Count("Read error"), 0u);
  // Without pings nothing extends the deadline, and the pending read times out about 2s after the
  // last one.
  hub->SetPingInterval(0s);
  auto timeout = log.WaitFor("Read error: read tcp 127.0.0.1:", 10s);
  ASSERT_TRUE(timeout);
  // The local port in the middle of the line varies, so its start and its end are checked
  // separately.
  EXPECT_NE(log.Lines()[*timeout].find(": i/o timeout"), std::string::npos);
}

TEST(Agent, JobsRunConcurrentlyAndTheConnectionDrainsBeforeReconnecting) {
  LogCapture log;
  TempDir dir;
  AgentOptions opts;
  opts.first_pause = 20ms;
  // Declared before the agent and so destroyed after it, because the slow job reads it by
  // reference from another thread.
  std::atomic<bool> release{false};
  JobTable jobs;
  // The job ignores its Context, so the cancellation that follows a lost connection does not end
  // it; only the flag does.
  jobs.builtins["slow"] = [&](const Context&, std::string_view) -> Expected<JobResult> {
    while (!release) std::this_thread::sleep_for(5ms);
    return JobResult(std::make_shared<Text>("slow"));
  };
  jobs.builtins["fast"] = [](const Context&, std::string_view) -> Expected<JobResult> {
    return JobResult(std::make_shared<Text>("fast"));
  };
  auto hub = StartHub();
  RunningAgent agent(hub->URL(), dir, opts, jobs);
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  ASSERT_TRUE(hub->Send(R"({"jsonrpc":"2.0","method":"slow","id":"s"})").ok());
  ASSERT_TRUE(hub->Send(R"({"jsonrpc":"2.0","method":"fast","id":"f"})").ok());
  auto fast = hub->WaitForMessage(
      [](const HubMessage& m) { return m.payload.find("\"fast\"") != std::string::npos; }, 10s);
  ASSERT_TRUE(fast);
  EXPECT_EQ(hub->Messages().size(), 1u) << "the fast answer came first";

  // The hub goes away while the slow job runs: the reader waits for it before reconnecting,
  // and its answer fails to be sent.
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(log.WaitFor("Read error: websocket: close 1006 (abnormal closure)", 10s));
  std::this_thread::sleep_for(200ms);
  // The 200ms slept is ten times the first pause, enough for a redial to show if the loop had not
  // waited for the job.
  EXPECT_EQ(log.Count("Connecting to Hub at"), 1u) << "no reconnect before the job ended";
  release = true;
  EXPECT_TRUE(log.WaitFor("Failed to send response back to Hub: ", 10s));
  // The dropped connection still counts, so the new one is the second.
  EXPECT_TRUE(WaitForConnection(*hub, 2));
}

TEST(Agent, StopIsIdempotent) {
  LogCapture log;
  TempDir dir;
  auto hub = StartHub();
  {
    RunningAgent agent(hub->URL(), dir, AgentOptions{});
    // This is logged before the session is stored. A Stop that comes in between finds no session
    // to close, and connectAndRun then closes it itself on seeing isClosed.
    ASSERT_TRUE(log.WaitFor("Connected successfully to Hub. Session established.", 10s));
    agent->Stop();
    agent->Stop();
  }
  // Checked after the block so that the Stop calls of the destructors count too; all but the first
  // return early on isClosed.
  EXPECT_EQ(log.Count("Agent stopped gracefully."), 1u);
  EXPECT_EQ(log.Count("Read error: read tcp"), 1u);
}

}  // namespace
}  // namespace kestrovan
