#include "common/base/timer_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A timer decades away (a schedule's interval may be centuries) leaves the timer thread asleep.
// Its deadline, in seconds of the monotonic clock, is past what a 32-bit time_t holds: were it
// cut short on the way to the wait, the wait would end at once and the thread would spin.
TEST(TimerQueue, FarTimerWaitsWithoutSpinning) {
  TimerQueue timers;
  bool fired = false;
  for (auto far : {std::chrono::hours(24 * 365 * 70), std::chrono::hours(24 * 365 * 250)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::hours>(far).count());
    timers.At(AddSaturating(Clock::now(), far), 1, [&] { fired = true; });
    std::this_thread::sleep_for(50ms);  // the thread starts and settles into its wait
    const auto cpu_before = ProcessCpuTime();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(500ms);
    const auto cpu = ProcessCpuTime() - cpu_before;
    const auto wall = Clock::now() - wall_before;
    EXPECT_LT(cpu, wall / 4) << "the timer thread used "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()
                             << " ms of CPU in "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()
                             << " ms";
    timers.CancelGroup(1);
  }
  timers.Stop();
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace kestrovan
