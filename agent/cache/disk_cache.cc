#include "agent/cache/disk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "common/base/log.h"
#include "common/json/json.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

constexpr size_t kChunk = 256 * 1024;
// A file that does not start with "[" is decoded whole to report what is wrong with it; past this
// size only its start is looked at.
constexpr int64_t kMaxForeignBytes = int64_t{64} << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class FileFd {
 public:
  FileFd() = default;
  ~FileFd() {
    if (fd_ >= 0) close(fd_);
  }
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;
  int* out() { return &fd_; }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Bytes free for an unprivileged writer on the file system that holds path; -1 when unknown.
int64_t FreeBytes(const std::string& path) {
  struct statvfs v {};
  if (statvfs(DirOf(path).c_str(), &v) != 0) return -1;
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

bool NoSpace(const Error& e) { return e.sys_errno() == ENOSPC || e.sys_errno() == EDQUOT; }

// What a rewrite copies and writes to disk at a time.
constexpr int64_t kCopyPiece = int64_t{2} << 20;
// What a replaced file gives back to the disk at a time.
constexpr off_t kReleasePiece = off_t{16} << 20;

// Room kept free beside a rewrite made to fit a full disk: the folder's own growth, and appends
// that come meanwhile.
constexpr int64_t kSpaceMargin = 64 * 1024;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Status PwriteAll(int fd, std::string_view data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return Status::Ok();
}

Status SyncData(int fd, const std::string& path) {
  if (fdatasync(fd) != 0) return Error::Sys("sync", path, errno);
  return Status::Ok();
}

}  // namespace

// Walks the elements of the array in the cache file from a given offset, reading the file in
// chunks: it holds one chunk, or one element when an element is larger.
class DiskCache::Walker {
 public:
  enum Step { kElement, kEnd, kTorn, kDamaged, kIoError };

  // pos is just after the opening bracket (first) or just after an element.
  // progress and read_bytes, when given, are stamped and counted at every piece read.
  Walker(int fd, int64_t size, int64_t pos, bool first, std::atomic<int64_t>* progress = nullptr,
         std::atomic<int64_t>* read_bytes = nullptr)
      : fd_(fd),
        size_(size),
        pos_(pos),
        last_end_(pos),
        first_(first),
        progress_(progress),
        read_bytes_(read_bytes) {}

  Step Next() {
    if (!SkipSpace()) return kIoError;
    if (pos_ >= size_) return Torn();
    char c = buf_[pos_ - buf_off_];
    if (c == ']') return End();
    if (!first_) {
      if (c != ',') {
        if (c == '\0') return Torn();
        return Damaged("invalid character " + json::QuoteChar(c) + " after array element");
      }
      pos_++;
      if (!SkipSpace()) return kIoError;
      if (pos_ >= size_) return Torn();
    }
    return Element();
  }

  // After kElement: the element's text (valid until the next step) and where it starts.
  std::string_view text() const { return text_; }
  int64_t start() const { return start_; }
  // Where the next step goes on from.
  int64_t pos() const { return pos_; }
  bool first() const { return first_; }
  // After kEnd: offset of the closing bracket. After kTorn as well, where the repaired file's
  // bracket goes: just after the last complete element.
  int64_t close_pos() const { return close_pos_; }
  // After kDamaged or kIoError.
  const Error& error() const { return error_; }
  // Just after the last complete element walked over (the opening bracket's end before any).
  int64_t last_end() const { return last_end_; }

 private:
  Step Torn() {
    close_pos_ = last_end_;
    return kTorn;
  }
  Step Damaged(std::string why) {
    error_ = Error(ErrorKind::kInvalid, std::move(why));
    return kDamaged;
  }

  // The closing bracket: what follows may only be white space, or the NUL bytes of an append
  // that was cut short.
  Step End() {
    close_pos_ = pos_;
    bool nul = false;
    for (int64_t p = pos_ + 1; p < size_; p++) {
      if (!Fill(p, kChunk)) return kIoError;
      char c = buf_[p - buf_off_];
      if (c == '\0') {
        nul = true;
      } else if (!IsSpace(c)) {
        return Damaged("invalid character " + json::QuoteChar(c) + " after top-level value");
      }
    }
    return nul ? kTorn : kEnd;
  }

  Step Element() {
    const int64_t start = pos_;
    size_t want = kChunk;
    for (;;) {
      if (!Fill(start, want)) return kIoError;
      std::string_view view(buf_.data() + (start - buf_off_),
                            buf_.size() - static_cast<size_t>(start - buf_off_));
      bool at_eof = buf_off_ + static_cast<int64_t>(buf_.size()) >= size_;
      Expected<size_t> end = json::ValidateFirst(view);
      // No JSON text holds a NUL byte: a run of them can only be space that an interrupted
      // append reserved and never filled, so the element ends there at the latest.
      bool cut = false;
      if (!end.ok()) {
        size_t nul = view.find('\0');
        if (nul != std::string_view::npos) {
          view = view.substr(0, nul);
          cut = true;
          end = json::ValidateFirst(view);
        }
      }
      if (end.ok() && (cut || at_eof || *end < view.size())) {
        text_ = view.substr(0, *end);
        start_ = start;
        pos_ = last_end_ = start + static_cast<int64_t>(*end);
        first_ = false;
        return kElement;
      }
      if (!end.ok()) {
        const bool truncated = end.error().kind() == ErrorKind::kTruncated;
        if (truncated && (cut || at_eof)) return Torn();
        // A syntax error is final wherever it is: reading on cannot mend it.
        if (!truncated) return Damaged(end.error().message());
      }
      want = std::max(want, view.size()) * 2;
    }
  }

  bool SkipSpace() {
    for (;;) {
      if (pos_ >= size_) return true;
      if (!Fill(pos_, kChunk)) return false;
      const char* p = buf_.data() + (pos_ - buf_off_);
      const char* e = buf_.data() + buf_.size();
      while (p < e && IsSpace(*p)) p++;
      pos_ = buf_off_ + (p - buf_.data());
      if (p < e) return true;
    }
  }

  // Makes the buffer hold the file from start for want bytes (or to the end of the file).
  bool Fill(int64_t start, size_t want) {
    int64_t have_end = buf_off_ + static_cast<int64_t>(buf_.size());
    if (start < buf_off_ || start > have_end) {
      buf_.clear();
      buf_off_ = start;
      have_end = start;
    } else if (start - buf_off_ > static_cast<int64_t>(buf_.size() / 2)) {
      buf_.erase(0, static_cast<size_t>(start - buf_off_));
      buf_off_ = start;
    }
    int64_t need_end = std::min(size_, start + static_cast<int64_t>(want));
    if (have_end >= need_end) return true;
    int64_t read_end = std::min(size_, std::max(need_end, have_end + static_cast<int64_t>(kChunk)));
    if (progress_) progress_->store(NowNanos(), std::memory_order_relaxed);
    size_t old = buf_.size();
    buf_.resize(static_cast<size_t>(read_end - buf_off_));
    size_t got = old;
    while (buf_off_ + static_cast<int64_t>(got) < read_end) {
      ssize_t n = pread(fd_, buf_.data() + got, buf_.size() - got, buf_off_ + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        buf_.resize(got);
        // A file that shrank under the reader: someone else changed it.
        error_ = n < 0 ? Error::Sys("read", "result cache", errno)
                       : Error(ErrorKind::kIo, "result cache file changed while it was read");
        return false;
      }
      got += static_cast<size_t>(n);
      if (read_bytes_) read_bytes_->fetch_add(n, std::memory_order_relaxed);
    }
    return true;
  }

  int fd_;
  int64_t size_;
  int64_t pos_;
  int64_t last_end_;
  bool first_;
  std::string buf_;
  int64_t buf_off_ = 0;
  std::string_view text_;
  int64_t start_ = 0;
  int64_t close_pos_ = 0;
  Error error_;
  std::atomic<int64_t>* progress_;
  std::atomic<int64_t>* read_bytes_;
};

std::unique_ptr<DiskCache> NewDiskCache(const std::string& path, int64_t max_bytes) {
  return std::make_unique<DiskCache>(path, max_bytes);
}

void DiskCache::moved() const { progress_.store(NowNanos(), std::memory_order_relaxed); }

void DiskCache::noteIdentity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    forget();
    return;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

Status DiskCache::sync(int* fd) {
  *fd = -1;
  moved();
  if (HasNulByte(path_)) return Error::Sys("open", path_, EINVAL);
  int f = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (f < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
    f = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (f < 0) {
    int err = errno;
    if (err != ENOENT) return Error::Sys("open", path_, err);
    if (exists_ || !known_) front_seq_ += entries_;
    known_ = true;
    exists_ = null_ = false;
    size_ = entries_ = 0;
    forgetPlaces();
    damage_.reset();
    return Status::Ok();
  }
  *fd = f;
  struct stat st {};
  if (fstat(f, &st) != 0) return Error::Sys("stat", path_, errno);
  if (S_ISDIR(st.st_mode)) return Error::Sys("read", path_, EISDIR);
  if (known_ && exists_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_) {
    return Status::Ok();
  }
  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // A damaged file that has not changed since it was judged: the same verdict, without reading.
  if (damage_ && damage_->dev == st.st_dev && damage_->ino == st.st_ino &&
      damage_->size == st.st_size && damage_->mtime_ns == mtime_ns) {
    return damage_->error;
  }
  damage_.reset();
  // New to this cache, or changed behind its back: read it whole. Entries read now get new
  // numbers, so that no caller mistakes them for entries it has already seen.
  front_seq_ += entries_;
  entries_ = 0;
  forgetPlaces();
  known_ = false;
  Status st2 = scan(f, static_cast<int64_t>(st.st_size));
  if (!st2.ok()) {
    if (damage_) {
      damage_->dev = st.st_dev;
      damage_->ino = st.st_ino;
      damage_->size = st.st_size;
      damage_->mtime_ns = mtime_ns;
      damage_->error = st2.error();
    }
    return st2;
  }
  noteIdentity(f);
  return Status::Ok();
}

Status DiskCache::scan(int fd, int64_t size) {
  auto damaged = [&](std::string why, int64_t front_pos, int64_t good_end) {
    damage_ = Damage{};
    damage_->front_pos = front_pos;
    damage_->good_end = good_end;
    return Error(ErrorKind::kInvalid, std::move(why));
  };
  // Leading white space, then the opening bracket.
  int64_t pos = 0;
  char c = 0;
  for (;; pos++) {
    if (pos >= size) return damaged("unexpected end of JSON input", 0, 0);
    ssize_t n = pread(fd, &c, 1, pos);
    if (n < 0) return Error::Sys("read", path_, errno);
    if (n == 0) return damaged("unexpected end of JSON input", 0, 0);
    if (!IsSpace(c)) break;
  }
  if (c != '[') {
    // Not an array: null is an empty queue; anything else is reported as the decoder sees it.
    std::string text(static_cast<size_t>(std::min(size, kMaxForeignBytes)), '\0');
    ssize_t n = pread(fd, text.data(), text.size(), 0);
    if (n < 0) return Error::Sys("read", path_, errno);
    text.resize(static_cast<size_t>(n));
    std::vector<MetricSubmission> list;
    Status st = DecodeSubmissions(text, &list);
    if (!st.ok()) return damaged(st.error().message(), 0, 0);
    known_ = exists_ = null_ = true;
    size_ = size;
    entries_ = 0;
    return Status::Ok();
  }

  Walker w(fd, size, pos + 1, true, &progress_, &read_);
  int64_t count = 0;
  int64_t good_end = pos + 1;  // just after the last entry that decoded
  for (;;) {
    switch (w.Next()) {
      case Walker::kElement: {
        MetricSubmission m;
        if (Status st = DecodeValidatedSubmission(w.text(), &m); !st.ok()) {
          return damaged(st.error().message(), pos + 1, good_end);
        }
        count++;
        good_end = w.pos();
        continue;
      }
      case Walker::kEnd:
        break;
      case Walker::kTorn:
        if (Status st = repairTail(fd, w.close_pos(), size); !st.ok()) return st;
        size = w.close_pos() + 1;
        break;
      case Walker::kDamaged:
        return damaged(w.error().message(), pos + 1, good_end);
      case Walker::kIoError:
        return w.error();
    }
    break;
  }
  known_ = exists_ = true;
  null_ = false;
  size_ = size;
  front_pos_ = pos + 1;
  close_pos_ = w.close_pos();
  entries_ = count;
  return Status::Ok();
}

Status DiskCache::repairTail(int fd, int64_t good_end, int64_t size) {
  char at = 0;
  bool bracket = pread(fd, &at, 1, good_end) == 1 && at == ']';
  int64_t dropped = size - good_end - (bracket ? 1 : 0);
  // The tail goes first, then the bracket comes back: a crash between the steps leaves a file
  // that ends after its last complete entry, which is a torn tail again, never a damaged file.
  Status st;
  if (ftruncate(fd, good_end) != 0) st = Error::Sys("truncate", path_, errno);
  if (st.ok()) step("repair:cut");
  if (st.ok()) st = PwriteAll(fd, "]", good_end, path_);
  if (st.ok()) step("repair:closed");
  if (st.ok()) st = SyncData(fd, path_);
  if (!st.ok()) return st.error().Wrap("cannot cut the incomplete end of the result cache");
  wrote(1);
  Log("Result cache file " + path_ + " ended in an incomplete entry (an interrupted write); cut " +
      std::to_string(dropped) + " bytes off its end");
  return Status::Ok();
}

void DiskCache::forgetPlaces() {
  eachPlace([](Cursor& c) { c = {}; });
}

DiskCache::Walker DiskCache::seek(int fd, int64_t seq) {
  Walker w(fd, size_, front_pos_, true, &progress_, &read_);
  int64_t at = front_seq_;
  // The nearest known place at or before seq: where the last read ended, or a mark left by an
  // earlier one (a read a little behind the last, as for a result to queue again, walks from
  // there rather than from the front).
  const Cursor* from = nullptr;
  eachPlace([&](const Cursor& c) {
    if (c.seq >= front_seq_ && c.seq <= seq && (!from || c.seq > from->seq)) from = &c;
  });
  if (from) {
    w = Walker(fd, size_, from->pos, from->first, &progress_, &read_);
    at = from->seq;
  }
  for (; at < seq; at++) {
    if (w.Next() != Walker::kElement) break;
  }
  return w;
}

Status DiskCache::removeAll() {
  Status st = RemoveFile(path_);
  if (st.ok() || st.error().kind() == ErrorKind::kNotFound) {
    front_seq_ += entries_;
    known_ = true;
    exists_ = null_ = false;
    size_ = entries_ = 0;
    forgetPlaces();
  }
  return st;
}

// A removal from the front, in three steps: what the file holds is noted under the lock; the cut
// is found and the entries that stay are copied with the lock released (appends only write past
// the part being copied, so they go on meanwhile, as do reads); and under the lock again what was
// appended meanwhile is copied too and the new file replaces the old.
Expected<DiskCache::Removed> DiskCache::removeFront(int64_t min_k, int64_t min_bytes,
                                                    int64_t room_for) {
  Snapshot snap;
  {
    MutexLock lock(&mu_);
    FileFd fd;
    if (Status st = sync(fd.out()); !st.ok()) return st.error();
    if (fd.get() < 0 || null_ || entries_ == 0) return Removed{};
    if (min_k >= entries_) {
      const int64_t n = entries_;
      if (Status st = removeAll(); !st.ok()) return st.error();
      return Removed{n, 0};
    }
    snap.fd = dup(fd.get());
    if (snap.fd < 0) return Error::Sys("dup", path_, errno);
    snap.dev = dev_;
    snap.ino = ino_;
    snap.size = size_;
    snap.front_seq = front_seq_;
    snap.front_pos = front_pos_;
    snap.close_pos = close_pos_;
    snap.entries = entries_;
    snap.cursor = cursor_;
  }
  moved();
  auto cut = findCut(snap, min_k, min_bytes);
  if (!cut.ok()) return cut.error();
  Status st = rewriteFrom(snap, *cut);
  int64_t asked = cut->k;
  // No room on the disk for the copy: more of the oldest go, until what stays fits (and the entry
  // that is to be added after it), down to all of them.
  for (int attempt = 0; !st.ok() && NoSpace(st.error()) && cut->k < snap.entries; attempt++) {
    const int64_t free = FreeBytes(path_);
    const int64_t fits = free - room_for - kSpaceMargin;
    const int64_t keep = snap.close_pos - snap.front_pos;
    int64_t must_go = fits > 0 && attempt < 2 ? keep - fits / 2 : keep + 1;
    must_go = std::max(must_go, cut->from - snap.front_pos + 1);
    cut = findCut(snap, cut->k + 1, must_go);
    if (!cut.ok()) return cut.error();
    st = rewriteFrom(snap, *cut);
  }
  if (!st.ok()) return st.error();
  return Removed{cut->k, cut->k - asked};
}

// A replaced file's blocks are given back a piece at a time, each piece synced, before its last
// descriptor closes: freed all at once, a file of the cap's size is one long journal commit (on
// a disk mounted with discard, hundreds of milliseconds of it), and every other thread's append
// waits for that commit to sync.
DiskCache::Snapshot::~Snapshot() {
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_nlink == 0) {
    for (off_t left = st.st_size - kReleasePiece; left > 0; left -= kReleasePiece) {
      if (ftruncate(fd, left) != 0 || fdatasync(fd) != 0) break;  // closing frees what is left
    }
  }
  close(fd);
}

Expected<DiskCache::Cut> DiskCache::findCut(const Snapshot& snap, int64_t min_k,
                                            int64_t min_bytes) const {
  Cut cut;
  Walker w(snap.fd, snap.size, snap.front_pos, true, &progress_, &read_);
  // A cut by count starts from where the last read left off, when that is not past it.
  if (min_bytes <= 0 && snap.cursor.seq >= snap.front_seq &&
      snap.cursor.seq <= snap.front_seq + min_k) {
    w = Walker(snap.fd, snap.size, snap.cursor.pos, snap.cursor.first, &progress_, &read_);
    cut.k = snap.cursor.seq - snap.front_seq;
  }
  cut.from = w.pos();
  for (;;) {
    if (cut.k >= min_k && cut.from + 1 - snap.front_pos >= min_bytes) break;
    if (cut.k == snap.entries) break;  // all of them
    if (w.Next() != Walker::kElement) {
      return Error(ErrorKind::kIo, "result cache file changed while it was read");
    }
    cut.k++;
    cut.from = w.pos();
  }
  // The entries that stay begin after the comma that follows the last one cut.
  if (cut.k < snap.entries) {
    if (w.Next() != Walker::kElement) {
      return Error(ErrorKind::kIo, "result cache file changed while it was read");
    }
    cut.from = w.start();
  } else {
    cut.from = snap.close_pos;
  }
  return cut;
}

Status DiskCache::rewriteFrom(const Snapshot& snap, const Cut& cut) {
  // The bulk of the copy, with the lock released: appends, reads and statistics go on.
  AtomicFileWriter out;
  Status st = out.Open(path_);
  if (st.ok()) st = out.Write("[");
  // Written to disk as it goes: a long copy left dirty in memory would be written out all at
  // once by the first sync that another thread's append asks for, and that append would wait.
  for (int64_t at = cut.from; st.ok() && at < snap.close_pos;) {
    const int64_t n = std::min<int64_t>(snap.close_pos - at, kCopyPiece);
    st = out.CopyFrom(snap.fd, at, n);
    if (st.ok()) st = out.Sync();
    at += n;
    moved();
  }
  moved();
  step("remove:copied");
  if (!st.ok()) return st;

  // What was appended meanwhile, under the lock, then the replacement goes into place.
  MutexLock lock(&mu_);
  FileFd now;
  if (Status again = sync(now.out()); !again.ok()) return again;
  if (now.get() < 0 || dev_ != snap.dev || ino_ != snap.ino || front_seq_ != snap.front_seq) {
    forget();
    return Error(ErrorKind::kIo, "result cache file changed while it was read");
  }
  // After a cut of every entry it had, what was appended starts with the comma before it.
  int64_t tail = snap.close_pos;
  if (cut.k == snap.entries && close_pos_ > tail) tail++;
  if (cut.k == snap.entries && close_pos_ == snap.close_pos) return removeAll();
  st = out.CopyFrom(now.get(), tail, close_pos_ - tail);
  if (st.ok()) st = out.Write("]");
  if (st.ok()) st = out.Commit();
  if (!st.ok()) return st;
  const int64_t kept_from = cut.k == snap.entries ? tail : cut.from;
  wrote(1 + close_pos_ - kept_from + 1);

  const int64_t shift = kept_from - 1;
  front_seq_ += cut.k;
  entries_ -= cut.k;
  front_pos_ = 1;
  close_pos_ -= shift;
  size_ = close_pos_ + 1;
  // Places after the cut move with the text; the first kept entry now opens the array.
  eachPlace([&](Cursor& c) {
    if (c.seq > front_seq_) {
      c.pos -= shift;
    } else {
      c = {};
    }
  });
  FileFd fresh;
  *fresh.out() = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fresh.get() < 0) {
    forget();
  } else {
    noteIdentity(fresh.get());
  }
  return Status::Ok();
}

