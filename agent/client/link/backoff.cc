#include "agent/client/link/backoff.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

#include "common/base/http_date.h"
#include "common/base/text.h"

namespace kestrovan {
namespace {

using std::chrono::milliseconds;

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// SplitMix64's finaliser: spreads every input bit over the whole word.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t RandomSeed() {
  uint64_t seed = 0;
  // Never waits: at early boot, before the kernel's pool is ready, the time and the process id
  // still tell satellites apart.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) seed = 0;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t local = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL +
                   static_cast<uint64_t>(ts.tv_nsec) + (static_cast<uint64_t>(getpid()) << 40);
  return seed ^ Mix(local ^ reinterpret_cast<uintptr_t>(&local));
}

std::optional<Clock::duration> ParseRetryAfter(std::string_view value, double now) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return std::nullopt;
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(kLongestRetryAfter);
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // delay-seconds; a number past the longest is the longest, however many digits it has.
    int64_t secs = 0;
    for (char c : v) {
      secs = secs * 10 + (c - '0');
      if (secs > longest.count()) return kLongestRetryAfter;
    }
    return std::chrono::seconds(secs);
  }
  std::optional<int64_t> date = ParseHTTPDate(v);
  if (!date) return std::nullopt;
  const double delay = static_cast<double>(*date) - now;
  if (delay <= 0) return Clock::duration::zero();
  if (delay >= static_cast<double>(longest.count())) return kLongestRetryAfter;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
}

Backoff::Backoff(Clock::duration first, Clock::duration longest, double jitter, Random random)
    : first_(first), longest_(longest), jitter_(jitter), random_(std::move(random)), step_(first) {
  if (!random_) {
    random_ = [gen = std::mt19937_64(RandomSeed())]() mutable {
      return static_cast<double>(gen() >> 11) * 0x1.0p-53;
    };
  }
}

void Backoff::SetJitter(double jitter) { jitter_ = jitter; }

void Backoff::ConnectionWasUp() { step_ = first_; }

void Backoff::AttemptFailed() {
  // Nothing to reset: the step doubles as each pause is taken (Next).
}

void Backoff::Restart() { ConnectionWasUp(); }

Clock::duration Backoff::jittered(Clock::duration lo, Clock::duration hi) {
  // Whole milliseconds within [lo, hi] (the lower end when they are less than one apart).
  const auto lo_ms = std::chrono::ceil<milliseconds>(lo);
  const auto hi_ms = std::max(lo_ms, std::chrono::floor<milliseconds>(hi));
  const double u = std::clamp(random_(), 0.0, 1.0);
  const double drawn = static_cast<double>(lo.count()) + u * static_cast<double>((hi - lo).count());
  auto pause = std::chrono::round<milliseconds>(Clock::duration(static_cast<int64_t>(drawn)));
  return std::clamp(pause, lo_ms, hi_ms);
}

namespace {

Clock::duration Scaled(Clock::duration x, double f) {
  return Clock::duration(static_cast<Clock::rep>(std::llround(static_cast<double>(x.count()) * f)));
}

}  // namespace

Clock::duration Backoff::Next() {
  const Clock::duration d = step_;
  step_ = std::min(step_ * 2, longest_);
  const double j = std::clamp(jitter_, 0.0, 1.0);
  const Clock::duration pause = j == 0 ? d : jittered(Scaled(d, 1 - j), Scaled(d, 1 + j));
  return std::min<Clock::duration>(pause, kLongestPause);
}

Clock::duration Backoff::AtLeast(Clock::duration d) {
  const double j = std::clamp(jitter_, 0.0, 1.0);
  const Clock::duration lo = std::min<Clock::duration>(d, kLongestPause);
  const Clock::duration hi = std::min<Clock::duration>(Scaled(lo, 1 + j), kLongestPause);
  if (j == 0 || hi <= lo) {
    return std::min<Clock::duration>(std::chrono::ceil<milliseconds>(lo), kLongestPause);
  }
  return jittered(lo, hi);
}

RetryAfterHolds::RetryAfterHolds(WallClock now) : now_(std::move(now)) {
  if (!now_) now_ = WallSeconds;
}

void RetryAfterHolds::Refused(const std::string& url, int status, std::string_view retry_after,
                              Clock::time_point now) {
  if ((status != 503 && status != 429) || retry_after.empty()) return;
  const std::optional<Clock::duration> delay = ParseRetryAfter(retry_after, now_());
  if (!delay || *delay <= Clock::duration::zero()) return;
  // A new answer replaces the hold of the last one, shorter or longer: it is the hub's latest
  // word.
  until_[url] = Hold{now + *delay, false};
}

Clock::duration RetryAfterHolds::HeldFor(const std::string& url, Clock::time_point now) const {
  auto it = until_.find(url);
  if (it == until_.end() || it->second.until <= now) return Clock::duration::zero();
  return it->second.until - now;
}

bool RetryAfterHolds::FirstPassOver(const std::string& url, Clock::time_point now) {
  auto it = until_.find(url);
  if (it == until_.end() || it->second.until <= now || it->second.passed_over) return false;
  it->second.passed_over = true;
  return true;
}

void RetryAfterHolds::Expire(Clock::time_point now) {
  for (auto it = until_.begin(); it != until_.end();) {
    it = it->second.until <= now ? until_.erase(it) : std::next(it);
  }
}

DialPlan PlanDial(const std::vector<std::string>& urls, size_t from, Clock::duration pause,
                  Backoff& backoff, RetryAfterHolds& holds, Clock::time_point now) {
  holds.Expire(now);
  DialPlan plan;
  const size_t n = urls.size();
  std::optional<size_t> free;
  // The URL free soonest, should every one be held back past the pause.
  size_t soonest = from % n;
  Clock::duration soonest_held = Clock::duration::max();
  for (size_t k = 0; k < n && !free; k++) {
    const size_t i = (from + k) % n;
    const Clock::duration held = holds.HeldFor(urls[i], now);
    if (held <= pause) {
      free = i;
    } else if (held < soonest_held) {
      soonest = i;
      soonest_held = held;
    }
  }
  plan.index = free.value_or(soonest);
  plan.pause = free ? pause : backoff.AtLeast(soonest_held);
  // Named once per hold: the URLs on the way to the one dialled (all others, when every one is
  // held back).
  for (size_t k = 0; k < n; k++) {
    const size_t i = (from + k) % n;
    if (free && i == *free) break;
    if (i == plan.index || urls[i] == urls[plan.index]) continue;
    if (holds.FirstPassOver(urls[i], now)) {
      plan.passed_over.push_back({urls[i], holds.HeldFor(urls[i], now)});
    }
  }
  return plan;
}

}  // namespace kestrovan
