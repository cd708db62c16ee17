/*
 * Puts a sink in place of the log output for the object's lifetime and keeps each entry in a list
 * under a mutex, waking waiters as entries arrive.
 */
#include "test/support/log_capture.h"

#include "common/base/log.h"

namespace kestrovan {

LogCapture::LogCapture() {
  SetLogSinkForTest([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  });
}

// Must run before the members go, as the sink holds this.
LogCapture::~LogCapture() { SetLogSinkForTest(nullptr); }

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

size_t LogCapture::Count(std::string_view text) {
  size_t n = 0;
  for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
  return n;
}

// The returned index plus one, given as from, finds the next match.
std::optional<size_t> LogCapture::WaitFor(std::string_view text, Clock::duration timeout,
                                          size_t from) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    for (size_t i = from; i < lines_.size(); i++) {
      if (lines_[i].find(text) != std::string::npos) return i;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look, for an entry that came just as the time ran out.
      for (size_t i = from; i < lines_.size(); i++) {
        if (lines_[i].find(text) != std::string::npos) return i;
      }
      return std::nullopt;
    }
  }
}

}  // namespace kestrovan
