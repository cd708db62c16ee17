/*
 * Prepares queue files for a satellite to find at its start and reads back what became of them.
 * WriteQueue gives each entry its own timestamp, so the number SubmissionStamp takes from a hub
 * line can be traced to an entry by subtracting kFirstTimestamp. CountEntries looks at what a
 * cache file still holds, and the remaining helpers supply storage and port figures.
 */
#include "bench/queue_files.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "bench/sample_result.h"
#include "common/metrics/schedule.h"
#include "common/platform/files.h"

namespace kestrovan::bench {

// Counts both brackets from the start, so max_bytes bounds the finished file. With elements of 300
// bytes the size goes 302, then 603 with the comma. An n of 0 writes "[]".
Expected<QueueFile> WriteQueue(const std::string& path, int64_t n, int64_t max_bytes,
                               const std::string& task_prefix) {
  const std::string result = SamplePingResultJSON();
  AtomicFileWriter out;
  if (Status st = out.Open(path); !st.ok()) return st.error();
  QueueFile q;
  q.bytes = 2;  // the brackets
  std::string piece = "[";
  for (int64_t i = 0; i < n; i++) {
    MetricSubmission m;
    m.TaskID = task_prefix + std::to_string(i % 10);
    m.AgentID = "bench-satellite";
    m.Method = "ping";
    m.Timestamp = kFirstTimestamp + i;
    m.Result = result;
    std::string element = EncodeSubmission(m);
    const int64_t grows = static_cast<int64_t>(element.size()) + (i > 0 ? 1 : 0);
    if (max_bytes > 0 && q.bytes + grows > max_bytes) break;
    if (i > 0) piece += ',';
    piece += element;
    q.bytes += grows;
    q.entries++;
    if (piece.size() > (4 << 20)) {
      if (Status st = out.Write(piece); !st.ok()) return st.error();
      piece.clear();
    }
  }
  piece += ']';
  if (Status st = out.Write(piece); !st.ok()) return st.error();
  if (Status st = out.Commit(); !st.ok()) return st.error();
  return q;
}

// Uses the last id in the line. On -1, *conn is left as it was.
int64_t SubmissionStamp(const std::string& line, uint64_t* conn) {
  static constexpr std::string_view kFrom = "received from #", kId = "\"id\":\"metric-";
  if (line.rfind(kFrom, 0) != 0) return -1;
  size_t at = line.rfind(kId);
  if (at == std::string::npos) return -1;
  if (conn) *conn = strtoull(line.c_str() + kFrom.size(), nullptr, 10);
  return atoll(line.c_str() + at + kId.size());
}

long long WriteBytes(pid_t pid) {
  auto io = ReadFile("/proc/" + std::to_string(pid) + "/io");
  if (!io.ok()) return -1;
  // The leading newline excludes "cancelled_write_bytes:"; 13 is the key's length.
  size_t at = io->find("\nwrite_bytes:");
  return at == std::string::npos ? -1 : atoll(io->c_str() + at + 13);
}

// Measures an element from its key to the comma before the next: starts at 1 and 302 give 301 - 1
// = 300 bytes. An unreadable file or empty prefix leaves the prefix counts at 0.
EntryCount CountEntries(const std::string& path, const std::string& prefix) {
  static constexpr std::string_view kKey = "{\"task_id\":\"";
  EntryCount c;
  auto text = ReadFile(path);
  if (!text.ok()) return c;
  size_t at = text->find(kKey);
  while (at != std::string::npos) {
    size_t next = text->find(kKey, at + 1);
    // An element runs to the comma before the next one, or to the closing bracket.
    size_t end = next == std::string::npos ? text->rfind(']') : next - 1;
    c.all++;
    if (!prefix.empty() && text->compare(at + kKey.size(), prefix.size(), prefix) == 0) {
      c.with_prefix++;
      c.prefix_bytes += static_cast<int64_t>(end - at);
    }
    at = next;
  }
  return c;
}

// Binding to port 0 makes the kernel choose one, which getsockname reads back.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int64_t FileSize(const std::string& path) {
  Expected<FileInfo> info = Stat(path);
  return info.ok() ? info->size : 0;
}

}  // namespace kestrovan::bench
