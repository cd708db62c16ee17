// Collects the log entries of the code under test (in-process tests).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"

namespace kestrovan {

class LogCapture {
 public:
  LogCapture();   // entries go here instead of standard error
  ~LogCapture();  // back to standard error

  std::vector<std::string> Lines();
  size_t Count(std::string_view text);
  // Waits for an entry containing text at or after index from; returns its index.
  std::optional<size_t> WaitFor(std::string_view text, Clock::duration timeout, size_t from = 0);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kestrovan
