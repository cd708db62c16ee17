#include "common/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>

#include "common/base/text.h"

namespace kestrovan {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string LogPrefix(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm_local {};
  localtime_r(&t, &tm_local);
  char buf[32];
  size_t n = strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &tm_local);
  return std::string(buf, n);
}

void Log(std::string_view raw) {
  // One entry is one line: a line feed or an escape sequence from outside text (a close reason,
  // a hub's method name, a tool's output) never starts a line of its own or reaches a terminal.
  std::string escaped;
  if (!IsPrintable(raw)) escaped = EscapeUnprintable(raw);
  std::string_view message = escaped.empty() ? raw : std::string_view(escaped);
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
      Sink()(message);
      return;
    }
  }
  // The prefix changes once a second: each thread keeps the last one it made.
  thread_local long long prefix_second = -1;
  thread_local std::string prefix;
  const long long now = static_cast<long long>(time(nullptr));
  if (now != prefix_second) {
    prefix = LogPrefix(now);
    prefix_second = now;
  }
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix);
  line.append(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void RunLoggingFailures(std::string_view where, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Log("Unexpected failure " + std::string(where) + ": " + e.what());
  } catch (...) {
    Log("Unexpected failure " + std::string(where));
  }
}

}  // namespace kestrovan
