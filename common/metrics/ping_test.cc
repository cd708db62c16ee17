/*
 * Tests the ping parameters on their way in and the result on its way out. The decoding and
 * validation tests run tables of cases, each on its own PingParams, and compare either the exact
 * error text or all three fields. The last test encodes one PingResult three times, changing a
 * field between the runs.
 */
#include "common/metrics/ping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kestrovan {
namespace {

// Keys match without regard to case, and a repeated key overwrites the earlier value, so count 1
// then 2 gives 2. Integer fields take integer literals only: 4.0 is refused although it is whole,
// "4" because it is a string, and 99999999999999999999 because it does not fit in int64_t.
TEST(DecodePingParams, FollowsTheJSONRules) {
  struct Case {
    std::string name, raw;
    std::string want_error;  // empty: success
    PingParams want;
  };
  const Case cases[] = {
      {"all fields", R"({"host":"a","count":3,"timeout":2})", "", {"a", 3, 2}},
      {"keys in any case, unknown keys ignored",
       R"({"HOST":"a","Count":3,"extra":[1]})",
       "",
       {"a", 3, 0}},
      {"later duplicate wins", R"({"count":1,"count":2})", "", {"", 2, 0}},
      {"null leaves the record empty", "null", "", {}},
      {"empty input", "", "unexpected end of JSON input", {}},
      {"array", "[1]", "json: cannot unmarshal array into Go value of type PingParams", {}},
      {"string", R"("a")", "json: cannot unmarshal string into Go value of type PingParams", {}},
      {"fraction",
       R"({"count":4.0})",
       "json: cannot unmarshal number 4.0 into Go struct field PingParams.count of type int",
       {}},
      {"quoted number",
       R"({"timeout":"4"})",
       "json: cannot unmarshal string into Go struct field PingParams.timeout of type int",
       {}},
      {"out of range",
       R"({"count":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into Go struct field PingParams.count "
       "of type int",
       {}},
      {"host not a string",
       R"({"host":1})",
       "json: cannot unmarshal number into Go struct field PingParams.host of type string",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case: a key that is absent leaves its field alone, so values of the
    // case before would otherwise show through.
    PingParams p;
    Status st = DecodePingParams(c.raw, &p);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want_error);
      // Ends a failing case here: its want record is never compared, so the {} in those rows says
      // nothing about what p holds after an error.
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(p.Host, c.want.Host);
    EXPECT_EQ(p.Count, c.want.Count);
    EXPECT_EQ(p.Timeout, c.want.Timeout);
  }
}

// The host rows exercise the host check shared with traceroute.
TEST(PingParamsValidate, AcceptsNormalisesAndRefusesInOrder) {
  // The longest label the hostname pattern takes, and one character more.
  const std::string label63(63, 'a'), label64(64, 'a');
  struct Case {
    std::string name;
    PingParams in;
    std::string want_error;  // empty: accepted
    PingParams want;         // the record after Validate, when accepted
  };
  const Case cases[] = {
      {"defaults", {"h", 0, 0}, "", {"h", 4, 5}},
      {"negative values take the defaults", {"h", -1, -1}, "", {"h", 4, 5}},
      {"maxima", {"h", 10, 15}, "", {"h", 10, 15}},
      {"minima", {"h", 1, 1}, "", {"h", 1, 1}},
      {"host trimmed", {" \t example.com \n", 2, 3}, "", {"example.com", 2, 3}},
      {"name with dash", {"a-b.c", 0, 0}, "", {"a-b.c", 4, 5}},
      {"double dash inside", {"ab--cd.e", 0, 0}, "", {"ab--cd.e", 4, 5}},
      {"single letter", {"a", 0, 0}, "", {"a", 4, 5}},
      {"five numbers pass as a name", {"1.2.3.4.5", 0, 0}, "", {"1.2.3.4.5", 4, 5}},
      {"not an address but a name", {"256.1.1.1", 0, 0}, "", {"256.1.1.1", 4, 5}},
      {"leading zero passes as a name", {"010.0.0.1", 0, 0}, "", {"010.0.0.1", 4, 5}},
      {"63-character label", {label63 + ".com", 0, 0}, "", {label63 + ".com", 4, 5}},
      {"IPv6 loopback", {"::1", 0, 0}, "", {"::1", 4, 5}},
      {"IPv6", {"2001:db8::1", 0, 0}, "", {"2001:db8::1", 4, 5}},
      {"IPv6 with IPv4 part", {"::ffff:192.0.2.1", 0, 0}, "", {"::ffff:192.0.2.1", 4, 5}},
      {"empty host", {"", 0, 0}, "host cannot be empty", {}},
      {"blank host", {" \t ", 0, 0}, "host cannot be empty", {}},
      {"leading dash", {"-a", 0, 0}, "invalid or unsafe host name", {}},
      {"trailing dash", {"a-", 0, 0}, "invalid or unsafe host name", {}},
      {"empty label", {"a..b", 0, 0}, "invalid or unsafe host name", {}},
      {"trailing dot", {"a.b.", 0, 0}, "invalid or unsafe host name", {}},
      {"underscore", {"a_b", 0, 0}, "invalid or unsafe host name", {}},
      {"inner blank", {"a b", 0, 0}, "invalid or unsafe host name", {}},
      {"shell metacharacter", {"a;b", 0, 0}, "invalid or unsafe host name", {}},
      {"option-like", {"-fexample.com", 0, 0}, "invalid or unsafe host name", {}},
      {"64-character label", {label64 + ".com", 0, 0}, "invalid or unsafe host name", {}},
      {"IPv6 zone", {"fe80::1%eth0", 0, 0}, "invalid or unsafe host name", {}},
      {"IPv6 in brackets", {"[::1]", 0, 0}, "invalid or unsafe host name", {}},
      {"count too large", {"h", 11, 0}, "ping count exceeds maximum allowed value (10)", {}},
      {"timeout too large",
       {"h", 0, 16},
       "ping timeout exceeds maximum allowed value (15 seconds)",
       {}},
      {"host checked before count", {"", 11, 16}, "host cannot be empty", {}},
      {"count checked before timeout",
       {"h", 11, 16},
       "ping count exceeds maximum allowed value (10)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Validate changes the record in place and the cases are const, so it works on a copy.
    PingParams p = c.in;
    Status st = p.Validate();
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(p.Host, c.want.Host);
    EXPECT_EQ(p.Count, c.want.Count);
    EXPECT_EQ(p.Timeout, c.want.Timeout);
  }
}

TEST(PingResult, WritesMembersInOrderAndLeavesOutEmptyRawOutput) {
  PingResult r;
  r.Host = "h<1>";
  r.PacketsSent = 4;
  r.PacketsReceived = 3;
  r.PacketLoss = 25;
  r.MinRTT = 0.045;
  r.AvgRTT = 0.056;
  r.MaxRTT = 1e-7;
  Expected<std::string> bare = json::EncodeToString(r);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, R"({"host":"h\u003c1\u003e","packets_sent":4,"packets_received":3,)"
                   R"("packet_loss_percentage":25,"min_rtt_ms":0.045,"avg_rtt_ms":0.056,)"
                   R"("max_rtt_ms":1e-7})");

  r.RawOutput = "out\n";
  Expected<std::string> full = json::EncodeToString(r);
  ASSERT_TRUE(full.ok());
  // Only the closing brace of the bare text gives way to the new member, so raw_output comes last
  // and nothing else changes.
  EXPECT_EQ(*full, bare->substr(0, bare->size() - 1) + R"(,"raw_output":"out\n"})");

  // AvgRTT is written after five other members, so the failure comes halfway through, and the
  // encoder returns the error instead of the partial text.
  r.AvgRTT = std::nan("");
  Expected<std::string> bad = json::EncodeToString(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace kestrovan
