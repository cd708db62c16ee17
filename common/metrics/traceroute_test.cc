/*
 * Checks traceroute decoding, validation and encoding against fixed tables and exact JSON text.
 * The first two tests cover the steps a job's input goes through: decoding raw JSON, which leaves
 * absent numbers at 0, and then Validate, which turns those zeros into defaults or refuses bad
 * values. The third compares the whole encoded string, so member order counts too. The tests share
 * no state, and each table row works on its own parameters object.
 */
#include "common/metrics/traceroute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kestrovan {
namespace {

TEST(DecodeTracerouteParams, FollowsTheJSONRules) {
  struct Case {
    std::string name, raw;
    std::string want_error;  // empty: success
    TracerouteParams want;
  };
  // The want of a refused row is not compared, so it stays {}. The mixed-case row gives no timeout
  // and expects 0 rather than 5, because decoding applies no defaults.
  const Case cases[] = {
      {"all fields", R"({"host":"a","max_hops":20,"timeout":2})", "", {"a", 20, 2}},
      {"keys in any case", R"({"Host":"a","MAX_HOPS":7})", "", {"a", 7, 0}},
      {"null", "null", "", {}},
      {"empty input", "", "unexpected end of JSON input", {}},
      {"array", "[]", "json: cannot unmarshal array into Go value of type TracerouteParams", {}},
      {"fraction",
       R"({"max_hops":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field TracerouteParams.max_hops of type "
       "int",
       {}},
      {"quoted number",
       R"({"timeout":"5"})",
       "json: cannot unmarshal string into Go struct field TracerouteParams.timeout of type int",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TracerouteParams p;
    Status st = DecodeTracerouteParams(c.raw, &p);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(p.Host, c.want.Host);
    EXPECT_EQ(p.MaxHops, c.want.MaxHops);
    EXPECT_EQ(p.Timeout, c.want.Timeout);
  }
}

TEST(TracerouteParamsValidate, AcceptsNormalisesAndRefusesInOrder) {
  struct Case {
    std::string name;
    TracerouteParams in;
    std::string want_error;  // empty: accepted
    TracerouteParams want;
  };
  // Both limits are inclusive: 64 hops and 15 seconds pass, 65 and 16 fail. The last row breaks
  // both at once, so only the order of the checks decides which message comes back.
  const Case cases[] = {
      {"defaults", {"h", 0, 0}, "", {"h", 30, 5}},
      {"negative values take the defaults", {"h", -3, -3}, "", {"h", 30, 5}},
      {"maxima", {"h", 64, 15}, "", {"h", 64, 15}},
      {"host trimmed", {"  10.0.0.1 ", 1, 1}, "", {"10.0.0.1", 1, 1}},
      {"empty host", {"   ", 0, 0}, "host cannot be empty", {}},
      {"unsafe host", {"a;b", 0, 0}, "invalid or unsafe host name", {}},
      {"max hops too large",
       {"h", 65, 0},
       "traceroute max hops exceeds maximum allowed value (64)",
       {}},
      {"timeout too large",
       {"h", 0, 16},
       "traceroute timeout exceeds maximum allowed value (15 seconds)",
       {}},
      {"max hops checked before timeout",
       {"h", 65, 16},
       "traceroute max hops exceeds maximum allowed value (64)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TracerouteParams p = c.in;
    Status st = p.Validate();
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(p.Host, c.want.Host);
    EXPECT_EQ(p.MaxHops, c.want.MaxHops);
    EXPECT_EQ(p.Timeout, c.want.Timeout);
  }
}

TEST(TracerouteResult, WritesArraysNeverNullAndLeavesOutEmptyRawOutput) {
  TracerouteResult r;
  r.Host = "h";
  Expected<std::string> empty = json::EncodeToString(r);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"({"host":"h","hops":[]})");

  // A whole-valued time is expected as 12, not 12.0, and the hop without times still writes an
  // empty array.
  r.Hops = {{1, "gw", "10.0.0.1", {0.5, 12}}, {2, "*", "*", {}}};
  r.RawOutput = "x";
  Expected<std::string> full = json::EncodeToString(r);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full,
            R"({"host":"h","hops":[{"hop":1,"host":"gw","ip":"10.0.0.1","rtts_ms":[0.5,12]},)"
            R"({"hop":2,"host":"*","ip":"*","rtts_ms":[]}],"raw_output":"x"})");

  // HUGE_VAL is infinity on IEEE platforms, which JSON has no number for, so one such time must
  // fail the whole encoding.
  r.Hops[0].RTTs.push_back(HUGE_VAL);
  EXPECT_FALSE(json::EncodeToString(r).ok());
}

}  // namespace
}  // namespace kestrovan
