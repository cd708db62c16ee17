// Helpers for tests that use files of the source tree, temporary folders and the environment.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::testenv {

// The absolute path of a file or folder of the source tree, given relative to its root
// ("test/testdata/ping/loopback_ipv4.txt").
std::string SourcePath(std::string_view relative);

// The contents of test/testdata/<relative>; fails the current test when it cannot be read.
std::string ReadTestData(std::string_view relative);

// Sets (or, with nullopt, unsets) an environment variable and restores the previous state when
// destroyed. The environment is not safe to change while another thread runs: use only where the
// test has not started any thread.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A new private folder under the temporary folder, removed with everything in it when destroyed.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable file (mode 0755).
void WriteExecutable(const std::string& path, std::string_view content);

// Writes dir/name, a stand-in for a host tool: it prints output, writes its arguments, one per
// line, to dir/name.args, and then exits with exit_status or, when exit_status is negative,
// sleeps for a minute (until killed).
void WriteFakeTool(const std::string& dir, const std::string& name, std::string_view output,
                   int exit_status);

// Polls cond every few milliseconds until it holds or limit has passed; returns its last value.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// The contents of a file, "" when it cannot be read.
std::string FileText(const std::string& path);

// s written as a JSON string, quotes included.
std::string JsonQuoted(std::string_view s);

}  // namespace kestrovan::testenv
