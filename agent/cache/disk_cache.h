// The result disk cache: a persistent first-in, first-out queue of metric submissions kept in one
// JSON file (a compact array, oldest first).
//
// The file is changed in place, so that the cost of an operation does not grow with the queue:
//   - Add writes ",<element>]" over the closing bracket (or creates "[<element>]") and syncs the
//     data to disk before it returns. A crash in the middle of an append can only leave an
//     incomplete tail after the last complete element; the next operation cuts it off, closes
//     the array again and logs how many bytes went.
//   - Removing from the front rewrites the rest of the file (new file, fsync, rename), so
//     callers remove in rounds, not entry by entry. An emptied queue deletes the file.
//   - Entries are read in pieces (ReadFrom), never the whole queue at once.
// The cache keeps a small picture of the file in memory (its size, the number of entries, where
// the array closes); it checks the file's identity and size at every operation and reads the file
// again whenever someone else has changed it.
//
// Each entry has a sequence number for the life of the process: entries are numbered in the order
// they were added, and removal from the front never renumbers the rest. Readers that send entries
// in several steps name them by these numbers (ReadFrom, RemoveBefore). Numbers are not stored.
//
// A cap bounds the file: when an Add would take it past max_bytes, the oldest entries are dropped
// first, at least a tenth of the file at a time, and the drop is logged. A single entry larger
// than the cap is still queued, alone. A cap of 0 means no cap.
//
// A new file gets mode 0600 (before the umask); an existing file's mode carries over. A file whose
// content cannot be decoded (other than an incomplete tail) is kept aside (renamed with a
// ".damaged-<time>" suffix, and logged) before the next Add starts a new queue. A file that exists
// but cannot be read for another reason makes Add fail and is left untouched.
//
// Thread safety: all operations may be called from any thread; one lock serialises them. Two
// processes using the same file are not coordinated.
#pragma once

#include <sys/types.h>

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
  explicit DiskCache(std::string path, int64_t max_bytes = kDefaultCacheMaxBytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {}

  // Appends one entry at the end of the queue; durable when it returns.
  Status Add(const MetricSubmission& submission) EXCLUDES(mu_);
  // The whole queue, oldest first; the file is left unchanged. An absent file is an empty queue.
  Expected<std::vector<MetricSubmission>> PopAll() EXCLUDES(mu_);
  // Drops the first n entries; deletes the file when nothing is left ("remove PATH: no such
  // file or directory" when there was no file).
  Status RemoveOldest(int64_t n) EXCLUDES(mu_);

  struct Stats {
    int64_t entries = 0;
    int64_t bytes = 0;      // size of the file
    int64_t front_seq = 0;  // sequence number of the oldest entry
    int64_t dropped = 0;    // entries dropped by the cap since this cache was made
  };
  Expected<Stats> GetStats() EXCLUDES(mu_);

  struct Entry {
    int64_t seq = 0;
    int64_t bytes = 0;  // size of its text in the file
    MetricSubmission submission;
  };
  // Entries from sequence number seq on (from the oldest when seq is older than the front), about
  // max_bytes of file text in all but at least one entry; empty when none is left.
  Expected<std::vector<Entry>> ReadFrom(int64_t seq, size_t max_bytes) EXCLUDES(mu_);
  // Drops every entry whose sequence number is below seq (those still queued).
  Status RemoveBefore(int64_t seq) EXCLUDES(mu_);

  const std::string& path() const { return path_; }
  int64_t max_bytes() const { return max_bytes_; }

 private:
  class Walker;
  struct Cursor {
    int64_t seq = -1;  // the entry a walk from here returns first; -1: none
    int64_t pos = 0;
    bool first = false;
  };

  // Opens the file and brings the picture up to date with it (reading it whole when it is new
  // to this cache or was changed behind its back). *fd is -1 when there is no file. A decoding
  // failure has kind kInvalid.
  Status sync(int* fd) REQUIRES(mu_);
  Status scan(int fd, int64_t size) REQUIRES(mu_);
  Status repairTail(int fd, int64_t good_end, int64_t size) REQUIRES(mu_);
  // A walker over fd whose next element is the entry with sequence number seq.
  Walker seek(int fd, int64_t seq) REQUIRES(mu_);
  // Rewrites the file without its first k entries (0 < k < entries_).
  Status removeFront(int fd, int64_t k) REQUIRES(mu_);
  // Deletes the file; the queue is then empty.
  Status removeAll() REQUIRES(mu_);
  Status append(int fd, const std::string& element) REQUIRES(mu_);
  void forget() REQUIRES(mu_) { known_ = false; }
  void noteIdentity(int fd) REQUIRES(mu_);

  Mutex mu_;
  const std::string path_;
  const int64_t max_bytes_;

  // The picture of the file.
  bool known_ GUARDED_BY(mu_) = false;
  bool exists_ GUARDED_BY(mu_) = false;
  bool null_ GUARDED_BY(mu_) = false;  // the file holds the JSON literal null
  dev_t dev_ GUARDED_BY(mu_) = 0;
  ino_t ino_ GUARDED_BY(mu_) = 0;
  int64_t size_ GUARDED_BY(mu_) = 0;
  int64_t front_pos_ GUARDED_BY(mu_) = 0;  // just after the opening bracket
  int64_t close_pos_ GUARDED_BY(mu_) = 0;  // offset of the closing bracket
  int64_t entries_ GUARDED_BY(mu_) = 0;
  int64_t front_seq_ GUARDED_BY(mu_) = 0;
  Cursor cursor_ GUARDED_BY(mu_);
  int64_t dropped_ GUARDED_BY(mu_) = 0;
};

std::unique_ptr<DiskCache> NewDiskCache(const std::string& path,
                                        int64_t max_bytes = kDefaultCacheMaxBytes);

}  // namespace kestrovan
