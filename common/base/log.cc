#include "common/base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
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

// An entry's priority by its text: the first row whose beginning (and, when given, inner text)
// the message has. More particular rows stand before the general ones ("Failed to send ..." is a
// warning, other "Failed to ..." lines are errors).
struct PriorityRule {
  std::string_view starts;
  std::string_view contains;  // empty: any
  LogPriority priority;
};
constexpr PriorityRule kPriorityRules[] = {
    // The hub's link and the hub's input: the satellite retries, answers or ignores.
    {"WARNING: ", "", LogPriority::kWarning},
    {"Connection error: ", "", LogPriority::kWarning},
    {"Read error: ", "", LogPriority::kWarning},
    {"Connection closed unexpectedly: ", "", LogPriority::kWarning},
    {"", " of being cancelled; they are left to finish on their own", LogPriority::kWarning},
    {"Jobs still running after the stop are left to end with the process", "",
     LogPriority::kWarning},
    {"Refused failover Hub list from server: ", "", LogPriority::kWarning},
    {"Dropped the failover Hub list from server: ", "", LogPriority::kWarning},
    {"Failed to unmarshal ", "", LogPriority::kWarning},
    {"Failed to send response back to Hub: ", "", LogPriority::kWarning},
    {"Failed to send metric submission to Hub: ", "", LogPriority::kWarning},
    {"Hub refused ", "", LogPriority::kWarning},
    {"Hub could not take ", " metric submissions for now", LogPriority::kWarning},
    {"Hub takes no metric submission for now", "", LogPriority::kWarning},
    {"Hub has not answered any metric submission on this connection", "", LogPriority::kWarning},
    {"Hub has not answered metric submissions for ", "", LogPriority::kWarning},
    {"Dropped metric submission of task ", "", LogPriority::kWarning},
    {"Queued ", " metric submissions again behind the others", LogPriority::kWarning},
    {"Delivery stalled: ", "", LogPriority::kWarning},
    {"Skipped ", " schedule runs: ", LogPriority::kWarning},
    {"Job execution failed: ", "", LogPriority::kWarning},
    {"[Server Schedule] Rejecting task ", "", LogPriority::kWarning},
    {"Skipping scheduled task ", "", LogPriority::kWarning},
    {"Received SIGHUP; there is no configuration file to reload", "", LogPriority::kWarning},
    // Results dropped to keep the cap, or lost to an interrupted write.
    {"Result cache file ", " ended in an incomplete entry", LogPriority::kWarning},
    {"Result cache file ", " reached its limit of ", LogPriority::kWarning},
    {"Result cache file ", " could not be rewritten for lack of disk space", LogPriority::kWarning},
    // The satellite's own work failed: its files, its threads, its start.
    {"Result cache file ", " was damaged (", LogPriority::kError},
    {"Reloading configuration from ", " failed, running on unchanged: ", LogPriority::kError},
    {"Error loading config file: ", "", LogPriority::kError},
    {"Failed to ", "", LogPriority::kError},
    {"Unexpected failure ", "", LogPriority::kError},
};

// One write for the whole line where the pipe or file takes it.
void WriteLine(const std::string& line) {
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

// Whether standard error is the journal's stream, read once.
bool StderrIsJournal() {
  static const bool journal = IsJournalStream(getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return journal;
}

}  // namespace

LogPriority LogPriorityOf(std::string_view message) {
  for (const PriorityRule& rule : kPriorityRules) {
    if (message.substr(0, rule.starts.size()) != rule.starts) continue;
    if (!rule.contains.empty() &&
        message.find(rule.contains, rule.starts.size()) == std::string_view::npos) {
      continue;
    }
    return rule.priority;
  }
  return LogPriority::kInfo;
}

bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  std::string_view text(journal_stream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  auto parse = [](std::string_view part, unsigned long long* out) {
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *out);
    return ec == std::errc() && end == part.data() + part.size() && !part.empty();
  };
  if (!parse(text.substr(0, colon), &dev) || !parse(text.substr(colon + 1), &ino)) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string LogPrefix(long long unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm_local {};
  localtime_r(&t, &tm_local);
  char buf[32];
  size_t n = strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &tm_local);
  return std::string(buf, n);
}

void Log(std::string_view message) { Log(LogPriorityOf(message), message); }

void Log(LogPriority priority, std::string_view raw) {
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
  std::string line;
  if (StderrIsJournal()) {
    // The journal takes the priority from the line and stamps the time itself.
    line.reserve(message.size() + 4);
    line.push_back('<');
    line.push_back(static_cast<char>('0' + static_cast<int>(priority)));
    line.push_back('>');
    line.append(message);
    line.push_back('\n');
    WriteLine(line);
    return;
  }
  // The prefix changes once a second: each thread keeps the last one it made.
  thread_local long long prefix_second = -1;
  thread_local std::string prefix;
  const long long now = static_cast<long long>(time(nullptr));
  if (now != prefix_second) {
    prefix = LogPrefix(now);
    prefix_second = now;
  }
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix);
  line.append(message);
  line.push_back('\n');
  WriteLine(line);
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void RunLoggingFailures(std::string_view where, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Log(LogPriority::kError, "Unexpected failure " + std::string(where) + ": " + e.what());
  } catch (...) {
    Log(LogPriority::kError, "Unexpected failure " + std::string(where));
  }
}

}  // namespace kestrovan
