/*
 * Gives tests a controlled file and environment setup: paths and data from the source tree, guard
 * objects that undo their change when they go out of scope, and scripts that play host tools.
 * Setup that fails is reported to GoogleTest as a non-fatal failure, so the calling test runs on
 * with an empty string or path. WriteFakeTool builds on WriteExecutable, and WaitUntil suits
 * waiting for what such a tool writes, which FileText then reads.
 */
#include "test/support/test_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "common/json/json.h"
#include "common/platform/files.h"

namespace kestrovan::testenv {

std::string SourcePath(std::string_view relative) {
  // This file is test/support/test_env.cc below the root.
  std::string root = __FILE__;
  // Each round cuts the last component: /src/test/support/test_env.cc becomes /src/test/support,
  // /src/test, then /src. The path the compiler was given must hold three slashes, since erasing
  // at npos throws.
  for (int i = 0; i < 3; i++) root.erase(root.rfind('/'));
  return root + "/" + std::string(relative);
}

std::string ReadTestData(std::string_view relative) {
  std::string path = SourcePath("test/testdata/" + std::string(relative));
  Expected<std::string> data = ReadFile(path);
  if (!data.ok()) {
    ADD_FAILURE() << data.error().message();
    return "";
  }
  return std::move(data).value();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv may invalidate getenv's pointer. A variable that was
  // set but empty stays distinct from one that was unset.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedTempDir::ScopedTempDir() {
  Expected<std::string> dir = MakeTempDir("kestrovan-test-*");
  if (!dir.ok()) {
    ADD_FAILURE() << dir.error().message();
    return;
  }
  path_ = std::move(dir).value();
}

ScopedTempDir::~ScopedTempDir() {
  // An empty path means that creating the folder failed, so there is nothing to remove.
  if (!path_.empty()) (void)RemoveAll(path_);
}

void WriteExecutable(const std::string& path, std::string_view content) {
  Status st = WriteFileTruncate(path, content, 0755);
  if (!st.ok()) ADD_FAILURE() << st.error().message();
  chmod(path.c_str(), 0755);  // the umask may have taken bits away
}

void WriteFakeTool(const std::string& dir, const std::string& name, std::string_view output,
                   int exit_status) {
  std::string base = dir + "/" + name;
  Status st = WriteFileTruncate(base + ".out", output, 0644);
  if (!st.ok()) ADD_FAILURE() << st.error().message();
  // Absolute paths: tests may run it with a PATH that holds only dir.
  // The arguments are written after the output, so a test that sees them sees the output too.
  std::string script = "#!/bin/sh\n/bin/cat '" + base + ".out'\nprintf '%s\\n' \"$@\" > '" + base +
                       ".args'\n" +
                       (exit_status < 0 ? std::string("exec /bin/sleep 60\n")
                                        : "exit " + std::to_string(exit_status) + "\n");
  WriteExecutable(base, script);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // One last look after the deadline counts a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string FileText(const std::string& path) {
  auto text = ReadFile(path);
  return text.ok() ? *text : "";
}

std::string JsonQuoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

}  // namespace kestrovan::testenv
