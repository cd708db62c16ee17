// Whole-file access, private temporary folders and lexical path handling.
//
// Errors name the operation and the path the way the system's callers print them:
// "open kestrovan-satellite.key: no such file or directory" (kind kNotFound when the file does
// not exist). All functions are safe from any thread; none keeps state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

// The result cache and file_read reach files past 2 GiB: cmake/settings.cmake asks for a 64-bit
// off_t on every architecture, 32-bit ones included.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace kestrovan {

// Whether s holds a NUL byte. The system reads paths and arguments as C strings, so one holding
// a NUL byte would be used cut short; every function here refuses such a path with EINVAL.
bool HasNulByte(std::string_view s);

// Reads the whole file.
Expected<std::string> ReadFile(const std::string& path);

// Reads from the open file fd until limit bytes are held in *out, the file ends, or (for a
// non-blocking fd) nothing more is there to read now: it never waits for data that is not
// there. The buffer grows with what is read and never beyond the limit. Errors name path:
// "read PATH: ...".
Status ReadAvailable(int fd, size_t limit, const std::string& path, std::string* out);

// Opens path for writing (creating it with mode, before the umask, or truncating it; an existing
// file keeps its permission bits) and writes data.
Status WriteFileTruncate(const std::string& path, std::string_view data, mode_t mode);

// Replaces path crash-safely: writes data to a new file in the same folder, flushes it to disk
// and renames it over path. A new file gets mode (before the umask); an existing file's
// permission bits carry over to the replacement. The new content is staged in ".NAME.tmp" beside
// the file, so callers must not write the same path from two threads at once.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Checks, without creating or changing anything, that path could be opened for writing the way
// WriteFileTruncate opens it: an existing file must open for writing, a new one needs a folder it
// can be created in. Fails with the error that open would give ("open PATH: is a directory").
Status CheckWritable(const std::string& path);

// Builds the replacement of a file crash-safely, in pieces: the content goes to ".NAME.tmp"
// beside the file (mode for a new file, the old file's permission bits otherwise), and Commit
// flushes it to disk and renames it over the file. A writer dropped before Commit removes its
// staging file. Callers must not replace the same path from two threads at once.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  Status Open(const std::string& path, mode_t mode = 0600);
  Status Write(std::string_view data);
  // Appends len bytes of the open file src, from offset on.
  Status CopyFrom(int src, int64_t offset, int64_t len);
  // Flushes what was written so far to disk (Commit then has little left to flush).
  Status Sync();
  Status Commit();

 private:
  void Abort();
  std::string path_, tmp_;
  int fd_ = -1;
};

// The folder that holds path: "." for a bare name, "/" for a file at the root.
std::string DirOf(const std::string& path);

// Deletes a file: "remove PATH: no such file or directory" when it does not exist.
Status RemoveFile(const std::string& path);

// Renames a file.
Status RenameFile(const std::string& from, const std::string& to);

struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  mode_t mode = 0;
};
// Status of path, following symbolic links: "stat PATH: ..." on failure.
Expected<FileInfo> Stat(const std::string& path);

// Creates a new folder with mode 0700 in the temporary folder (TMPDIR, else /tmp), named from
// pattern with its last "*" replaced by a random string: "mkdir ...: ..." on failure.
Expected<std::string> MakeTempDir(std::string_view pattern);

// Removes path and everything below it; a missing path is not an error.
Status RemoveAll(const std::string& path);

// Lexical cleaning: single separators, no "." elements, ".." resolved against the element
// before it, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// Shell-style matching of the whole name: "*" and "?" never match "/", "[...]" classes with
// ranges and "^" negation, "\" escapes. A malformed pattern matches nothing (*bad_pattern set).
bool GlobMatch(std::string_view pattern, std::string_view name, bool* bad_pattern = nullptr);

}  // namespace kestrovan
