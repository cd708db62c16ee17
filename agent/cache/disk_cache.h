// The result disk cache: a persistent first-in, first-out queue of metric submissions kept in one
// JSON file (a compact array, oldest first). Every operation reads the file and every change
// rewrites it whole; nothing is kept in memory between operations.
//
// Writes are crash-safe: the new content goes to a new file in the same folder, is flushed to
// disk and renamed over the old file, so an interrupted write or a full disk never destroys the
// queue. A new file gets mode 0600 (before the umask); an existing file's mode carries over. An
// emptied queue deletes the file.
//
// A file whose content cannot be decoded is kept aside (renamed with a ".damaged-<time>" suffix,
// and logged) before the next Add starts a new queue, so its entries can still be recovered by
// hand. A file that exists but cannot be read for another reason makes Add fail and is left
// untouched.
//
// Thread safety: all operations may be called from any thread; one lock serialises them. Two
// processes using the same file are not coordinated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/sync.h"
#include "common/metrics/schedule.h"

namespace kestrovan {

class DiskCache {
 public:
  explicit DiskCache(std::string path) : path_(std::move(path)) {}

  // Appends one entry at the end of the queue.
  Status Add(const MetricSubmission& submission) EXCLUDES(mu_);
  // The whole queue, oldest first; the file is left unchanged. An absent file is an empty queue.
  Expected<std::vector<MetricSubmission>> PopAll() EXCLUDES(mu_);
  // Drops the first n entries; deletes the file when nothing is left ("remove PATH: no such
  // file or directory" when there was no file).
  Status RemoveOldest(int64_t n) EXCLUDES(mu_);

  const std::string& path() const { return path_; }

 private:
  // Reads and decodes the file. A decoding failure has kind kInvalid.
  Expected<std::vector<MetricSubmission>> load() REQUIRES(mu_);
  Status save(const std::vector<MetricSubmission>& list) REQUIRES(mu_);

  Mutex mu_;
  const std::string path_;
};

std::unique_ptr<DiskCache> NewDiskCache(const std::string& path);

}  // namespace kestrovan
