/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and path, and
 * adds path cleaning and glob matching that work on text alone. Atomic replacement runs Open, then
 * Write or CopyFrom as often as needed, optionally Sync, then Commit; the writer's descriptor is
 * the state these steps share, and -1 means no staging file is held. A failed write, sync or
 * commit removes the staging file and leaves the target as it was. Glob matching cuts the pattern
 * into chunks at its stars and places them one after another.
 */
#include "common/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "common/base/text.h"

namespace kestrovan {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status::Ok();
}

// One generator per thread needs no lock. Two callers may still draw the same number, which
// MakeTempDir handles by trying again.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool HasNulByte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Expected<std::string> ReadFile(const std::string& path) {
  if (HasNulByte(path)) return Error::Sys("open", path, EINVAL);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is only a hint for the buffer. The loop reads until end of file, so files that report
  // size 0, as many under /proc do, are still read in full.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    return Error::Sys("read", path, err);
  }
  close(fd);
  return out;
}

Status ReadAvailable(int fd, size_t limit, const std::string& path, std::string* out) {
  constexpr size_t kChunk = 65536;
  for (;;) {
    size_t have = out->size();
    if (have >= limit) return Status::Ok();
    size_t want = std::min(kChunk, limit - have);
    // Doubling avoids copying the buffer on each small read, and the clamp keeps it within limit:
    // with 65536 bytes held at that capacity and a limit of 100000, it reserves 100000, not
    // 131072.
    if (out->capacity() < have + want) {
      out->reserve(std::min(limit, std::max(2 * out->capacity(), have + want)));
    }
    out->resize(have + want);
    ssize_t n = read(fd, out->data() + have, want);
    // Cuts the buffer back to the bytes received, so *out keeps no zero filler, even on the error
    // path. Shrinking allocates nothing, which leaves errno from read intact for the checks below.
    out->resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n == 0 || errno == EAGAIN) return Status::Ok();
    if (errno == EINTR) continue;
    return Error::Sys("read", path, errno);
  }
}

Status WriteFileTruncate(const std::string& path, std::string_view data, mode_t mode) {
  if (HasNulByte(path)) return Error::Sys("open", path, EINVAL);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Sys("open", path, errno);
  Status st = WriteAll(fd, data, path);
  close(fd);
  return st;
}

Status CheckWritable(const std::string& path) {
  if (HasNulByte(path)) return Error::Sys("open", path, EINVAL);
  // O_NONBLOCK keeps the open of a FIFO without a reader from hanging; without O_CREAT and O_TRUNC
  // nothing is created or emptied.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    close(fd);
    return Status::Ok();
  }
  if (errno != ENOENT) return Error::Sys("open", path, errno);
  // A new file: its folder must exist and take new entries.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Error::Sys("open", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Sys("open", path, ENOTDIR);
  // AT_EACCESS tests the effective user, the one open would go by. Creating an entry needs both
  // write and search permission on the folder.
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Error::Sys("open", path, errno);
  }
  return Status::Ok();
}

AtomicFileWriter::~AtomicFileWriter() { Abort(); }

// Does nothing when fd_ is -1, so it can run after Commit, after an earlier failure and from the
// destructor.
void AtomicFileWriter::Abort() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  unlink(tmp_.c_str());
}

Status AtomicFileWriter::Open(const std::string& path, mode_t mode) {
  Abort();
  if (HasNulByte(path)) return Error::Sys("open", path, EINVAL);
  path_ = path;
  struct stat old {};
  bool existed = stat(path.c_str(), &old) == 0;
  // The staging file sits in the target's own folder because rename cannot cross file systems:
  // "etc/app.conf" is staged as "etc/.app.conf.tmp".
  size_t slash = path.rfind('/');
  // One fixed name per file: a write cut short by a crash leaves at most this one file behind,
  // and the next write starts by removing it.
  tmp_ = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." +
         path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
  if (unlink(tmp_.c_str()) != 0 && errno != ENOENT) return Error::Sys("remove", tmp_, errno);
  // O_EXCL makes the open fail if the name has reappeared since the removal, so no existing file
  // or link is written through.
  fd_ = open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd_ < 0) return Error::Sys("open", tmp_, errno);
  // The umask cuts the mode given to open, so an existing file's bits are set explicitly; 07777
  // drops the file type from st_mode.
  if (existed && fchmod(fd_, old.st_mode & 07777) != 0) {
    Error e = Error::Sys("chmod", tmp_, errno);
    Abort();
    return e;
  }
  return Status::Ok();
}

