// What the result-queue scenarios share: queue files written before the satellite starts, the
// hub's event lines read back, and the bytes a process wrote to storage.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/base/error.h"

namespace kestrovan::bench {

constexpr int64_t kFirstTimestamp = 1700000000;
constexpr char kCacheFile[] = "kestrovan-satellite-cache.json";

struct QueueFile {
  int64_t entries = 0;
  int64_t bytes = 0;  // size of the file
};

// Writes a queue of scheduled ping results (sample_result.h; timestamps kFirstTimestamp + i, task
// ids task_prefix + i % 10) to path, in pieces so that the driver never holds the whole file: n
// entries, or as many as the file holds without passing max_bytes when that is not 0.
Expected<QueueFile> WriteQueue(const std::string& path, int64_t n, int64_t max_bytes = 0,
                               const std::string& task_prefix = "sched-ping-");

// The timestamp of the submission in a hub event line ("received from #N: ..."), or -1; *conn
// gets N.
int64_t SubmissionStamp(const std::string& line, uint64_t* conn);

// Bytes the process has caused to be written to storage (write_bytes of /proc/PID/io), or -1.
long long WriteBytes(pid_t pid);

// Entries in a cache file, counted by their first key (the encoder writes "task_id" first), and
// those of them whose task id begins with prefix.
struct EntryCount {
  long all = 0;
  long with_prefix = 0;
  int64_t prefix_bytes = 0;  // the text of those, in the file
};
EntryCount CountEntries(const std::string& path, const std::string& prefix = "");

// A loopback port nobody listens on (bound and released).
uint16_t FreePort();

// The size of a file, or 0 when it is missing.
int64_t FileSize(const std::string& path);

}  // namespace kestrovan::bench
