#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "agent/client/jobs/probes.h"
#include "common/base/text.h"
#include "common/platform/files.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using testenv::ReadTestData;

// The expected numbers in the order of the output: sent, received, loss in percent, then the
// shortest, average and longest round trip.
struct PingNumbers {
  int64_t sent, received;
  double loss, min, avg, max;
};

// Shows how lenient the parser is: a number it cannot read becomes 0, and a summary line of
// another shape is skipped without an error. The one thing that fails the parse is a sent count of
// 0, be it printed as 0, unreadable ("x packets transmitted") or absent.
TEST(ParsePingOutput, ReadsStatisticsAndSummary) {
  struct Case {
    std::string name;
    std::string output;
    std::string want_error;  // empty: success
    PingNumbers want;
  };
  const Case cases[] = {
      {"iputils, IPv4 loopback",
       ReadTestData("ping/loopback_ipv4.txt"),
       "",
       {4, 4, 0, 0.037, 0.042, 0.045}},
      {"iputils, IPv6 loopback",
       ReadTestData("ping/loopback_ipv6.txt"),
       "",
       {4, 4, 0, 0.038, 0.050, 0.058}},
      {"iputils, one reply lost",
       ReadTestData("ping/partial_loss.txt"),
       "",
       {4, 3, 25, 0.052, 0.070, 0.088}},
      {"iputils, no reply (parsed even though ping exits 1)",
       ReadTestData("ping/no_reply.txt"),
       "",
       {2, 0, 100, 0, 0, 0}},
      // The third piece is the error count, so the loss is not found.
      {"iputils, unreachable with error count",
       ReadTestData("ping/unreachable_errors.txt"),
       "",
       {2, 0, 0, 0, 0, 0}},
      {"worked example",
       "4 packets transmitted, 3 received, 25% packet loss, time 3004ms\n"
       "rtt min/avg/max/mdev = 0.045/0.056/0.069/0.010 ms\n",
       "",
       {4, 3, 25, 0.045, 0.056, 0.069}},
      {"round-trip summary (BSD, macOS)",
       "3 packets transmitted, 3 received, 0.0% packet loss\n"
       "round-trip min/avg/max/stddev = 1.1/2.2/3.3/0.4 ms\n",
       "",
       {3, 3, 0, 1.1, 2.2, 3.3}},
      {"summary without deviation",
       "1 packets transmitted, 1 received, 0% packet loss\nrtt min/avg/max/mdev = 1/2/3 ms\n",
       "",
       {1, 1, 0, 1, 2, 3}},
      {"summary label without deviation is ignored",
       "1 packets transmitted, 1 received, 0% packet loss\nround-trip min/avg/max = 1/2/3 ms\n",
       "",
       {1, 1, 0, 0, 0, 0}},
      {"carriage returns",
       "2 packets transmitted, 1 received, 50% packet loss\r\n"
       "rtt min/avg/max/mdev = 0.5/0.5/0.5/0.0 ms\r\n",
       "",
       {2, 1, 50, 0.5, 0.5, 0.5}},
      {"unreadable pieces become 0",
       "x packets transmitted, 3 received, lots packet loss\n"
       "rtt min/avg/max/mdev = a/2/b/0 ms\n",
       "failed to parse ping command output statistics",
       {}},
      {"later lines overwrite earlier ones",
       "1 packets transmitted, 1 received, 0% packet loss\n"
       "rtt min/avg/max/mdev = 1/1/1/0 ms\n"
       "5 packets transmitted, 4 received, 20% packet loss\n"
       "rtt min/avg/max/mdev = 2/3/4/0 ms\n",
       "",
       {5, 4, 20, 2, 3, 4}},
      {"summary with two equals signs is ignored",
       "1 packets transmitted, 1 received, 0% packet loss\nrtt min/avg/max/mdev = 1/2/3 = 4 ms\n",
       "",
       {1, 1, 0, 0, 0, 0}},
      {"statistics line with two pieces",
       "4 packets transmitted, 4 received\n",
       "failed to parse ping command output statistics",
       {}},
      {"no statistics line",
       ReadTestData("ping/unknown_host.txt"),
       "failed to parse ping command output statistics",
       {}},
      {"nothing transmitted",
       "0 packets transmitted, 0 received, 0% packet loss\n",
       "failed to parse ping command output statistics",
       {}},
      {"empty output", "", "failed to parse ping command output statistics", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<PingResult> r = parsePingOutput("h", c.output);
    // Failing rows leave want empty, so they end here, before the numbers are compared.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Host, "h");
    // The raw output is kept unchanged, carriage returns included, although the parser trims the
    // lines it reads.
    EXPECT_EQ(r->RawOutput, c.output);
    EXPECT_EQ(r->PacketsSent, c.want.sent);
    EXPECT_EQ(r->PacketsReceived, c.want.received);
    // Comparing doubles exactly works here because the parsed text and the literal in the table
    // denote the same decimal number.
    EXPECT_EQ(r->PacketLoss, c.want.loss);
    EXPECT_EQ(r->MinRTT, c.want.min);
    EXPECT_EQ(r->AvgRTT, c.want.avg);
    EXPECT_EQ(r->MaxRTT, c.want.max);
  }
}

// The word inf is read as a number and stored, so parsing succeeds; the error appears when the
// result is encoded, since JSON has no infinity.
TEST(ParsePingOutput, KeepsNonFiniteNumbersWhichThenDoNotEncode) {
  Expected<PingResult> r = parsePingOutput(
      "h",
      "1 packets transmitted, 1 received, 0% packet loss\nrtt min/avg/max/mdev = 1/inf/3/0 ms");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AvgRTT, HUGE_VAL);
  Expected<std::string> encoded = json::EncodeToString(*r);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().message(), "json: unsupported value: +Inf");
}

