// The result disk cache: a persistent first-in, first-out queue of metric submissions kept in one
// JSON file (a compact array, oldest first).
//
// The file is changed in place, so that the cost of an operation does not grow with the queue:
//   - Add writes ",<element>]" over the closing bracket (or creates "[<element>]") and syncs the
//     data to disk before it returns. A crash in the middle of an append can only leave an
//     incomplete tail after the last complete element; the next operation cuts it off (first the
//     tail, then the closing bracket, so that a crash during the repair leaves a torn tail again),
//     and logs how many bytes went.
//   - Removing from the front rewrites the rest of the file (new file, fsync, rename), so
//     callers remove in rounds, not entry by entry. The cut is found and the copy made with the
//     lock released: appends only write past the part being copied, so they go on meanwhile, and
//     only what they added is copied under the lock. One removal runs at a time. An emptied queue
//     deletes the file. When the disk has no room for the rewrite, more of the oldest entries go,
//     until what stays fits (down to all of them), and that drop is logged: the oldest results are
//     given up, never the new ones.
//   - Entries are read in pieces (ReadFrom), never the whole queue at once.
// The cache keeps a small picture of the file in memory (its size, the number of entries, where
// the array closes, where the last reads passed, so that a read a little behind them does not
// walk from the front); it checks the file's identity and size at every operation and reads the
// file again whenever someone else has changed it.
//
// Each entry has a sequence number for the life of the process: entries are numbered in the order
// they were added, and removal from the front never renumbers the rest. Readers that send entries
// in several steps name them by these numbers (ReadFrom, RemoveBefore). Numbers are not stored.
//
// A cap bounds the file: when an Add would take it past max_bytes, the oldest entries are dropped
// first, until at most kCapKeepPercent of the cap is left, and the drop is logged. Each rewrite (of
// less than a third of the cap) then comes after more than two thirds of the cap have been
// appended, so the bytes written stay under two per byte queued, even over an outage that starts at
// the cap and sees one drop after appending a third of it. A single entry larger than the cap is
// still queued, alone. A cap of 0 means no cap. An Add that meets another thread's removal in
// progress appends without waiting for it when it fits under the cap; one that would pass the cap
// waits for that removal to end and looks again, so the file never holds more than the cap (but
// for a single entry larger than it).
//
// A new file gets mode 0600 (before the umask); an existing file's mode carries over. A file whose
// content cannot be decoded (other than an incomplete tail) is damaged: the scan stops at the
// first definite syntax error, and the verdict is kept until the file changes, so a damaged
// queue is not read again at every operation. The next Add keeps the damaged file aside (renamed
// with a ".damaged-<time>" suffix, and logged) and starts a new queue with the complete entries
// before the damage and the new one. A file that exists but cannot be read for another reason
// makes Add fail and is left untouched.
//
// Thread safety: all operations may be called from any thread; one lock serialises them. Two
// processes using the same file are not coordinated.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // Appends entries at the end of the queue, in their order, in one write. Under the cap they
  // count as one entry of their total size. Durable when it returns, or, with durable false,
  // once the next removal from the front has rewritten the file (before it, a crash may lose
  // them): for copies of entries that stay queued until such a removal drops them.
  Status AddAll(const std::vector<MetricSubmission>& submissions, bool durable = true)
      EXCLUDES(mu_);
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
  // When the cache last moved through its file (a piece read or written, an operation begun or
  // ended), in steady-clock nanoseconds: an operation on slow storage shows it is under way.
  int64_t LastProgress() const { return progress_.load(std::memory_order_relaxed); }
  // Bytes the cache has written to its files since it was made (appends, rewrites, repairs), and
  // read from them while walking them.
  int64_t BytesWritten() const { return written_.load(std::memory_order_relaxed); }
  int64_t BytesRead() const { return read_.load(std::memory_order_relaxed); }

  // Test hook: called at the named steps of a change ("repair:cut", "repair:closed",
  // "remove:copied"), with the cache's lock released at "remove:copied".
  void SetStepHookForTest(std::function<void(std::string_view)> hook) { step_hook_ = hook; }

  static constexpr int64_t kCapKeepPercent = 30;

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
  // The cursor and the marks, each; forgetting them all.
  template <class F>
  void eachPlace(F f) REQUIRES(mu_) {
    f(cursor_);
    for (Cursor& m : marks_) f(m);
  }
  void forgetPlaces() REQUIRES(mu_);
  // What a removal from the front starts from: the file as it stood under the lock.
  struct Snapshot {
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot();
    int fd = -1;  // a descriptor of its own, closed with the snapshot
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0, front_seq = 0, front_pos = 0, close_pos = 0, entries = 0;
    Cursor cursor;
  };
  // Where a removal cuts: k entries go, and the entries that stay begin at offset from.
  struct Cut {
    int64_t k = 0;
    int64_t from = 0;
  };
  struct Removed {
    int64_t k = 0;       // entries removed
    int64_t beyond = 0;  // of them, those beyond what was asked (no room on the disk)
  };
  // Removes at least min_k of the oldest entries and at least min_bytes of file text: the first
  // entries go until both hold. When the disk cannot take the rewrite, more go until what stays
  // fits beside room_for more bytes (down to all).
  Expected<Removed> removeFront(int64_t min_k, int64_t min_bytes, int64_t room_for)
      REQUIRES(rewrite_mu_) EXCLUDES(mu_);
  // Walks the snapshot's file to the cut; touches nothing the lock guards.
  Expected<Cut> findCut(const Snapshot& snap, int64_t min_k, int64_t min_bytes) const;
  // Writes the entries from the cut on to a new file with the lock released, then takes the lock
  // to add what was appended meanwhile and put the new file in place.
  Status rewriteFrom(const Snapshot& snap, const Cut& cut) REQUIRES(rewrite_mu_) EXCLUDES(mu_);
  Status removeDelivered(int64_t n) REQUIRES(rewrite_mu_) EXCLUDES(mu_);
  void logNoSpaceDrop(int64_t n) REQUIRES(mu_);
  // Deletes the file; the queue is then empty.
  Status removeAll() REQUIRES(mu_);
  // Appends element, the text of n entries separated by commas.
  Status append(int fd, const std::string& element, int64_t n, bool durable = true) REQUIRES(mu_);
  Status addElements(const std::string& elements, int64_t n, bool durable)
      EXCLUDES(mu_, rewrite_mu_);
  // The bytes to drop before an append of grows_by bytes; 0 when it fits under the cap.
  int64_t overCap(int fd, int64_t grows_by) const REQUIRES(mu_);
  // Keeps a damaged file aside and starts a new queue with what it held before the damage.
  Status restartDamaged(const Error& why, const std::string& element, int64_t n) REQUIRES(mu_);
  void forget() REQUIRES(mu_) { known_ = false; }
  void noteIdentity(int fd) REQUIRES(mu_);
  void moved() const;
  void wrote(int64_t n) const { written_.fetch_add(n, std::memory_order_relaxed); }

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
  // Places that reads passed, one every kMarkEvery entries, the latest kept.
  static constexpr int64_t kMarkEvery = 64;
  std::array<Cursor, 64> marks_ GUARDED_BY(mu_);
  size_t next_mark_ GUARDED_BY(mu_) = 0;
  int64_t dropped_ GUARDED_BY(mu_) = 0;
  // The verdict on a damaged file, kept while the file stays as it was.
  struct Damage {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    Error error;
    int64_t front_pos = 0;  // just after the opening bracket; 0: not an array at all
    int64_t good_end = 0;   // just after the last complete entry before the damage
  };
  std::optional<Damage> damage_ GUARDED_BY(mu_);

  Mutex rewrite_mu_;  // one removal from the front at a time; taken before mu_ (or tried under it)
  mutable std::atomic<int64_t> progress_{0};
  mutable std::atomic<int64_t> written_{0};
  mutable std::atomic<int64_t> read_{0};
  std::function<void(std::string_view)> step_hook_;
  void step(std::string_view name) const {
    if (step_hook_) step_hook_(name);
  }
};

std::unique_ptr<DiskCache> NewDiskCache(const std::string& path,
                                        int64_t max_bytes = kDefaultCacheMaxBytes);

}  // namespace kestrovan
