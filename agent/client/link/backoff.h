// The pause between connection attempts to the hub.
//
// The pauses follow a fixed sequence: the first pause (1 s) after a connection that was up, and
// after failed attempts 1, 2, 4, ... up to the longest (30 s). With a jitter j in (0, 1], each
// pause d is drawn uniformly from [d(1-j), d(1+j)] instead, so that satellites that all lost
// their hub in the same instant do not all dial again in the same instant. A hub that refuses
// the upgrade with 503 or 429 and a Retry-After of R (seconds, or an HTTP date; taken at most as
// 10 minutes) is not dialled again before R has passed: when R is longer than d the pause is
// drawn from [R, R(1+j)], so that a fleet told to come back after R spreads out after it, never
// before; otherwise d's rule applies, and the pause is at least R.
//
// Pauses are whole milliseconds; with jitter 0 and no Retry-After they are exactly the sequence.
// The random source and the wall clock (for HTTP dates) are injectable for tests.
//
// Thread safety: none; the reconnect loop owns its Backoff.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/base/context.h"

namespace kestrovan {

constexpr Clock::duration kLongestRetryAfter = std::chrono::minutes(10);

class Backoff {
 public:
  // Uniform in [0, 1).
  using Random = std::function<double()>;
  // Seconds since the Unix epoch, with their fraction.
  using WallClock = std::function<double()>;

  // An empty random source draws from a generator seeded by RandomSeed(); an empty clock reads
  // the system's wall clock.
  Backoff(Clock::duration first, Clock::duration longest, double jitter, Random random = {},
          WallClock now = {});

  // Applies from the next pause on. jitter is in [0, 1].
  void SetJitter(double jitter);

  // What ended the attempt just made: the loop reports exactly one of these before each Next.
  //
  // A connection that was up has ended: the next pause is the first.
  void ConnectionWasUp();
  // The attempt failed; status is the HTTP status of the hub's answer to the upgrade (0 without
  // one) and retry_after its Retry-After header (empty without one).
  void AttemptFailed(int status = 0, std::string_view retry_after = {});
  // The loop restarts with new settings: the next pause is the first, as after a connection.
  void Restart();

  // The pause to take now, before the next dial. The one after it grows.
  Clock::duration Next();

 private:
  Clock::duration jittered(Clock::duration lo, Clock::duration hi);

  const Clock::duration first_, longest_;
  double jitter_;
  Random random_;
  WallClock now_;
  Clock::duration step_;                      // the next pause of the sequence
  std::optional<Clock::duration> asked_for_;  // by the hub, for the next pause
};

// The delay a Retry-After value asks for, relative to now (seconds since the epoch) for an HTTP
// date; at most kLongestRetryAfter, and zero for a date in the past. Empty when the value is
// neither delay-seconds nor an HTTP date.
std::optional<Clock::duration> ParseRetryAfter(std::string_view value, double now);

// 64 bits from the system's random source (getrandom), mixed with the time and the process id:
// satellites started in the same second on the same host, with the same identifier, get
// different seeds.
uint64_t RandomSeed();

}  // namespace kestrovan