TEST(RunPingCommand, PingsLoopbackWithTheRealTool) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    // Two requests with a timeout of 5, which leaves the deadline well clear of a normal run.
    Expected<PingResult> r = runPingCommand(Context::Background(), host, 2, 5);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Host, host);
    EXPECT_EQ(r->PacketsSent, 2);
    EXPECT_EQ(r->PacketsReceived, 2);
    EXPECT_EQ(r->PacketLoss, 0);
    // Round trips are checked by their order, not their values, which differ from run to run. A
    // minimum above 0 also shows that the summary line was found, as the field would otherwise
    // stay 0.
    EXPECT_GT(r->MinRTT, 0);
    EXPECT_LE(r->MinRTT, r->AvgRTT);
    EXPECT_LE(r->AvgRTT, r->MaxRTT);
    EXPECT_NE(r->RawOutput.find("2 packets transmitted"), std::string::npos) << r->RawOutput;
  }
}

TEST(RunPingCommand, DeadlineOfTimeoutSecondsKillsALongRun) {
  // Ten requests take nine seconds; the deadline is the one-second reply wait.
  Expected<PingResult> r = runPingCommand(Context::Background(), "127.0.0.1", 10, 1);
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  // The failure text carries what ping had printed before it was killed, quoted, so its line break
  // shows as \n.
  EXPECT_TRUE(
      msg.starts_with("ping command failed (exit status signal: killed, output: \"PING "
                      "127.0.0.1 (127.0.0.1) 56(84) bytes of data.\\n"))
      << msg;
  EXPECT_TRUE(msg.ends_with("\")")) << msg;
  // A killed process gets no chance to print its closing statistics, so none may appear in the
  // output.
  EXPECT_EQ(msg.find("packets transmitted"), std::string::npos) << msg;
}

