/*
 * Checks the traceroute probe at three levels: the parser on recorded and handwritten text, the
 * run step with the installed tool on loopback, and the job entry point with bad parameters or a
 * fake tool. The parser tests start no process, while the loopback test needs a real traceroute on
 * PATH. The fixture further down replaces PATH with a folder of its own, so its tests decide what
 * the tool prints and how it ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/client/jobs/probes.h"
#include "common/base/text.h"
#include "common/platform/files.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using testenv::ReadTestData;
using Hops = std::vector<TracerouteHop>;

const TracerouteHop kGateway{1, "gw-r1.example.test", "10.99.1.2", {}};

// Takes the hop by value, so the shared constant stays without times and a case can add its own.
TracerouteHop With(TracerouteHop hop, std::vector<double> rtts) {
  hop.RTTs = std::move(rtts);
  return hop;
}

TEST(ParseTracerouteOutput, OneHopPerHopLine) {
  struct Case {
    std::string name, output;
    Hops want;
  };
  // Expected lists are compared whole, so an extra, missing or reordered hop fails a case. A hop
  // whose first probe is lost is expected as "*" with no times, even where a later probe answered;
  // two responders on one line give one hop with the first name and both times.
  const Case cases[] = {
      // Captured from the tools of this machine (see test/testdata/capture.sh).
      {"IPv4 loopback",
       ReadTestData("traceroute/loopback.txt"),
       {{1, "localhost", "127.0.0.1", {0.029, 0.004, 0.002}}}},
      {"IPv6 loopback",
       ReadTestData("traceroute/loopback_ipv6.txt"),
       {{1, "::1", "::1", {0.033, 0.003, 0.003}}}},
      {"three hops, names and addresses",
       ReadTestData("traceroute/multihop.txt"),
       {With(kGateway, {0.040, 0.005, 0.003}),
        {2, "10.99.2.2", "10.99.2.2", {0.014, 0.005, 0.005}},
        {3, "dst.example.test", "10.99.3.2", {0.012, 0.005, 0.005}}}},
      {"numeric output",
       ReadTestData("traceroute/numeric.txt"),
       {{1, "10.99.1.2", "10.99.1.2", {0.041, 0.005, 0.004}},
        {2, "10.99.2.2", "10.99.2.2", {0.010, 0.005, 0.004}},
        {3, "10.99.3.2", "10.99.3.2", {0.012, 0.005, 0.005}}}},
      {"unanswered probes and hops",
       ReadTestData("traceroute/unanswered_hops.txt"),
       {With(kGateway, {0.039, 0.005, 0.004}),
        {2, "10.99.2.2", "10.99.2.2", {0.018}},
        {3, "*", "*", {}},
        {4, "*", "*", {}},
        {5, "*", "*", {}}}},
      {"rate-limited replies, the last hop answering only its third probe",
       ReadTestData("traceroute/rate_limited.txt"),
       {{1, "10.99.1.2", "10.99.1.2", {0.050, 0.007, 0.006}},
        {2, "10.99.2.2", "10.99.2.2", {0.016}},
        {3, "*", "*", {}},
        {4, "*", "*", {}},
        {5, "*", "*", {}},
        {6, "*", "*", {}},
        {7, "*", "*", {}}}},
      {"annotations",
       ReadTestData("traceroute/host_unreachable.txt"),
       {With(kGateway, {0.039, 0.006, 0.004}), {2, "10.99.2.2", "10.99.2.2", {0.015, 0.007}}}},
      // The worked examples.
      {"gateway",
       "1 gateway (192.168.1.1) 0.512 ms 0.498 ms 0.601 ms",
       {{1, "gateway", "192.168.1.1", {0.512, 0.498, 0.601}}}},
      {"no name, one probe lost",
       "2 10.0.0.1 1.2 ms * 1.4 ms",
       {{2, "10.0.0.1", "10.0.0.1", {1.2, 1.4}}}},
      {"no reply", "3 * * *", {{3, "*", "*", {}}}},
      {"two responders",
       "4 edge1 (10.1.1.1) 5.1 ms edge2 (10.1.1.2) 5.3 ms",
       {{4, "edge1", "10.1.1.1", {5.1, 5.3}}}},
      // Edge cases.
      {"header and blank lines only", "traceroute to h (10.0.0.9), 30 hops max\n\n  \n", {}},
      {"first probe lost, later ones answered",
       "5 * r5 (10.0.0.5) 1.0 ms 1.1 ms",
       {{5, "*", "*", {}}}},
      {"continuation line skipped",
       "6 r6 (10.0.0.6) 1.0 ms\n   r6b (10.0.0.60) 2.0 ms\n",
       {{6, "r6", "10.0.0.6", {1.0}}}},
      {"address without closing parenthesis", "7 r7 (10.0.0.7 1.0 ms", {{7, "r7", "r7", {1.0}}}},
      {"number without ms, time after annotation",
       "8 r8 (10.0.0.8) 42 3.5 ms !H 2.5 ms 9 ms",
       {{8, "r8", "10.0.0.8", {3.5, 2.5, 9}}}},
      {"time glued to its unit is no time", "9 r9 1.0ms 2.0 ms", {{9, "r9", "r9", {2.0}}}},
      {"signed hop number", "+10 r10 1 ms", {{10, "r10", "r10", {1}}}},
      {"lines taken as printed",
       "3 b 2 ms\r\n1 a 1 ms\r\n3 c 3 ms\r\n",
       {{3, "b", "b", {2}}, {1, "a", "a", {1}}, {3, "c", "c", {3}}}},
      {"short or unnumbered lines", "11\nx y 1 ms\n1.5 r 1 ms\n", {}},
      {"empty output", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<TracerouteResult> r = parseTracerouteOutput("h", c.output);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Host, "h");
    // The raw text must come back byte for byte, header and line ends included, even when no hop
    // was found.
    EXPECT_EQ(r->RawOutput, c.output);
    EXPECT_EQ(r->Hops, c.want);
  }
}

TEST(RunTracerouteCommand, TracesLoopbackWithTheRealTool) {
  Expected<TracerouteResult> r = runTracerouteCommand(Context::Background(), "127.0.0.1", 30, 5);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Host, "127.0.0.1");
  // Stops the test on a wrong count, because the lines below index the first hop.
  ASSERT_EQ(r->Hops.size(), 1u) << r->RawOutput;
  EXPECT_EQ(r->Hops[0].Hop, 1);
  EXPECT_EQ(r->Hops[0].IP, "127.0.0.1");
  // Three is traceroute's default number of probes per hop; the command passes no -q to change it.
  EXPECT_EQ(r->Hops[0].RTTs.size(), 3u);
  EXPECT_TRUE(r->RawOutput.starts_with("traceroute to 127.0.0.1 (127.0.0.1), 30 hops max"))
      << r->RawOutput;
}

TEST(ExecuteTraceroute, WrapsFailuresOfEachStep) {
  struct Case {
    std::string name, params, want_error;
  };
  // Each of these ends before a tool is looked up: the first two while decoding, the rest in
  // validation. The value 65 lies one above the limit of 64.
  const Case cases[] = {
      {"no params", "", "failed to parse params: unexpected end of JSON input"},
      {"string", R"("h")",
       "failed to parse params: json: cannot unmarshal string into Go value of type "
       "TracerouteParams"},
      {"empty object", "{}", "validation failed: host cannot be empty"},
      {"unsafe host", R"({"host":"-h"})", "validation failed: invalid or unsafe host name"},
      {"max hops", R"({"host":"h","max_hops":65})",
       "validation failed: traceroute max hops exceeds maximum allowed value (64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<JobResult> r = executeTraceroute(Context::Background(), c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want_error);
  }
}

// Faults and long paths a loopback trace cannot show, forced with a stand-in on PATH.
class TracerouteWithFakeTool : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initialiser asks it for the folder's path.
  testenv::ScopedTempDir bin_;
  // PATH holds this one folder, so an installed traceroute cannot be picked up by mistake.
  testenv::ScopedEnv path_{"PATH", bin_.path()};
};

TEST_F(TracerouteWithFakeTool, PassesDefaultsAndReturnsTheEncodableResult) {
  testenv::WriteFakeTool(bin_.path(), "traceroute",
                         "traceroute to h (10.0.0.9), 30 hops max, 60 byte packets\n"
                         " 1  gw (10.0.0.1)  0.5 ms  0.25 ms  *\n",
                         0);
  // The host is a tab, "h" and a space in JSON, and reaches the tool and the result as "h". No
  // timeout or hop limit is given, so the 5 and 30 recorded below are the defaults.
  Expected<JobResult> r = executeTraceroute(Context::Background(), R"({"host":"\th "})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ReadFile(bin_.path() + "/traceroute.args").value(), "-w\n5\n-m\n30\nh\n");
  Expected<std::string> encoded = json::EncodeToString(**r);
  ASSERT_TRUE(encoded.ok());
  // The lost third probe leaves two times, not a zero or null in its place.
  EXPECT_EQ(*encoded,
            R"({"host":"h","hops":[{"hop":1,"host":"gw","ip":"10.0.0.1","rtts_ms":[0.5,0.25]}],)"
            R"("raw_output":"traceroute to h (10.0.0.9), 30 hops max, 60 byte packets\n)"
            R"( 1  gw (10.0.0.1)  0.5 ms  0.25 ms  *\n"})");
}

TEST_F(TracerouteWithFakeTool, EmptyOutputGivesNoHopsAndNoRawOutput) {
  testenv::WriteFakeTool(bin_.path(), "traceroute", "", 0);
  Expected<JobResult> r = executeTraceroute(Context::Background(), R"({"host":"h"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // An empty hop list is still written as [], while empty raw output leaves its member out.
  EXPECT_EQ(json::EncodeToString(**r).value(), R"({"host":"h","hops":[]})");
}

TEST_F(TracerouteWithFakeTool, RunFailuresQuoteTheirTextAndTheWholeOutput) {
  const std::string printed =
      "traceroute to h (10.0.0.9), 30 hops max\n 1  gw (10.0.0.1)  0.5 ms\n";
  struct Case {
    std::string name;
    int exit_status;  // negative: the tool hangs
    std::string want_status;
  };
  // Both cases print the same text first, and the error must quote it in full even when the tool
  // was killed after printing.
  const Case cases[] = {
      {"non-zero exit", 1, "exit status 1"},
      {"deadline passes with hops printed", -1, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::WriteFakeTool(bin_.path(), "traceroute", printed, c.exit_status);
    // The one-second timeout is what ends the hanging case; the other ends by itself.
    Expected<JobResult> r = executeTraceroute(Context::Background(), R"({"host":"h","timeout":1})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "traceroute execution failed: traceroute failed (exit status " +
                                       c.want_status + ", output: " + Quote(printed) + ")");
  }
}

// The fixture's folder is left empty, so the lookup fails and the run step returns before it
// builds a command.
TEST_F(TracerouteWithFakeTool, MissingToolIsReportedBeforeAnyStart) {
  Expected<JobResult> r = executeTraceroute(Context::Background(), R"({"host":"h"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "traceroute execution failed: traceroute command not found in PATH");
}

}  // namespace
}  // namespace kestrovan
