// A pool of worker threads, with or without a bound on how many run at once.
//
// Submit hands the task to an idle worker or, when none is idle, starts a new one. Without a
// bound, tasks run concurrently without limit and a slow task never delays another; with one,
// at most that many run at once and the others wait their turn in the order they came. Workers
// that stay idle for the idle timeout end, so an idle agent keeps no spare threads. Workers have
// the large stack of thread.h. If the system refuses a new thread while no worker is alive, the
// task runs on the caller's thread (Submit) or is handed back (TrySubmit).
//
// Thread safety: Submit may be called from any thread. The destructor waits for every task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrovan {

class TaskPool {
 public:
  static constexpr size_t kUnbounded = static_cast<size_t>(-1);
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                    size_t max_threads = kUnbounded);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Submit(std::function<void()> task);
  // Like Submit, except that when the system refuses a new thread the task is left in `task`
  // for the caller and false is returned. A task may belong to a group (not 0) whose waiting
  // tasks can be dropped together.
  bool TrySubmit(std::function<void()>& task, uint64_t group = 0);
  // Drops the tasks of the group that wait for a worker (they are destroyed without running, on
  // the calling thread). Returns how many went.
  size_t DropGroup(uint64_t group);

  // Number of worker threads alive right now (for tests and benchmarks).
  size_t ThreadCount();
  // Tasks running right now, and tasks waiting for a worker.
  size_t Running();
  size_t Waiting();

 private:
  void Worker();

  const std::chrono::milliseconds idle_timeout_;
  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  struct Queued {
    std::function<void()> fn;
    uint64_t group = 0;
  };
  std::deque<Queued> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrovan
