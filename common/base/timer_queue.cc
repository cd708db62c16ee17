/*
 * Runs callbacks at set times on one thread, which At starts when needed and which ends after an
 * idle period. The timers and the state flags are guarded by mu_, while callbacks run and are
 * destroyed outside it, so they may call At or CancelGroup themselves.
 */
#include "common/base/timer_queue.h"

#include <vector>

#include "common/base/log.h"

namespace kestrovan {

Clock::time_point AddSaturating(Clock::time_point t, Clock::duration d) {
  // Compares against max() - d because t + d could itself overflow.
  if (d.count() > 0 && t > Clock::time_point::max() - d) return Clock::time_point::max();
  if (d.count() < 0 && t < Clock::time_point::min() - d) return Clock::time_point::min();
  return t + d;
}

void TimerQueue::At(Clock::time_point t, uint64_t group, std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) {
    lock.unlock();
    fn = nullptr;  // what it holds is released outside the lock
    return;
  }
  // The id keeps the keys of timers with equal times distinct.
  timers_.emplace(std::make_pair(t, next_id_++), std::make_pair(group, std::move(fn)));
  if (!running_) {
    // A thread that ended for want of timers has released everything but its handle.
    thread_.Join();
    Status st = thread_.Start([this] { Run(); }, kSmallStackBytes);
    running_ = st.ok();
    if (!st.ok()) Log("Failed to start the schedule timers: " + st.error().message());
  }
  cv_.notify_one();
}

void TimerQueue::CancelGroup(uint64_t group) {
  // Declared outside the locked block, so the callbacks are destroyed after the lock is released.
  // One that is already running is no longer in timers_ and is not stopped.
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.first == group) {
        dropped.push_back(std::move(it->second.second));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void TimerQueue::Stop() {
  decltype(timers_) dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped.swap(timers_);
    cv_.notify_all();
  }
  // Joins without the lock, because Run needs mu_ to see stopped_ and finish.
  thread_.Join();
}

size_t TimerQueue::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

void TimerQueue::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    if (timers_.empty()) {
      // No timers for a while: the thread ends, and the next timer starts another.
      if (!cv_.wait_for(lock, kIdleTimeout, [&] { return !timers_.empty() || stopped_; })) break;
      continue;
    }
    auto first = timers_.begin();
    Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      if (when == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, when);
      }
      continue;
    }
    std::function<void()> fn = std::move(first->second.second);
    timers_.erase(first);
    lock.unlock();
    RunLoggingFailures("in a schedule timer", fn);
    fn = nullptr;
    lock.lock();
  }
  // Cleared while mu_ is still held, so At sees either a live thread or the need to start one.
  running_ = false;
}

}  // namespace kestrovan