Status AtomicFileWriter::Write(std::string_view data) {
  // After a failure fd_ is -1, so a Commit that follows fails in fsync with EBADF and cannot put a
  // partial file over the target.
  if (Status st = WriteAll(fd_, data, tmp_); !st.ok()) {
    Abort();
    return st;
  }
  return Status::Ok();
}

// Copies in blocks of up to 1 MiB, so 2.5 MiB takes at least three reads. pread takes its own
// offset and leaves the file position of src alone. A source that ends before len bytes fails with
// EIO, since a short copy would otherwise look complete.
Status AtomicFileWriter::CopyFrom(int src, int64_t offset, int64_t len) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(len, 1 << 20)), '\0');
  while (len > 0) {
    ssize_t n =
        pread(src, buf.data(), static_cast<size_t>(std::min<int64_t>(len, buf.size())), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = Error::Sys("read", path_, n < 0 ? errno : EIO);
      Abort();
      return e;
    }
    if (Status st = Write(std::string_view(buf.data(), static_cast<size_t>(n))); !st.ok()) {
      return st;
    }
    offset += n;
    len -= n;
  }
  return Status::Ok();
}

Status AtomicFileWriter::Sync() {
  if (fdatasync(fd_) != 0) {
    // Built before Abort, whose close and unlink could change errno.
    Error e = Error::Sys("sync", tmp_, errno);
    Abort();
    return e;
  }
  return Status::Ok();
}

// The order matters: the content reaches the disk before the rename, so a crash leaves either the
// old file or the full new one under the name.
Status AtomicFileWriter::Commit() {
  if (fsync(fd_) != 0) {
    Error e = Error::Sys("sync", tmp_, errno);
    Abort();
    return e;
  }
  // Gives up the descriptor before closing it, so the destructor neither closes it twice nor
  // unlinks tmp_ again.
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp_.c_str());
    return Error::Sys("close", tmp_, err);
  }
  if (rename(tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    unlink(tmp_.c_str());
    return Error::Sys("rename", tmp_ + " " + path_, err);
  }
  // Make the rename itself durable.
  int dfd = open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported, because the new file is already in place.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Status::Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFileWriter w;
  if (Status st = w.Open(path, mode); !st.ok()) return st;
  if (Status st = w.Write(data); !st.ok()) return st;
  return w.Commit();
}

Status RemoveFile(const std::string& path) {
  if (HasNulByte(path)) return Error::Sys("remove", path, EINVAL);
  if (unlink(path.c_str()) != 0) return Error::Sys("remove", path, errno);
  return Status::Ok();
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (HasNulByte(from) || HasNulByte(to)) return Error::Sys("rename", from + " " + to, EINVAL);
  if (rename(from.c_str(), to.c_str()) != 0) return Error::Sys("rename", from + " " + to, errno);
  return Status::Ok();
}

// A missing path is an error, so exists is true in every value returned.
Expected<FileInfo> Stat(const std::string& path) {
  if (HasNulByte(path)) return Error::Sys("stat", path, EINVAL);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
  FileInfo fi;
  fi.exists = true;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = st.st_mode;
  return fi;
}

// "job-*.d" gives "job-", a number and ".d"; without a star the number goes at the end. mkdir
// tests and creates the name in one step, so a clash shows as EEXIST, and only then is another
// number tried.
Expected<std::string> MakeTempDir(std::string_view pattern) {
  const char* env = getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  std::string prefix(pattern), suffix;
  size_t star = pattern.rfind('*');
  if (star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  std::string path;
  for (int attempt = 0; attempt < 10000; attempt++) {
    path = dir + "/" + prefix + RandomSuffix() + suffix;
    if (mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Error::Sys("mkdir", path, errno);
  }
  return Error::Sys("mkdir", path, EEXIST);
}

Status RemoveAll(const std::string& path) {
  if (HasNulByte(path)) return Error::Sys("remove", path, EINVAL);
  struct stat st {};
  // lstat does not follow links, so a link to a folder is itself unlinked and what it points to
  // stays.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return Error::Sys("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(path.c_str());
    if (d) {
      while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Status st2 = RemoveAll(path + "/" + name);
        if (!st2.ok()) {
          closedir(d);
          return st2;
        }
      }
      closedir(d);
    }
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) return Error::Sys("remove", path, errno);
    return Status::Ok();
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Sys("remove", path, errno);
  return Status::Ok();
}

