// "ping" jobs through the satellite binary and the host's real ping, answered to the bundled hub.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/e2e/probe_e2e.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using namespace probe_e2e;

// A folder holding "ping", which appends its arguments as one line to ping.log and then becomes
// the host's real ping (same process), so that tests see every run the satellite starts.
class RecordingPing {
 public:
  RecordingPing() {
    Expected<std::string> real = LookPath("ping");
    EXPECT_TRUE(real.ok()) << real.error().message();
    if (real.ok()) real_ = *real;
    testenv::WriteExecutable(dir_.File("ping"), "#!/bin/sh\necho \"$*\" >> '" + log() +
                                                    "'\nexec '" + real_ + "' \"$@\"\n");
  }
  // The satellite's PATH with this folder first.
  std::string PathEnv() const { return "PATH=" + dir_.path() + ":" + getenv("PATH"); }
  std::string log() const { return dir_.File("ping.log"); }
  // The argument lines of every run so far.
  std::vector<std::string> Runs() const {
    Expected<std::string> text = ReadFile(log());
    std::vector<std::string> runs;
    if (!text.ok()) return runs;
    size_t start = 0, nl;
    while ((nl = text->find('\n', start)) != std::string::npos) {
      runs.push_back(text->substr(start, nl - start));
      start = nl + 1;
    }
    return runs;
  }

 private:
  TempDir dir_;
  std::string real_;
};

TEST(PingE2E, LoopbackAnswersWithStatistics) {
  RecordingPing ping;
  auto rig = Rig::Start({ping.PathEnv()});
  ASSERT_TRUE(rig);
  struct Case {
    std::string params, host;
  } cases[] = {
      {R"({"host":"127.0.0.1","count":3,"timeout":5})", "127.0.0.1"},
      {R"({"host":" ::1\t","count":2})", "::1"},  // trimmed; the timeout defaults to 5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    size_t runs_before = ping.Runs().size();
    Answer a = rig->Call("ping", c.params);
    ASSERT_FALSE(a.is_error) << a.text;
    const std::string count = c.host == "::1" ? "2" : "3";
    // Members in record order, the numbers the run itself decides left out.
    EXPECT_EQ(a.text.rfind(R"({"jsonrpc":"2.0","result":{"host":")" + c.host +
                               R"(","packets_sent":)" + count + R"(,"packets_received":)" + count +
                               R"(,"packet_loss_percentage":0,"min_rtt_ms":)",
                           0),
              0u)
        << a.text;
    double min = Member(a.result, "min_rtt_ms").number;
    double avg = Member(a.result, "avg_rtt_ms").number;
    double max = Member(a.result, "max_rtt_ms").number;
    EXPECT_GT(min, 0);
    EXPECT_LE(min, avg);
    EXPECT_LE(avg, max);
    const std::string raw = Member(a.result, "raw_output").string;
    EXPECT_NE(raw.find("--- " + c.host + " ping statistics ---\n" + count +
                       " packets transmitted, " + count + " received, 0% packet loss"),
              std::string::npos)
        << raw;
    auto runs = ping.Runs();
    ASSERT_EQ(runs.size(), runs_before + 1);
    EXPECT_EQ(runs.back(), "-c " + count + " -W 5 " + c.host);
    EXPECT_TRUE(rig->sat().WaitForLine("Received job request: ID=" + a.id + ", Method=ping", 1s));
    EXPECT_TRUE(rig->sat().WaitForLine("Job execution succeeded: ID=" + a.id, 20s));
  }
}

TEST(PingE2E, FailuresAnswerInternalError) {
  RecordingPing ping;
  auto rig = Rig::Start({ping.PathEnv()});
  ASSERT_TRUE(rig);
  struct Case {
    std::string name, params;
    std::string want;      // the whole message, or its beginning when tail is set
    std::string tail;      // the message's end
    std::string want_run;  // the ping arguments, "" when no ping may start
  } cases[] = {
      {"count above the limit", R"({"host":"127.0.0.1","count":11})",
       "validation failed: ping count exceeds maximum allowed value (10)", "", ""},
      {"params missing", "", "failed to parse params: unexpected end of JSON input", "", ""},
      // Ten requests a second apart cannot finish within the one-second deadline.
      {"deadline kills the tool", R"({"host":"127.0.0.1","count":10,"timeout":1})",
       "ping execution failed: ping command failed (exit status signal: killed, output: \"PING "
       "127.0.0.1 (127.0.0.1) 56(84) bytes of data.\\n",
       "\")", "-c 10 -W 1 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t runs_before = ping.Runs().size();
    size_t lines_before = rig->sat().Lines().size();
    Answer a = rig->Call("ping", c.params);
    ASSERT_TRUE(a.is_error) << a.text;
    EXPECT_EQ(a.code, -32603);
    if (c.tail.empty()) {
      EXPECT_EQ(a.message, c.want);
    } else {
      EXPECT_EQ(a.message.rfind(c.want, 0), 0u) << a.message;
      EXPECT_TRUE(a.message.ends_with(c.tail)) << a.message;
      EXPECT_EQ(a.message.find("packets transmitted"), std::string::npos) << a.message;
    }
    EXPECT_TRUE(rig->sat().WaitForLine("Job execution failed: ID=" + a.id + ", Error=" + a.message,
                                       20s, lines_before));
    auto runs = ping.Runs();
    if (c.want_run.empty()) {
      EXPECT_EQ(runs.size(), runs_before) << "no ping may start";
    } else {
      ASSERT_EQ(runs.size(), runs_before + 1);
      EXPECT_EQ(runs.back(), c.want_run);
    }
  }
}

// The hub goes away while a ping runs: the job still ends, its answer cannot be sent, and only
// then does the satellite connect again.
TEST(PingE2E, HubLostWhileAJobRuns) {
  auto rig = Rig::Start();
  ASSERT_TRUE(rig);
  SatelliteProcess& sat = rig->sat();
  // Four requests a second apart: about three seconds, well inside the deadline of ten.
  ASSERT_TRUE(rig->hub()
                  .Send(R"({"jsonrpc":"2.0","method":"ping","params":)"
                        R"({"host":"127.0.0.1","count":4,"timeout":10},"id":"slow"})")
                  .ok());
  ASSERT_TRUE(sat.WaitForLine("Received job request: ID=slow, Method=ping", 20s));
  ASSERT_TRUE(
      testenv::WaitUntil([&] { return !ChildrenRunning(sat.pid(), "ping ").empty(); }, 20s));
  ASSERT_TRUE(rig->hub().DropLatest().ok());
  ASSERT_TRUE(
      sat.WaitForLine("Read error: websocket: close 1006 (abnormal closure): unexpected EOF", 20s));

  // The job goes with its connection: its ping is killed, nothing is answered, and the next
  // connection does not wait for it.
  auto cancelled = sat.WaitForLine("Cancelled 1 jobs of the closed connection to ", 20s);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(testenv::WaitUntil([&] { return ChildrenRunning(sat.pid(), "ping ").empty(); }, 5s));
  ASSERT_TRUE(rig->WaitForConnection(2));
  auto first = sat.WaitForLine("Connecting to Hub at", 1s);
  ASSERT_TRUE(first);
  auto reconnecting = sat.WaitForLine("Connecting to Hub at", 20s, *first + 1);
  ASSERT_TRUE(reconnecting);
  EXPECT_GT(*reconnecting, *cancelled);
  EXPECT_EQ(sat.CountLines("Job execution"), 0u);
  EXPECT_EQ(sat.CountLines("Failed to send response back to Hub"), 0u);
  for (const auto& m : rig->hub().Messages()) {
    EXPECT_EQ(m.payload.find("\"slow\""), std::string::npos) << m.payload;
  }

  // The new connection serves jobs.
  Answer a = rig->Call("ping", R"({"host":"127.0.0.1","count":1})");
  EXPECT_FALSE(a.is_error) << a.text;
}

// SIGTERM while a long ping runs: the satellite kills its child before it exits.
TEST(PingE2E, StopKillsTheRunningTool) {
  auto rig = Rig::Start();
  ASSERT_TRUE(rig);
  SatelliteProcess& sat = rig->sat();
  EXPECT_TRUE(ChildrenRunning(sat.pid(), "").empty());
  ASSERT_TRUE(rig->hub()
                  .Send(R"({"jsonrpc":"2.0","method":"ping","params":)"
                        R"({"host":"127.0.0.1","count":10,"timeout":15},"id":"long"})")
                  .ok());
  // A child is the satellite's own image until it has executed its program (under qemu-user,
  // where the spawn is a fork, for a while): wait past that.
  const std::string own = Cmdline(sat.pid());
  std::vector<pid_t> children;
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        children = ChildrenRunning(sat.pid(), "");
        return !children.empty() && std::none_of(children.begin(), children.end(),
                                                 [&](pid_t c) { return Cmdline(c) == own; });
      },
      20s));
  ASSERT_EQ(children.size(), 1u);
  const pid_t child = children[0];
  EXPECT_EQ(Cmdline(child), "ping -c 10 -W 15 127.0.0.1");

  sat.Signal(SIGTERM);
  EXPECT_EQ(sat.WaitExit(20s), 0);
  EXPECT_FALSE(RunningAs(child, "ping ")) << "the ping outlived the satellite";
  EXPECT_EQ(sat.CountLines("Received shutdown signal. Stopping satellite gracefully..."), 1u);
  EXPECT_EQ(sat.CountLines("Agent stopped gracefully."), 1u);
}

}  // namespace
}  // namespace kestrovan
