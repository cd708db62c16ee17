#include "common/base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, TasksRunConcurrentlyWithoutLimit) {
  TaskPool pool(200ms);
  constexpr int kTasks = 64;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < kTasks; i++) {
    pool.Submit([&] {
      std::unique_lock<std::mutex> lock(mu);
      started++;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    // Every task must be running at once: none waits for another to finish.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == kTasks; }));
    release = true;
    cv.notify_all();
  }
}

TEST(TaskPool, IdleWorkersAreReusedThenEnd) {
  TaskPool pool(100ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; i++) {
    pool.Submit([&] { done++; });
    while (done < i + 1) std::this_thread::yield();
  }
  EXPECT_LE(pool.ThreadCount(), 2u);
  for (int i = 0; i < 100 && pool.ThreadCount() > 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.ThreadCount(), 0u);
}

TEST(TaskPool, ThrowingTaskDoesNotKillThePool) {
  TaskPool pool;
  std::atomic<bool> ran{false};
  pool.Submit([] { throw std::runtime_error("boom"); });
  pool.Submit([&] { ran = true; });
  for (int i = 0; i < 500 && !ran; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kestrovan
