#include "common/base/task_pool.h"
#include "common/base/log.h"
#include "common/base/thread.h"

namespace kestrovan {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout, size_t max_threads)
    : idle_timeout_(idle_timeout), max_threads_(max_threads < 1 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::Submit(std::function<void()> task) {
  if (!TrySubmit(task)) RunLoggingFailures("in a task", task);
}

bool TaskPool::TrySubmit(std::function<void()>& task, uint64_t group) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back({std::move(task), group});
  if (queue_.size() <= idle_) {
    work_cv_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) return true;  // waits its turn
  threads_++;
  if (StartDetachedThread([this] { Worker(); }).ok()) return true;
  threads_--;
  // A worker that is alive takes it in turn; with none, the caller has to.
  if (threads_ > 0) return true;
  task = std::move(queue_.back().fn);
  queue_.pop_back();
  return false;
}

size_t TaskPool::DropGroup(uint64_t group) {
  std::deque<Queued> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::deque<Queued> kept;
    for (auto& q : queue_) (q.group == group ? dropped : kept).push_back(std::move(q));
    queue_.swap(kept);
  }
  return dropped.size();  // what the tasks hold is released here, outside the lock
}

size_t TaskPool::ThreadCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

size_t TaskPool::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_ - idle_;
}

size_t TaskPool::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void TaskPool::Worker() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front().fn);
      queue_.pop_front();
      lock.unlock();
      RunLoggingFailures("in a task", task);
      task = nullptr;  // release captured state before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    idle_++;
    bool woken =
        work_cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    idle_--;
    if (!woken) break;
  }
  threads_--;
  // Notify while holding the lock: once it is released the pool may be destroyed.
  exit_cv_.notify_all();
}

}  // namespace kestrovan
