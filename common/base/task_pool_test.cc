#include "common/base/task_pool.h"

#include "common/base/timer_queue.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // Every task must be running at once: none waits for another to finish. They are released
    // either way, so that a shortfall fails the test instead of hanging it.
    std::unique_lock<std::mutex> lock(mu);
    bool all = cv.wait_for(lock, 10s, [&] { return started == kTasks; });
    EXPECT_TRUE(all) << started << " of " << kTasks << " tasks started";
    release = true;
    cv.notify_all();
  }
}

// With a bound, no more tasks run at once than it allows, the others wait, and all of them run;
// with one worker they visibly run in the order they were submitted.
TEST(TaskPool, BoundedPoolRunsTasksInTurn) {
  {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, done = 0;
    bool release = false;
    TaskPool pool(200ms, 3);  // destroyed first: it waits for its workers
    for (int i = 0; i < 10; i++) {
      pool.Submit([&] {
        std::unique_lock<std::mutex> lock(mu);
        started++;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        done++;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 3; }));
    lock.unlock();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(pool.ThreadCount(), 3u);
    EXPECT_EQ(pool.Waiting(), 7u);
    lock.lock();
    EXPECT_EQ(started, 3) << "a fourth ran";
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 10; }));
    lock.unlock();
  }
  std::mutex mu;
  std::vector<int> order;
  TaskPool one(200ms, 1);
  for (int i = 0; i < 10; i++) {
    one.Submit([&, i] {
      std::this_thread::sleep_for(1ms);
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    });
  }
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (order.size() == 10) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(TaskPool, IdleWorkersAreReusedThenEnd) {
  TaskPool pool(100ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; i++) {
    pool.Submit([&] { done++; });
    // Until the worker is idle again (a slow machine, or emulation, may still have it inside the
    // task's return): the next task is then its own.
    while (done < i + 1 || pool.Running() > 0) std::this_thread::yield();
  }
  EXPECT_LE(pool.ThreadCount(), 2u);
  for (int i = 0; i < 500 && pool.ThreadCount() > 0; i++) std::this_thread::sleep_for(20ms);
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

// Makes every later thread creation of the calling process fail with EAGAIN, as on a system out
// of threads. For a forked child only: it cannot be undone.
bool RefuseNewThreads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(TaskPool, RefusedThreadLeavesTheTaskToTheCaller) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child forked from a process with threads when it starts one.
  GTEST_SKIP() << "needs a fork of a process with threads";
#endif
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!RefuseNewThreads()) _exit(2);
    TaskPool pool;
    bool ran = false;
    std::function<void()> task = [&] { ran = true; };
    // TrySubmit hands the task back unrun; the caller decides where it runs.
    if (pool.TrySubmit(task) || !task || ran) _exit(3);
    task();
    if (!ran) _exit(4);
    // Submit runs it on the caller's thread instead.
    bool ran_inline = false;
    pool.Submit([&] { ran_inline = true; });
    _exit(ran_inline ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  if (WEXITSTATUS(status) == 2) {
    // qemu-user refuses every seccomp filter (it would filter the emulator's own calls).
    GTEST_SKIP() << "a seccomp filter cannot be installed here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TimerQueue, FiresInTimeOrderAndDropsCancelledGroups) {
  TimerQueue timers;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard<std::mutex> lock(mu);
      fired.push_back(what);
      cv.notify_all();
    };
  };
  auto now = Clock::now();
  timers.At(now + 150ms, 1, note("b"));
  timers.At(now + 50ms, 1, note("a"));
  timers.At(now + 100ms, 2, note("dropped"));
  timers.At(now + 200ms, 2, note("dropped too"));
  timers.At(Clock::time_point::max(), 1, note("never"));
  timers.CancelGroup(2);
  EXPECT_EQ(timers.Size(), 3u);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired.size() == 2; }));
  }
  std::this_thread::sleep_for(150ms);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
}

TEST(TimerQueue, TimeArithmeticSaturates) {
  const auto far = std::chrono::seconds(std::numeric_limits<int64_t>::max() / 1000000000);
  EXPECT_EQ(AddSaturating(Clock::now(), far), Clock::time_point::max());
  EXPECT_EQ(AddSaturating(Clock::time_point::max(), std::chrono::seconds(1)),
            Clock::time_point::max());
  auto t = Clock::now();
  EXPECT_EQ(AddSaturating(t, std::chrono::seconds(60)), t + std::chrono::seconds(60));
}

}  // namespace
}  // namespace kestrovan