Status DiskCache::append(int fd, const std::string& element, int64_t n, bool durable) {
  if (fd < 0 || null_) {
    // A new queue: the whole file is written and renamed into place.
    Status st = WriteFileAtomic(path_, "[" + element + "]", 0600);
    if (!st.ok()) return st;
    wrote(static_cast<int64_t>(element.size()) + 2);
    front_seq_ += entries_;
    FileFd fresh;
    *fresh.out() = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fresh.get() < 0) {
      forget();
      return Status::Ok();
    }
    known_ = exists_ = true;
    null_ = false;
    noteIdentity(fresh.get());
    size_ = static_cast<int64_t>(element.size()) + 2;
    front_pos_ = 1;
    close_pos_ = size_ - 1;
    entries_ = n;
    forgetPlaces();
    return Status::Ok();
  }

  std::string data;
  data.reserve(element.size() + 2);
  if (entries_ > 0) data.push_back(',');
  data += element;
  data.push_back(']');
  const int64_t new_size = close_pos_ + static_cast<int64_t>(data.size());
  Status st = PwriteAll(fd, data, close_pos_, path_);
  if (st.ok() && new_size < size_ && ftruncate(fd, new_size) != 0) {
    st = Error::Sys("truncate", path_, errno);
  }
  if (st.ok() && durable) st = SyncData(fd, path_);
  if (!st.ok()) {
    // Cut the partial append back, so that the file stays the queue it was.
    bool restored = ftruncate(fd, close_pos_ + 1) == 0 &&
                    PwriteAll(fd, "]", close_pos_, path_).ok() && fdatasync(fd) == 0;
    if (restored) {
      size_ = close_pos_ + 1;
    } else {
      forget();
    }
    return st;
  }
  wrote(static_cast<int64_t>(data.size()));
  close_pos_ = new_size - 1;
  size_ = new_size;
  entries_ += n;
  return Status::Ok();
}

Status DiskCache::restartDamaged(const Error& why, const std::string& element, int64_t n) {
  const Damage damage = damage_ ? *damage_ : Damage{};
  std::string aside = path_ + ".damaged-" + std::to_string(static_cast<long long>(time(nullptr)));
  for (int i = 1; Stat(aside).ok(); i++) {
    aside = path_ + ".damaged-" + std::to_string(static_cast<long long>(time(nullptr))) + "-" +
            std::to_string(i);
  }
  Status moved_aside = RenameFile(path_, aside);
  if (!moved_aside.ok()) return moved_aside.error().Wrap("cannot keep damaged result cache aside");
  forget();
  damage_.reset();
  // The complete entries before the damage are still results to deliver: they open the new
  // queue, in order, before the new one.
  const int64_t kept = damage.front_pos > 0 ? damage.good_end - damage.front_pos : 0;
  FileFd old;
  if (kept > 0) *old.out() = open(aside.c_str(), O_RDONLY | O_CLOEXEC);
  Status st;
  if (old.get() >= 0) {
    AtomicFileWriter out;
    st = out.Open(path_);
    if (st.ok()) st = out.Write("[");
    if (st.ok()) st = out.CopyFrom(old.get(), damage.front_pos, kept);
    if (st.ok()) st = out.Write("," + element + "]");
    if (st.ok()) st = out.Commit();
    if (st.ok()) wrote(kept + static_cast<int64_t>(element.size()) + 3);
  }
  Log("Result cache file " + path_ + " was damaged (" + why.message() + "); kept it as " + aside +
      " and started a new queue");
  if (old.get() >= 0) {
    forget();
    if (st.ok()) {
      FileFd none;
      return sync(none.out());
    }
  }
  // Nothing before the damage (or no way to copy it): the new entry alone.
  FileFd none;
  if (Status again = sync(none.out()); !again.ok()) return again;
  return append(none.get(), element, n);
}

Status DiskCache::Add(const MetricSubmission& submission) {
  return addElements(EncodeSubmission(submission), 1, true);
}

Status DiskCache::AddAll(const std::vector<MetricSubmission>& submissions, bool durable) {
  if (submissions.empty()) return Status::Ok();
  std::string elements;
  for (const MetricSubmission& m : submissions) {
    if (!elements.empty()) elements.push_back(',');
    elements += EncodeSubmission(m);
  }
  return addElements(elements, static_cast<int64_t>(submissions.size()), durable);
}

// Where an append of grows_by bytes stands against the cap: it fits, or the oldest entries go
// first, until at most kCapKeepPercent of the cap is left (so that the rewrites stay rare).
// Returns the bytes to drop for it, 0 when it fits.
int64_t DiskCache::overCap(int fd, int64_t grows_by) const {
  if (max_bytes_ <= 0 || fd < 0 || entries_ == 0 || size_ + grows_by <= max_bytes_) return 0;
  const int64_t keep = max_bytes_ * kCapKeepPercent / 100;
  return std::max(size_ + grows_by - max_bytes_, size_ - keep);
}

Status DiskCache::addElements(const std::string& elements, int64_t n, bool durable) {
  const int64_t size = static_cast<int64_t>(elements.size());
  int64_t must_go = 0;
  bool waited = false;
  {
    MutexLock lock(&mu_);
    FileFd fd;
    Status st = sync(fd.out());
    if (!st.ok()) {
      if (st.error().kind() != ErrorKind::kInvalid) return st;
      return restartDamaged(st.error(), elements, n);
    }
    must_go = overCap(fd.get(), size + (entries_ > 0 ? 1 : 0));
    if (must_go == 0) return append(fd.get(), elements, n, durable);
    // A removal already under way (another thread's drop, or the flush's) is not waited for
    // by appends that fit; this one would take the file past the cap beside it, so it waits for
    // that removal to end and looks again.
    waited = !rewrite_mu_.TryLock();
  }
  if (waited) {
    rewrite_mu_.Lock();
    MutexLock lock(&mu_);
    FileFd fd;
    Status st = sync(fd.out());
    if (st.ok()) {
      must_go = overCap(fd.get(), size + (entries_ > 0 ? 1 : 0));
      if (must_go == 0) st = append(fd.get(), elements, n, durable);
    } else if (st.error().kind() == ErrorKind::kInvalid) {
      st = restartDamaged(st.error(), elements, n);
      must_go = 0;
    } else {
      must_go = 0;
    }
    if (must_go == 0) {
      rewrite_mu_.Unlock();
      return st;
    }
  }
  auto removed = removeFront(1, must_go, size + 1);
  if (!removed.ok()) {
    rewrite_mu_.Unlock();
    return removed.error().Wrap("cannot make room in the result cache");
  }
  Status st;
  {
    MutexLock lock(&mu_);
    dropped_ += removed->k;
    Log("Result cache file " + path_ + " reached its limit of " + std::to_string(max_bytes_) +
        " bytes (cache_max_bytes): dropped the " + std::to_string(removed->k) +
        " oldest results (" + std::to_string(dropped_) + " dropped since start)");
    if (removed->beyond > 0) logNoSpaceDrop(removed->beyond);
    // The rewrite replaced the file: append to the new one, before an append that waited for
    // this drop goes in (it came later).
    FileFd fresh;
    st = sync(fresh.out());
    if (st.ok()) st = append(fresh.get(), elements, n, durable);
  }
  rewrite_mu_.Unlock();
  return st;
}

void DiskCache::logNoSpaceDrop(int64_t n) {
  Log("Result cache file " + path_ + " could not be rewritten for lack of disk space: dropped " +
      std::to_string(n) + " more of the oldest results to make it fit (" +
      std::to_string(dropped_) + " dropped since start)");
}

Expected<std::vector<MetricSubmission>> DiskCache::PopAll() {
  MutexLock lock(&mu_);
  FileFd fd;
  if (Status st = sync(fd.out()); !st.ok()) return st.error();
  std::vector<MetricSubmission> list;
  if (fd.get() < 0 || entries_ == 0) return list;
  Walker w(fd.get(), size_, front_pos_, true, &progress_, &read_);
  while (w.Next() == Walker::kElement) {
    MetricSubmission m;
    if (Status st = DecodeValidatedSubmission(w.text(), &m); !st.ok()) {
      forget();
      return Error(ErrorKind::kInvalid, st.error().message());
    }
    list.push_back(std::move(m));
  }
  return list;
}

Status DiskCache::RemoveOldest(int64_t n) {
  MutexLock removing(&rewrite_mu_);
  {
    MutexLock lock(&mu_);
    FileFd fd;
    if (Status st = sync(fd.out()); !st.ok()) return st;
    if (n >= entries_ || fd.get() < 0) return removeAll();
    if (n <= 0) return Status::Ok();
  }
  return removeDelivered(n);
}

// Entries that were delivered leave the file; when the disk has no room for the rewrite, more of
// the oldest go with them (they are dropped, and logged as such).
Status DiskCache::removeDelivered(int64_t n) {
  auto removed = removeFront(n, 0, 0);
  if (!removed.ok()) return removed.error();
  if (removed->beyond > 0) {
    MutexLock lock(&mu_);
    dropped_ += removed->beyond;
    logNoSpaceDrop(removed->beyond);
  }
  return Status::Ok();
}

Expected<DiskCache::Stats> DiskCache::GetStats() {
  MutexLock lock(&mu_);
  FileFd fd;
  if (Status st = sync(fd.out()); !st.ok()) return st.error();
  Stats s;
  s.entries = entries_;
  s.bytes = size_;
  s.front_seq = front_seq_;
  s.dropped = dropped_;
  return s;
}

Expected<std::vector<DiskCache::Entry>> DiskCache::ReadFrom(int64_t seq, size_t max_bytes) {
  MutexLock lock(&mu_);
  FileFd fd;
  if (Status st = sync(fd.out()); !st.ok()) return st.error();
  std::vector<Entry> out;
  seq = std::max(seq, front_seq_);
  if (fd.get() < 0 || seq >= front_seq_ + entries_) return out;
  Walker w = seek(fd.get(), seq);
  size_t total = 0;
  while (seq < front_seq_ + entries_ && (out.empty() || total < max_bytes)) {
    if (seq % kMarkEvery == 0) {
      marks_[next_mark_] = {seq, w.pos(), w.first()};
      next_mark_ = (next_mark_ + 1) % marks_.size();
    }
    if (w.Next() != Walker::kElement) {
      forget();
      return Error(ErrorKind::kIo, "result cache file changed while it was read");
    }
    Entry e;
    e.seq = seq;
    e.bytes = static_cast<int64_t>(w.text().size());
    if (Status st = DecodeValidatedSubmission(w.text(), &e.submission); !st.ok()) {
      forget();
      return Error(ErrorKind::kInvalid, st.error().message());
    }
    total += w.text().size();
    out.push_back(std::move(e));
    seq++;
  }
  cursor_ = {seq, w.pos(), w.first()};
  return out;
}

Status DiskCache::RemoveBefore(int64_t seq) {
  MutexLock removing(&rewrite_mu_);
  int64_t k;
  {
    MutexLock lock(&mu_);
    FileFd fd;
    if (Status st = sync(fd.out()); !st.ok()) return st;
    k = seq - front_seq_;
    if (k <= 0 || fd.get() < 0) return Status::Ok();
    if (k >= entries_) return removeAll();
  }
  // Between the two holds of the lock nothing but appends can change the file: a removal holds
  // rewrite_mu_, and the numbers of the entries at the front stay.
  return removeDelivered(k);
}

}  // namespace kestrovan