// dotdot is the length of out that ".." may not cut into: the root slash, or leading ".." elements
// already kept. For "a/b/../c", out is "a/b", the ".." cuts it to "a", and the result is "a/c".
// "../../a" stays whole, and "/../a" becomes "/a" because nothing lies above the root.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) return std::string(".");
  return out;
}

namespace {

// Splits off the next chunk of a pattern: leading stars, then text up to the next star outside
// a class.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  // A star inside a class is a plain member and does not end the chunk: "*a[*]b*c" sets *star,
  // yields the chunk "a[*]b" and leaves "*c".
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One class member: a character, possibly escaped. Returns false for a malformed pattern.
bool GetEsc(std::string_view& chunk, char32_t* r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  DecodedRune d = DecodeRune(chunk, 0);
  *r = d.rune;
  chunk.remove_prefix(d.size);
  if (!d.valid && d.size == 1) return false;
  // A member must be followed by at least the closing bracket; this also lets MatchChunk read
  // chunk[0] after a successful call.
  return !chunk.empty();
}

// Matches chunk against the start of s. Returns false in *ok on a mismatch, and false as the
// function result for a malformed chunk.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* ok) {
  // After a mismatch the loop goes on through the chunk without touching s, so that a malformed
  // remainder is still reported.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        DecodedRune d = DecodeRune(s, 0);
        r = d.rune;
        s.remove_prefix(d.size);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      for (;;) {
        // A bracket closes the class only after one member, so "[]" is malformed rather than
        // empty.
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0, hi = 0;
        if (!GetEsc(chunk, &lo)) return false;
        hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!GetEsc(chunk, &hi)) return false;
        }
        if (lo <= r && r <= hi) match = true;
        nrange++;
      }
      if (match == negated) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        DecodedRune d = DecodeRune(s, 0);
        s.remove_prefix(d.size);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) return false;
    }
    if (!failed) {
      if (chunk[0] != s[0]) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  *ok = !failed;
  *rest = failed ? std::string_view() : s;
  return true;
}

// A chunk after a star takes the leftmost spot that fits, and the last chunk must also use up the
// name. For "a*b" and "axbb", "a" leaves "xbb"; "b" fails there, fits after one skipped byte with
// "b" left over, and after two with nothing left, so the name matches.
bool Match(std::string_view pattern, std::string_view name, bool* bad) {
  *bad = false;
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    bool ok = false;
    bool well_formed = MatchChunk(chunk, name, &t, &ok);
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (!well_formed) {
      *bad = true;
      return false;
    }
    bool matched_later = false;
    // Lets the star take one byte, then two and so on, stopping at the first slash; taking none
    // was tried above. Without a star the chunk has to match right where name begins.
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        bool ok2 = false;
        bool wf2 = MatchChunk(chunk, name.substr(i + 1), &t, &ok2);
        if (ok2) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          matched_later = true;
          break;
        }
        if (!wf2) {
          *bad = true;
          return false;
        }
      }
    }
    if (matched_later) continue;
    // Report a malformed remainder even though the name already failed to match.
    while (!pattern.empty()) {
      ScanChunk(pattern, &star, &chunk);
      std::string_view t2;
      bool ok3;
      // The empty name cannot match, but the chunk is still parsed to its end, so only its form
      // counts here.
      if (!MatchChunk(chunk, "", &t2, &ok3)) {
        *bad = true;
        return false;
      }
    }
    return false;
  }
  return name.empty();
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name, bool* bad_pattern) {
  bool bad = false;
  bool m = Match(pattern, name, &bad);
  if (bad_pattern) *bad_pattern = bad;
  return m && !bad;
}

}  // namespace kestrovan
