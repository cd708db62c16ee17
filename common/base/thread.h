// Threads with a large stack.
//
// Messages from the hub may nest JSON values up to 10000 levels deep, and the generic value code
// walks them recursively; every thread that handles hub data is therefore started here, with a
// stack reservation far beyond what that needs (only touched pages cost memory).
#pragma once

#include <functional>

#include "common/base/error.h"

namespace kestrovan {

// 64 MiB where the address space is large. A 32-bit process has about 3 GiB for everything, and
// 64 MiB reservations ran it out at about 60 threads (the job pool alone may want 256): there the
// reservation is 16 MiB, still four times what the deepest message takes on armhf (2 to 4 MiB in
// a release build, 4 to 8 MiB with UndefinedBehaviorSanitizer).
constexpr size_t kLargeStackBytes = sizeof(void*) >= 8 ? size_t{64} << 20 : size_t{16} << 20;
// For threads that never touch hub data and do little (signals, timers, the status writer).
constexpr size_t kSmallStackBytes = size_t{256} << 10;

// Starts fn on a new detached thread. Fails when the system refuses a new thread.
Status StartDetachedThread(std::function<void()> fn, size_t stack_bytes = kLargeStackBytes);

// A joinable thread with the large stack; joins in its destructor.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Status Start(std::function<void()> fn, size_t stack_bytes = kLargeStackBytes);
  void Join();
  bool joinable() const { return started_; }

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

}  // namespace kestrovan
