#include "agent/client/link/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/base/http_date.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr double kNow = 1765789200;  // the injected wall clock: 2025-12-15 09:00:00 UTC

// A random source that returns the given values in turn, then the last one for ever.
Backoff::Random Draws(std::vector<double> v) {
  return [v, i = size_t{0}]() mutable { return v[std::min(i++, v.size() - 1)]; };
}

Backoff Make(double jitter, std::vector<double> draws = {0.5}) {
  return Backoff(1s, 30s, jitter, Draws(std::move(draws)));
}

RetryAfterHolds Holds() {
  return RetryAfterHolds([] { return kNow; });
}

TEST(Backoff, WithoutJitterTheSequenceIsExact) {
  Backoff b = Make(0, {0.0, 0.99});
  std::vector<Clock::duration> got;
  for (int i = 0; i < 8; i++) {
    b.AttemptFailed();
    got.push_back(b.Next());
  }
  EXPECT_EQ(got, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // After a connection that was up: the first pause, then the sequence again.
  b.ConnectionWasUp();
  EXPECT_EQ(b.Next(), 1s);
  b.AttemptFailed();
  EXPECT_EQ(b.Next(), 2s);
  b.Restart();
  EXPECT_EQ(b.Next(), 1s);
  // A connection that was up, then a stall on it: the pause grows from the first.
  b.AttemptFailed();
  EXPECT_EQ(b.Next(), 2s);
  b.ConnectionWasUp();
  b.AttemptFailed();
  EXPECT_EQ(b.Next(), 1s);
  b.AttemptFailed();
  EXPECT_EQ(b.Next(), 2s);
}

TEST(Backoff, JitterDrawsEachPauseFromItsRange) {
  struct Case {
    std::string name;
    double jitter, draw;
    std::vector<Clock::duration> want;  // for pauses of 1, 2, 4, 8, 16, 30 s
  } cases[] = {
      {"lowest draw", 0.5, 0.0, {500ms, 1s, 2s, 4s, 8s, 15s}},
      {"middle draw", 0.5, 0.5, {1s, 2s, 4s, 8s, 16s, 30s}},
      {"highest draw", 0.5, 0.9999999, {1500ms, 3s, 6s, 12s, 24s, 45s}},
      {"a draw between", 0.5, 0.687, {1187ms, 2374ms, 4748ms, 9496ms, 18992ms, 35610ms}},
      {"full jitter", 1.0, 0.0, {0ms, 0ms, 0ms, 0ms, 0ms, 0ms}},
      {"small jitter", 0.1, 0.25, {950ms, 1900ms, 3800ms, 7600ms, 15200ms, 28500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b = Make(c.jitter, {c.draw});
    std::vector<Clock::duration> got;
    for (size_t i = 0; i < c.want.size(); i++) {
      b.AttemptFailed();
      got.push_back(b.Next());
    }
    EXPECT_EQ(got, c.want);
  }
  // The jitter a reload sets applies from the next pause on.
  Backoff b = Make(0, {0.0});
  b.AttemptFailed();
  EXPECT_EQ(b.Next(), 1s);
  b.SetJitter(0.5);
  b.AttemptFailed();
  EXPECT_EQ(b.Next(), 1s);  // 2 s drawn at its lowest
}

TEST(Backoff, TheSystemSourceSpreadsPausesAndDiffersBetweenInstances) {
  auto sequence = [] {
    Backoff b(1s, 30s, 0.5);
    std::vector<Clock::duration> v;
    for (int i = 0; i < 200; i++) {
      b.ConnectionWasUp();
      v.push_back(b.Next());
    }
    return v;
  };
  std::vector<Clock::duration> a = sequence(), b = sequence();
  EXPECT_NE(a, b);
  std::set<Clock::duration> distinct(a.begin(), a.end());
  EXPECT_GT(distinct.size(), 100u);
  for (Clock::duration p : a) {
    EXPECT_GE(p, 500ms);
    EXPECT_LE(p, 1500ms);
    EXPECT_EQ(p, std::chrono::duration_cast<milliseconds>(p)) << "whole milliseconds";
  }
  EXPECT_NE(RandomSeed(), RandomSeed());
}

// What a hub's answer to the upgrade holds back, and for how long.
TEST(RetryAfterHolds, OnlyA503Or429WithATimeHoldsItsURL) {
  const std::string in5s = FormatHTTPDate(static_cast<int64_t>(kNow) + 5);
  const Clock::time_point t0 = Clock::now();
  struct Case {
    std::string name;
    int status;
    std::string retry_after;
    Clock::duration want;
  } cases[] = {
      {"seconds", 503, "5", 5s},
      {"429 alike", 429, "5", 5s},
      {"an HTTP date", 503, in5s, 5s},
      {"blanks around", 503, " 5 ", 5s},
      {"at most ten minutes", 503, "86400", 600s},
      {"a number of any length", 503, "99999999999999999999999999", 600s},
      {"a date in the past", 503, FormatHTTPDate(static_cast<int64_t>(kNow) - 60), 0s},
      {"zero", 503, "0", 0s},
      {"junk", 503, "junk", 0s},
      {"a fraction", 503, "5.5", 0s},
      {"negative", 503, "-5", 0s},
      {"none", 503, "", 0s},
      {"another status", 500, "5", 0s},
      {"401", 401, "5", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryAfterHolds holds = Holds();
    holds.Refused("wss://a/ws", c.status, c.retry_after, t0);
    EXPECT_EQ(holds.HeldFor("wss://a/ws", t0), c.want);
    EXPECT_EQ(holds.HeldFor("wss://b/ws", t0), 0s) << "another URL is not held";
  }
  // The hold runs out with time, and the hub's latest answer replaces the last.
  RetryAfterHolds holds = Holds();
  holds.Refused("wss://a/ws", 503, "20", t0);
  EXPECT_EQ(holds.HeldFor("wss://a/ws", t0 + 15s), 5s);
  EXPECT_EQ(holds.HeldFor("wss://a/ws", t0 + 20s), 0s);
  holds.Refused("wss://a/ws", 503, "3", t0 + 1s);
  EXPECT_EQ(holds.HeldFor("wss://a/ws", t0 + 1s), 3s);
  holds.Expire(t0 + 4s);
  EXPECT_EQ(holds.size(), 0u);
}

TEST(PlanDial, AURLHeldBackIsPassedOverForTheNextThatIsNot) {
  const Clock::time_point t0 = Clock::now();
  const std::vector<std::string> ab = {"wss://a/ws", "wss://b/ws"};
  Backoff b = Make(0);
  RetryAfterHolds holds = Holds();
  holds.Refused("wss://a/ws", 503, "600", t0);

  // From A: B, after the usual pause; A is named once for this hold.
  DialPlan plan = PlanDial(ab, 0, 2s, b, holds, t0);
  EXPECT_EQ(plan.index, 1u);
  EXPECT_EQ(plan.pause, 2s);
  ASSERT_EQ(plan.passed_over.size(), 1u);
  EXPECT_EQ(plan.passed_over[0].url, "wss://a/ws");
  EXPECT_EQ(plan.passed_over[0].held_for, 600s);
  plan = PlanDial(ab, 0, 4s, b, holds, t0 + 10s);
  EXPECT_EQ(plan.index, 1u);
  EXPECT_TRUE(plan.passed_over.empty()) << "each hold is named once";
  // From B: B itself, with nothing passed over.
  plan = PlanDial(ab, 1, 1s, b, holds, t0 + 20s);
  EXPECT_EQ(plan.index, 1u);
  EXPECT_TRUE(plan.passed_over.empty());
  // Free by the end of the pause: A again, and a new hold is named again.
  plan = PlanDial(ab, 0, 30s, b, holds, t0 + 580s);
  EXPECT_EQ(plan.index, 0u);
  EXPECT_EQ(plan.pause, 30s);
  holds.Refused("wss://a/ws", 503, "60", t0 + 611s);
  plan = PlanDial(ab, 0, 1s, b, holds, t0 + 611s);
  EXPECT_EQ(plan.index, 1u);
  EXPECT_EQ(plan.passed_over.size(), 1u);

  // A list replaced while A is held (by the hub, by a reload): A stays held by its text, in
  // whatever place it has now.
  const std::vector<std::string> cab = {"wss://c/ws", "wss://a/ws", "wss://b/ws"};
  plan = PlanDial(cab, 1, 1s, b, holds, t0 + 612s);
  EXPECT_EQ(plan.index, 2u);
  EXPECT_TRUE(plan.passed_over.empty()) << "already named in this hold";
}

TEST(PlanDial, EveryURLHeldBackWaitsForTheSoonestAndSpreadsAfterIt) {
  const Clock::time_point t0 = Clock::now();
  const std::vector<std::string> ab = {"wss://a/ws", "wss://b/ws"};
  struct Case {
    std::string name;
    double jitter, draw;
    std::string a_after, b_after;
    size_t want_index;
    Clock::duration want_pause;
  } cases[] = {
      {"the soonest, no jitter", 0, 0.5, "20", "8", 1, 8s},
      {"the soonest, lowest draw", 0.5, 0.0, "20", "8", 1, 8s},
      {"the soonest, highest draw", 0.5, 0.9999999, "8", "20", 0, 12s},
      {"the cap holds with jitter", 0.5, 0.9999999, "600", "600", 0, 600s},
      {"the cap, near its end", 0.5, 0.9999999, "500", "590", 0, 600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b = Make(c.jitter, {c.draw});
    RetryAfterHolds holds = Holds();
    holds.Refused(ab[0], 503, c.a_after, t0);
    holds.Refused(ab[1], 503, c.b_after, t0);
    DialPlan plan = PlanDial(ab, 0, 1s, b, holds, t0);
    EXPECT_EQ(plan.index, c.want_index);
    EXPECT_EQ(plan.pause, c.want_pause);
    ASSERT_EQ(plan.passed_over.size(), 1u) << "the other one";
    EXPECT_EQ(plan.passed_over[0].url, ab[1 - c.want_index]);
  }
  // One URL: the hub's time, at least, and never past the cap.
  Backoff b = Make(0.5, {0.9999999});
  RetryAfterHolds holds = Holds();
  holds.Refused("wss://a/ws", 503, "5", t0);
  EXPECT_EQ(PlanDial({"wss://a/ws"}, 0, 1s, b, holds, t0).pause, 7500ms);
  EXPECT_EQ(PlanDial({"wss://a/ws"}, 0, 8s, b, holds, t0).pause, 8s) << "the longer pause";
  holds.Refused("wss://a/ws", 503, "86400", t0);
  EXPECT_EQ(PlanDial({"wss://a/ws"}, 0, 1s, b, holds, t0).pause, 600s);
  // The sequence's own pauses are capped too, should its longest step be set past the cap.
  Backoff slow(1s, 1h, 0.5, Draws({0.9999999}));
  for (int i = 0; i < 16; i++) {
    slow.AttemptFailed();
    EXPECT_LE(slow.Next(), kLongestPause);
  }
}

TEST(ParseRetryAfter, SecondsAndDates) {
  EXPECT_EQ(ParseRetryAfter("0", kNow), 0s);
  EXPECT_EQ(ParseRetryAfter("600", kNow), 600s);
  EXPECT_EQ(ParseRetryAfter("601", kNow), 600s);
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", kNow), 0s);
  EXPECT_EQ(ParseRetryAfter(FormatHTTPDate(static_cast<int64_t>(kNow) + 90), kNow - 0.25), 90250ms);
  EXPECT_EQ(ParseRetryAfter(FormatHTTPDate(static_cast<int64_t>(kNow) + 3600), kNow), 600s);
  for (const char* bad : {"", " ", "5s", "+5", "0x10", "five", "Sun, 06 Nov 1994"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseRetryAfter(bad, kNow), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrovan
