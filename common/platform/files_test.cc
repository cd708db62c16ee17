/*
 * Checks path cleaning, glob matching, file writes and removals, temporary directories and
 * non-blocking reads, mostly against the real file system. Tests built on the TempDir fixture work
 * inside a directory created before each body and removed after it. File modes and leftovers are
 * checked with plain stat and rmdir calls rather than with the helpers under test.
 */
#include "common/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovan {
namespace {

// A fatal failure in SetUp makes gtest skip the test body, so the bodies use dir_ without checking
// it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("files-test-*");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).ok()); }
  std::string dir_;
};

// A ".." cancels the name before it, vanishes at the root and is kept at the front of a relative
// path: in "../../a/../b" the third one removes only "a", which leaves "../../b".
TEST(CleanPath, LexicalRules) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"/var/log/../../etc/passwd", "/etc/passwd"},
      {"/../x", "/x"},
      {"../x", "../x"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"./", "."},
      {"/var/log/", "/var/log"},
      {"../../a/../b", "../../b"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(GlobMatch, ShellRulesWithoutCrossingSlash) {
  struct Case {
    const char *pattern, *name;
    bool match, bad;
  } cases[] = {
      {"/var/log/*.log", "/var/log/a.log", true, false},
      {"/var/log/*.log", "/var/log/sub/a.log", false, false},
      {"/var/log/syslog*", "/var/log/syslog.1", true, false},
      {"/var/log/syslog", "/var/log/syslog.1", false, false},
      {"a?c", "abc", true, false},
      {"a?c", "a/c", false, false},
      {"[a-c]x", "bx", true, false},
      {"[^a-c]x", "bx", false, false},
      {"\\*", "*", true, false},
      {"*", "a/b", false, false},
      {"a*b*c", "axxbyyc", true, false},
      {"[", "a", false, true},
      {"a[", "b", false, true},  // malformed even though the first byte already differs
      {"[]a]", "]", false, true},
      {"ab\\", "ab", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
    // Reset for each pair, so a flag set by a malformed pattern cannot carry into the next case.
    bool bad = false;
    EXPECT_EQ(GlobMatch(c.pattern, c.name, &bad), c.match);
    EXPECT_EQ(bad, c.bad);
  }
}

TEST_F(TempDir, AtomicWriteKeepsModeAndLeavesNoTemporaries) {
  std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "[1]").ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~0022u);
  // 0640 differs from the 0600 expected of a new file, so a rewrite that did not carry the
  // existing mode over would show.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "[2]").ok());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*ReadFile(path), "[2]");
  // A write cut short by a crash left its staging file; the next write clears it.
  ASSERT_TRUE(WriteFileTruncate(dir_ + "/.state.json.tmp", "[partial", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(path, "[3]").ok());
  EXPECT_EQ(*ReadFile(path), "[3]");
  ASSERT_TRUE(RemoveFile(path).ok());
  // rmdir succeeds only on an empty directory, so with state.json gone this also proves that no
  // staging file remains.
  EXPECT_EQ(rmdir(dir_.c_str()), 0) << "a temporary file was left behind";
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
}

TEST_F(TempDir, ErrorsNameOperationAndPath) {
  auto r = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound);
  Status st = RemoveFile(dir_ + "/missing");
  EXPECT_EQ(st.error().message(), "remove " + dir_ + "/missing: no such file or directory");
  // Opening a directory read-only succeeds and the read then fails with EISDIR, hence "read" here
  // where a missing file gives "open".
  auto d = ReadFile(dir_);
  EXPECT_EQ(d.error().message(), "read " + dir_ + ": is a directory");
}

TEST_F(TempDir, PathsWithANulByteAreRefusedNotCutShort) {
  // Each path below, read up to its NUL byte, names a file that exists.
  const std::string real = dir_ + "/real";
  ASSERT_TRUE(WriteFileTruncate(real, "x", 0600).ok());
  // The NUL is added as a counted string, because a literal holding it would end there when
  // appended.
  const std::string nul = real + std::string(1, '\0') + "-other";
  const std::string invalid = ": invalid argument";
  auto read = ReadFile(nul);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message().find(invalid), std::string::npos);
  EXPECT_FALSE(Stat(nul).ok());
  EXPECT_FALSE(WriteFileTruncate(nul, "y", 0600).ok());
  EXPECT_FALSE(WriteFileAtomic(nul, "y").ok());
  EXPECT_FALSE(RenameFile(nul, dir_ + "/moved").ok());
  EXPECT_FALSE(RemoveFile(nul).ok());
  EXPECT_FALSE(RemoveAll(nul).ok());
  EXPECT_EQ(*ReadFile(real), "x");
  ASSERT_TRUE(RemoveFile(real).ok());
}

TEST(MakeTempDir, PrivateAndUnique) {
  auto a = MakeTempDir("govc-satellite-7-*");
  auto b = MakeTempDir("govc-satellite-7-*");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->find("/govc-satellite-7-"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteFileTruncate(*a + "/f", "x", 0600).ok());
  EXPECT_TRUE(RemoveAll(*a).ok());
  EXPECT_TRUE(RemoveAll(*b).ok());
  EXPECT_FALSE(Stat(*a).ok());
}

// A read never waits for data that is not there: a pipe whose writer stays open and silent
// gives what was written so far.
TEST(ReadAvailable, StopsWhereTheDataStops) {
  int fds[2];
  // With O_NONBLOCK, reading an empty pipe whose writer is open fails with EAGAIN instead of
  // blocking, and ReadAvailable has to report that as success.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  std::string out;
  Status st = ReadAvailable(fds[0], 1 << 20, "the pipe", &out);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(out, "abc");
  ASSERT_EQ(write(fds[1], "defgh", 5), 5);
  // out still holds "abc" and the limit counts those bytes too: of "defgh" only "def" fits in 6,
  // and "gh" stays in the pipe.
  st = ReadAvailable(fds[0], 6, "the pipe", &out);  // up to the limit only
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(out, "abcdef");
  close(fds[1]);
  close(fds[0]);
  st = ReadAvailable(fds[0], 10, "the pipe", &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "read the pipe: bad file descriptor");
}

}  // namespace
}  // namespace kestrovan
