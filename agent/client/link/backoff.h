// The pause between connection attempts to the hub, and which hub of the failover list to dial
// after it.
//
// The pauses follow a fixed sequence: 1, 2, 4, ... up to the longest (30 s) while attempts fail,
// and the first again (1 s) after a connection that was up. With a jitter j in (0, 1], each pause
// d is drawn uniformly from [d(1-j), d(1+j)] instead, so that satellites that all lost their hub
// in the same instant do not all dial again in the same instant. The reconnect loop decides what
// counts as a failed attempt and what as a connection that was up; Backoff only keeps the
// sequence.
//
// A hub that refuses the upgrade with 503 or 429 and a Retry-After of R (seconds, or an HTTP
// date; taken at most as 10 minutes) is not dialled again before R has passed. That is a time of
// the URL that sent it, not a pause of the agent: RetryAfterHolds keeps it by the URL's text, and
// PlanDial passes a URL still held back over for the next one that is not. When every URL of the
// list is held back, the pause before the one free soonest is drawn from [R, R(1+j)], so that a
// fleet told to come back after R spreads out after it, never before. No pause is ever longer
// than 10 minutes, jitter included.
//
// Pauses are whole milliseconds; with jitter 0 they are exactly the sequence. The random source
// and the wall clock (for HTTP dates) are injectable for tests.
//
// Thread safety: none; the reconnect loop owns its Backoff and RetryAfterHolds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"

namespace kestrovan {

// The longest time a hub may ask for with Retry-After, and the longest pause ever taken.
constexpr Clock::duration kLongestRetryAfter = std::chrono::minutes(10);
constexpr Clock::duration kLongestPause = kLongestRetryAfter;

class Backoff {
 public:
  // Uniform in [0, 1).
  using Random = std::function<double()>;

  // An empty random source draws from a generator seeded by RandomSeed().
  Backoff(Clock::duration first, Clock::duration longest, double jitter, Random random = {});

  // Applies from the next pause on. jitter is in [0, 1].
  void SetJitter(double jitter);

  // What ended the attempt just made; the loop reports what it learnt before each Next.
  //
  // A connection that was up: the next pause is the first.
  void ConnectionWasUp();
  // A failed attempt (or a connection that counts as one): the sequence goes on growing.
  void AttemptFailed();
  // The loop restarts with new settings: the next pause is the first, as after a connection.
  void Restart();

  // The pause the sequence asks for now, drawn with the jitter. The one after it grows.
  Clock::duration Next();
  // A pause of at least d: drawn from [d, d(1+j)], and at most kLongestPause.
  Clock::duration AtLeast(Clock::duration d);

 private:
  Clock::duration jittered(Clock::duration lo, Clock::duration hi);

  const Clock::duration first_, longest_;
  double jitter_;
  Random random_;
  Clock::duration step_;  // the next pause of the sequence
};

// The hubs that asked for time, by the text of their URL: the list may be replaced (by the hub,
// by a reload) while a URL is held, and a URL of the new list that is held stays held.
class RetryAfterHolds {
 public:
  // Seconds since the Unix epoch, with their fraction.
  using WallClock = std::function<double()>;

  // An empty clock reads the system's wall clock.
  explicit RetryAfterHolds(WallClock now = {});

  // The hub at url refused the upgrade, at now, with status and its Retry-After header (empty
  // without one): a 503 or 429 with a value that reads holds url back until then.
  void Refused(const std::string& url, int status, std::string_view retry_after,
               Clock::time_point now);
  // How long url is still held back at now; zero when it is not.
  Clock::duration HeldFor(const std::string& url, Clock::time_point now) const;
  // Whether url is held back and has not been passed over in this hold yet; marks it so.
  bool FirstPassOver(const std::string& url, Clock::time_point now);
  // Forgets what no longer holds at now.
  void Expire(Clock::time_point now);
  size_t size() const { return until_.size(); }

 private:
  struct Hold {
    Clock::time_point until;
    bool passed_over = false;
  };
  WallClock now_;
  std::map<std::string, Hold> until_;
};

// Where the loop goes after an attempt, and when.
struct DialPlan {
  size_t index = 0;            // of the URL to dial
  Clock::duration pause{};     // to take before that dial
  struct PassedOver {          // a URL still held back, passed over for the first time in its
    std::string url;           // hold (later passes do not name it again)
    Clock::duration held_for;  // how long it was still held back
  };
  std::vector<PassedOver> passed_over;
};

// From urls[from] on (wrapping around), the first URL that is free once pause (the backoff's)
// has passed; the pause is then that pause. When every URL is held back past it, the one free
// soonest, after backoff.AtLeast(its time). The URLs passed over on the way are named in the
// plan once per hold. urls is not empty.
DialPlan PlanDial(const std::vector<std::string>& urls, size_t from, Clock::duration pause,
                  Backoff& backoff, RetryAfterHolds& holds, Clock::time_point now);

// The delay a Retry-After value asks for, relative to now (seconds since the epoch) for an HTTP
// date; at most kLongestRetryAfter, and zero for a date in the past. Empty when the value is
// neither delay-seconds nor an HTTP date.
std::optional<Clock::duration> ParseRetryAfter(std::string_view value, double now);

// 64 bits from the system's random source (getrandom), mixed with the time and the process id:
// satellites started in the same second on the same host, with the same identifier, get
// different seeds.
uint64_t RandomSeed();

}  // namespace kestrovan