// The prefix of the message names the step that failed. null and {} both decode without error and
// are stopped by validation, because the host is then empty. A count of 11 is one above the
// highest allowed value.
TEST(ExecutePing, WrapsFailuresOfEachStep) {
  struct Case {
    std::string name, params, want_error;
  };
  const Case cases[] = {
      {"no params", "", "failed to parse params: unexpected end of JSON input"},
      {"array", "[1]",
       "failed to parse params: json: cannot unmarshal array into Go value of type PingParams"},
      {"string", R"("h")",
       "failed to parse params: json: cannot unmarshal string into Go value of type PingParams"},
      {"null", "null", "validation failed: host cannot be empty"},
      {"empty object", "{}", "validation failed: host cannot be empty"},
      {"count", R"({"host":"h","count":11})",
       "validation failed: ping count exceeds maximum allowed value (10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<JobResult> r = executePing(Context::Background(), c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want_error);
  }
}

// The host goes in with blanks around it and comes out trimmed.
TEST(ExecutePing, ReturnsTheEncodableResult) {
  Expected<JobResult> r =
      executePing(Context::Background(), R"({"host":" 127.0.0.1 ","count":1,"timeout":5})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The first dereference opens the Expected, the second follows the pointer to the result it
  // holds.
  Expected<std::string> encoded = json::EncodeToString(**r);
  ASSERT_TRUE(encoded.ok());
  EXPECT_TRUE(encoded->starts_with(
      R"({"host":"127.0.0.1","packets_sent":1,"packets_received":1,"packet_loss_percentage":0,)"))
      << *encoded;
  EXPECT_NE(encoded->find(R"(,"raw_output":"PING 127.0.0.1 )"), std::string::npos) << *encoded;
}

// Faults a working ping cannot be made to show, forced with a stand-in on PATH.
class PingWithFakeTool : public ::testing::Test {
 protected:
  // Must stay above path_, whose initializer uses its path. Destruction runs the other way round,
  // so PATH is restored before the directory goes.
  testenv::ScopedTempDir bin_;
  // PATH is this one directory, so the real ping cannot be found by accident, and a test that
  // writes no fake tool has no ping at all.
  testenv::ScopedEnv path_{"PATH", bin_.path()};

  // The fake tool leaves its arguments in this file, one per line. value() relies on the tool
  // having run.
  std::string Args() { return ReadFile(bin_.path() + "/ping.args").value(); }
};

TEST_F(PingWithFakeTool, PassesDefaultsAndTheTrimmedHost) {
  testenv::WriteFakeTool(bin_.path(), "ping", ReadTestData("ping/loopback_ipv4.txt"), 0);
  Expected<JobResult> r = executePing(Context::Background(), R"({"host":" 192.0.2.9 "})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Neither count nor timeout was given, so 4 and 5 are the defaults set while the params are
  // decoded.
  EXPECT_EQ(Args(), "-c\n4\n-W\n5\n192.0.2.9\n");
  // The cast holds because executePing wraps a PingResult; the pointer itself is of the general
  // result type.
  EXPECT_EQ(static_cast<const PingResult&>(**r).Host, "192.0.2.9");
}

// The exit code outweighs the text: the recorded output holds statistics the parser accepts, but
// it is not consulted after a failed run. "exit status" appears twice because the fixed message
// text is followed by the failure's own.
TEST_F(PingWithFakeTool, NonZeroExitFailsEvenWithStatistics) {
  std::string output = ReadTestData("ping/no_reply.txt");
  testenv::WriteFakeTool(bin_.path(), "ping", output, 1);
  Expected<JobResult> r = executePing(Context::Background(), R"({"host":"192.0.2.77"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "ping execution failed: ping command failed (exit status exit status 1, output: " +
                Quote(output) + ")");
}

TEST_F(PingWithFakeTool, ExitZeroWithoutStatisticsFailsToParse) {
  testenv::WriteFakeTool(bin_.path(), "ping", "PING h\n", 0);
  Expected<JobResult> r = executePing(Context::Background(), R"({"host":"h"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "ping execution failed: failed to parse ping command output statistics");
}

// No fake tool is written, so the run fails before any process exists and the quoted output is
// empty.
TEST_F(PingWithFakeTool, MissingToolIsAStartFailure) {
  Expected<JobResult> r = executePing(Context::Background(), R"({"host":"h"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "ping execution failed: ping command failed (exit status exec: \"ping\": executable "
            "file not found in $PATH, output: \"\")");
}

// Covers both moments of cancelling: during a run, which kills the tool and keeps its output so
// far, and before a run, which fails without output.
TEST_F(PingWithFakeTool, CancellingTheCallersScopeKillsTheTool) {
  testenv::WriteFakeTool(bin_.path(), "ping", "PING h\n", -1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // The arguments file appears once the tool is running. Cancelling earlier could give the start
    // failure expected further down instead of a kill.
    testenv::WaitUntil([&] { return Stat(bin_.path() + "/ping.args").ok(); });
    cancel();
  });
  // 15 seconds leave ample time for the cancel to come before the deadline, which would kill the
  // tool as well.
  Expected<PingResult> r = runPingCommand(ctx, "h", 1, 15);
  // Joined before the first ASSERT, because a failed one returns from the test and destroying a
  // thread not yet joined ends the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "ping command failed (exit status signal: killed, output: \"PING h\\n\")");
  // The kind tells a cancelled run from one ended by its deadline; the text, "signal: killed", is
  // the same for both.
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);

  Expected<PingResult> again = runPingCommand(ctx, "h", 1, 15);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "ping command failed (exit status context canceled, output: \"\")");
}

}  // namespace
}  // namespace kestrovan
