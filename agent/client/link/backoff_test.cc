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
  return Backoff(1s, 30s, jitter, Draws(std::move(draws)), [] { return kNow; });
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
  // A refusal without Retry-After, or one of another status, changes nothing.
  b.AttemptFailed(401, "120");
  EXPECT_EQ(b.Next(), 2s);
  b.AttemptFailed(503, "junk");
  EXPECT_EQ(b.Next(), 4s);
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

TEST(Backoff, AHubThatAsksForTime) {
  const std::string in5s = FormatHTTPDate(static_cast<int64_t>(kNow) + 5);
  struct Case {
    std::string name;
    double jitter, draw;
    int failures_before;  // failed attempts already paused for (the sequence's position)
    int status;
    std::string retry_after;
    Clock::duration want;
  } cases[] = {
      {"seconds, no jitter", 0, 0.5, 0, 503, "5", 5s},
      {"seconds, lowest draw", 0.5, 0.0, 0, 503, "5", 5s},
      {"seconds, highest draw", 0.5, 0.9999999, 0, 503, "5", 7500ms},
      {"429 alike", 0.5, 0.5, 0, 429, "5", 6250ms},
      {"an HTTP date", 0.5, 0.0, 0, 503, in5s, 5s},
      {"an HTTP date, highest draw", 0.5, 0.9999999, 0, 503, in5s, 7500ms},
      {"blanks around", 0, 0.5, 0, 503, " 5 ", 5s},
      {"at most ten minutes", 0, 0.5, 0, 503, "86400", 600s},
      {"a number of any length", 0, 0.5, 0, 503, "99999999999999999999999999", 600s},
      {"shorter than the pause: the pause, drawn", 0.5, 0.75, 3, 503, "5", 10s},
      {"shorter than the pause but longer than the draw", 0.5, 0.0, 3, 503, "5", 5s},
      {"a date in the past", 0, 0.5, 0, 503, FormatHTTPDate(static_cast<int64_t>(kNow) - 60), 1s},
      {"junk", 0, 0.5, 0, 503, "junk", 1s},
      {"a fraction", 0, 0.5, 0, 503, "5.5", 1s},
      {"negative", 0, 0.5, 0, 503, "-5", 1s},
      {"another status", 0, 0.5, 0, 500, "5", 1s},
      {"401", 0, 0.5, 0, 401, "5", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b = Make(c.jitter, {c.draw});
    for (int i = 0; i < c.failures_before; i++) {
      b.AttemptFailed();
      (void)b.Next();
    }
    b.AttemptFailed(c.status, c.retry_after);
    EXPECT_EQ(b.Next(), c.want);
  }

  // The request holds for one pause; the sequence goes on beneath it.
  Backoff b = Make(0);
  b.AttemptFailed(503, "20");
  EXPECT_EQ(b.Next(), 20s);
  b.AttemptFailed();
  EXPECT_EQ(b.Next(), 2s);
  b.AttemptFailed(503, "3");
  EXPECT_EQ(b.Next(), 4s);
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
