// The agent in-process against the bundled hub, with shortened timings.
#include "agent/client/core/agent.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/metrics/schedule.h"
#include "common/platform/files.h"
#include "test/support/agent_test_util.h"
#include "test/support/log_capture.h"
#include "test/support/satellite_process.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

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
    ASSERT_TRUE(log.WaitFor("Reconnecting in 300ms", 10s, first + 1));
  }
  std::vector<std::string> pauses, targets;
  for (const auto& l : log.Lines()) {
    size_t p = l.find("Reconnecting in ");
    if (p != std::string::npos) pauses.push_back(l.substr(p + 16, l.size() - p - 19));
    p = l.find("Connecting to Hub at ");
    if (p != std::string::npos) targets.push_back(l.substr(p + 21, l.size() - p - 24));
  }
  ASSERT_GE(pauses.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 6),
            (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms", "300ms", "300ms"}));
  for (size_t i = 0; i < targets.size(); i++) EXPECT_EQ(targets[i], Url(i % 2 ? b : a));
  EXPECT_EQ(log.Count("Agent stopping..."), 0u);
  EXPECT_EQ(log.Count("Agent stopped gracefully."), 1u);
}

// With a jitter, each pause of the sequence is drawn from half of it either way; the line shows
// the pause taken, in whole milliseconds.
TEST(Agent, JitteredPausesStayInTheirRanges) {
  LogCapture log;
  TempDir dir;
  AgentOptions opts;
  opts.first_pause = 20ms;
  opts.longest_pause = 300ms;
  opts.reconnect_jitter = 0.5;
  const std::vector<int> steps = {20,  40,  80,  160, 300, 300, 300,
                                  300, 300, 300, 300, 300, 300, 300};
  {
    RunningAgent agent(Url(ClosedPort()), dir, opts);
    size_t from = 0;
    for (size_t i = 0; i < steps.size(); i++) {
      auto at = log.WaitFor("Reconnecting in ", 20s, from);
      ASSERT_TRUE(at);
      from = *at + 1;
    }
  }
  std::vector<int> pauses;
  for (const auto& l : log.Lines()) {
    size_t p = l.find("Reconnecting in ");
    if (p == std::string::npos) continue;
    std::string text = l.substr(p + 16, l.size() - p - 19);
    ASSERT_EQ(text.substr(text.size() - 2), "ms") << l;
    ASSERT_EQ(text.find('.'), std::string::npos) << "whole milliseconds: " << l;
    pauses.push_back(std::stoi(text));
  }
  ASSERT_GE(pauses.size(), steps.size());
  int off_the_step = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_GE(pauses[i], steps[i] / 2);
    EXPECT_LE(pauses[i], steps[i] * 3 / 2);
    off_the_step += pauses[i] != steps[i];
  }
  EXPECT_GE(off_the_step, 2);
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
    ASSERT_TRUE(hub->Send(R"({"jsonrpc":"2.0","method":"nosuch","id":1})").ok());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(hub->Connections().size(), 1u);
  EXPECT_EQ(log.Count("Read error"), 0u);
  hub->SetPingInterval(0s);
  auto timeout = log.WaitFor("Read error: read tcp 127.0.0.1:", 10s);
  ASSERT_TRUE(timeout);
  EXPECT_NE(log.Lines()[*timeout].find(": i/o timeout"), std::string::npos);
}

TEST(Agent, JobsRunConcurrentlyAndTheEndOfTheirConnectionCancelsThem) {
  LogCapture log;
  TempDir dir;
  AgentOptions opts;
  opts.first_pause = 20ms;
  opts.job_grace = 300ms;
  std::atomic<bool> release{false}, slow_started{false}, stuck_started{false};
  std::atomic<int> cancelled_seen{0};
  JobTable jobs;
  // One job honours its scope, one is stuck where no cancellation reaches it.
  jobs.builtins["slow"] = [&](const Context& ctx, std::string_view) -> Expected<JobResult> {
    slow_started = true;
    ctx.WaitDone();
    cancelled_seen++;
    return ctx.Err();
  };
  jobs.builtins["stuck"] = [&](const Context&, std::string_view) -> Expected<JobResult> {
    stuck_started = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return JobResult(std::make_shared<Text>("stuck"));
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

  // The hub goes away while the slow job runs: the job is cancelled, the loop dials again at
  // once, and no answer is attempted.
  for (int i = 0; i < 1000 && !slow_started; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(slow_started);
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(log.WaitFor("Cancelled 1 jobs of the closed connection to " + hub->URL(), 10s));
  EXPECT_TRUE(WaitForConnection(*hub, 2));
  EXPECT_EQ(cancelled_seen, 1);
  EXPECT_EQ(log.Count("left to finish on their own"), 0u);

  // A job that cannot be cancelled does not hold the next connection back either.
  ASSERT_TRUE(hub->Send(R"({"jsonrpc":"2.0","method":"stuck","id":"k"})").ok());
  for (int i = 0; i < 1000 && !stuck_started; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stuck_started);
  ASSERT_TRUE(hub->DropLatest().ok());
  EXPECT_TRUE(log.WaitFor("1 jobs of the closed connection to " + hub->URL() +
                              " did not end within 300ms of being cancelled; they are left to "
                              "finish on their own",
                          10s));
  EXPECT_TRUE(WaitForConnection(*hub, 3));
  release = true;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.Count("Failed to send response back to Hub"), 0u);
  EXPECT_EQ(log.Count("Job execution"), 1u) << "only the fast job reports";
}

// A delivery that waits on a hub reading slowly is at work, not wedged: the watchdog's check
// stays true while the writes wait (the write deadline bounds each one).
TEST(Agent, DeliveryWaitingOnASlowHubIsAlive) {
  TempDir dir;
  std::vector<MetricSubmission> queue;
  for (int i = 0; i < 20000; i++) {
    queue.push_back(
        MetricSubmission{"t", "site", "ping", i, "\"" + std::string(1000, 'o') + "\"", ""});
  }
  ASSERT_TRUE(WriteFileTruncate(dir.File("cache.json"), EncodeSubmissions(queue), 0600).ok());
  AgentOptions opts;
  opts.write_deadline = 30s;
  auto hub = StartHub();
  hub->SetReading(false);
  RunningAgent agent(hub->URL(), dir, opts);
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    EXPECT_TRUE(agent->Alive(2s));
    std::this_thread::sleep_for(250ms);
  }
  hub->SetReading(true);
}

// A name lookup that hangs is not started again by every attempt: later dials wait for it (up
// to their own deadline), so a dead resolver costs one thread, not one per attempt. Every name
// it is asked for is at 127.0.0.1.
std::atomic<int> lookups{0};
std::atomic<bool> resolver_answers{false};
int HangingLookup(const char*, const char* port, const addrinfo* hints, addrinfo** out) {
  lookups++;
  while (!resolver_answers) std::this_thread::sleep_for(5ms);
  return getaddrinfo("127.0.0.1", port, hints, out);
}

TEST(WsClient, OneNameLookupAtATime) {
  auto hub = StartHub();
  const std::string port = std::to_string(hub->port());
  SetNameLookupForTest(HangingLookup);
  WsClient client;
  WsDialOptions opts;
  opts.handshake_timeout = 200ms;
  for (int i = 0; i < 3; i++) {
    HttpRefusal refusal;
    auto conn = client.Dial(Context::Background(), "ws://hub.test:" + port + "/ws", opts, &refusal);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "dial tcp hub.test:" + port + ": i/o timeout");
  }
  EXPECT_EQ(lookups, 1);
  // "localhost" is 127.0.0.1 and ::1 by definition: never looked up, whatever a resolver says
  // (a lookup would hang until the deadline, which leaves room for a slow or emulated machine).
  opts.handshake_timeout = 5s;
  for (const char* host : {"localhost", "LocalHost.", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    HttpRefusal refusal;
    auto conn = client.Dial(Context::Background(), std::string("ws://") + host + ":" + port + "/ws",
                            opts, &refusal);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
  }
  EXPECT_EQ(lookups, 1);
  resolver_answers = true;
  opts.handshake_timeout = 10s;
  HttpRefusal refusal;
  auto conn = client.Dial(Context::Background(), "ws://hub.test:" + port + "/ws", opts, &refusal);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_LE(lookups, 2);
  SetNameLookupForTest(nullptr);
}

TEST(Agent, StopIsIdempotent) {
  LogCapture log;
  TempDir dir;
  auto hub = StartHub();
  {
    RunningAgent agent(hub->URL(), dir, AgentOptions{});
    ASSERT_TRUE(log.WaitFor("Connected successfully to Hub. Session established.", 10s));
    agent->Stop();
    agent->Stop();
  }
  EXPECT_EQ(log.Count("Agent stopped gracefully."), 1u);
  EXPECT_EQ(log.Count("Read error: read tcp"), 1u);
}

}  // namespace
}  // namespace kestrovan
