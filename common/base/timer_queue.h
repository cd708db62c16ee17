// One thread that calls functions at given times: the timers of the server schedules.
//
// Each timer belongs to a group (a generation of schedules, say), and a whole group can be
// cancelled at once: its functions are dropped without being called. The thread starts with the
// first timer and ends when the queue has stayed empty for the idle timeout, so an agent without
// schedules has no such thread.
// Functions run on the timer thread one after another and must be quick: they hand real work to
// a pool.
//
// Thread safety: all methods may be called from any thread, the timer functions included.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "common/base/context.h"
#include "common/base/thread.h"

namespace kestrovan {

// t + d, or the latest time point when that would not fit: a period of centuries never wraps
// around into the past.
Clock::time_point AddSaturating(Clock::time_point t, Clock::duration d);

class TimerQueue {
 public:
  TimerQueue() = default;
  ~TimerQueue() { Stop(); }
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Calls fn at (or soon after) t, unless its group is cancelled first or the queue is stopped.
  void At(Clock::time_point t, uint64_t group, std::function<void()> fn);
  // Drops every timer of the group that has not fired yet.
  void CancelGroup(uint64_t group);
  // Drops every timer and ends the thread; later timers are dropped at once.
  void Stop();
  size_t Size();

 private:
  void Run();

  static constexpr std::chrono::seconds kIdleTimeout{10};

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by time, then by the order they were set.
  std::map<std::pair<Clock::time_point, uint64_t>, std::pair<uint64_t, std::function<void()>>>
      timers_;
  uint64_t next_id_ = 0;
  bool stopped_ = false;
  bool running_ = false;  // the thread is in Run (it may have ended and not been joined yet)
  Thread thread_;
};

}  // namespace kestrovan
