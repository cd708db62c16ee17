// Lock wrappers with clang's thread-safety annotations (checked by a clang build with
// -Wthread-safety; g++ ignores them), and two small synchronisation helpers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#if defined(__clang__)
#define KS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KS_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KS_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) KS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TRY_ACQUIRE(...) KS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

namespace kestrovan {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : lock_(mu->native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // For condition variable waits.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Counts tasks in flight; Wait blocks until the count is zero.
class WaitGroup {
 public:
  // One count for as long as the returned handle, or any copy of it, lives: released when the
  // last copy goes, however the task ends (an exception included). The group must outlive it.
  std::shared_ptr<void> Hold() {
    Add();
    return std::shared_ptr<void>(nullptr, [this](void*) { Done(); });
  }
  void Add(int64_t n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // Waits at most d; returns whether the count reached zero.
  template <class Duration>
  bool WaitFor(Duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace kestrovan
