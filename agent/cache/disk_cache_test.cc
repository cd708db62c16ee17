#include "agent/cache/disk_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/base/log.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

MetricSubmission Sub(const std::string& task, int64_t ts) {
  return MetricSubmission{task, "agent-1", "ping", ts, R"({"ok":true})", ""};
}

std::vector<std::string> TaskIDs(const std::vector<MetricSubmission>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.TaskID);
  return out;
}

class DiskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("cache-test-*");
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir_ = *d;
    path_ = dir_ + "/cache.json";
    cache_ = NewDiskCache(path_);
  }
  void TearDown() override {
    SetLogSinkForTest(nullptr);
    ASSERT_TRUE(RemoveAll(dir_).ok());
  }

  std::string Contents() {
    auto c = ReadFile(path_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : "";
  }
  void Write(const std::string& content) {
    ASSERT_TRUE(WriteFileTruncate(path_, content, 0600).ok());
  }
  bool Exists() { return Stat(path_).ok(); }
  // Names in the folder other than the cache file itself.
  std::vector<std::string> Others() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename() != "cache.json") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t Mode() {
    auto st = Stat(path_);
    return st.ok() ? (st->mode & 07777) : 0;
  }
  void AddAll(std::initializer_list<const char*> tasks) {
    int64_t ts = 1;
    for (const char* t : tasks) ASSERT_TRUE(cache_->Add(Sub(t, ts++)).ok());
  }

  std::string dir_, path_;
  std::unique_ptr<DiskCache> cache_;
};

TEST_F(DiskCacheTest, AbsentFileThenAdd) {
  auto all = cache_->PopAll();
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(Exists());  // reading creates nothing

  ASSERT_TRUE(cache_->Add(Sub("t1", 42)).ok());
  EXPECT_EQ(
      Contents(),
      R"([{"task_id":"t1","agent_id":"agent-1","method":"ping","timestamp":42,"result":{"ok":true}}])");
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_TRUE(Others().empty());  // no temporary file left behind

  ASSERT_TRUE(
      cache_->Add(MetricSubmission{"t2", "agent-1", "snmp", 43, "", "boom <x> & \xff"}).ok());
  EXPECT_EQ(
      Contents(),
      R"([{"task_id":"t1","agent_id":"agent-1","method":"ping","timestamp":42,"result":{"ok":true}},)"
      R"({"task_id":"t2","agent_id":"agent-1","method":"snmp","timestamp":43,"error":"boom \u003cx\u003e \u0026 \ufffd"}])");
  // Rewriting decodes and re-encodes the queue: U+FFFD is then a valid character, written as is.
  ASSERT_TRUE(cache_->Add(MetricSubmission{"t3", "agent-1", "m", 0, "", ""}).ok());
  EXPECT_EQ(
      Contents(),
      R"([{"task_id":"t1","agent_id":"agent-1","method":"ping","timestamp":42,"result":{"ok":true}},)"
      R"({"task_id":"t2","agent_id":"agent-1","method":"snmp","timestamp":43,"error":"boom \u003cx\u003e \u0026 )"
      "\xef\xbf\xbd"
      R"("},{"task_id":"t3","agent_id":"agent-1","method":"m","timestamp":0}])");
  all = cache_->PopAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Result, R"({"ok":true})");
  EXPECT_EQ((*all)[1].Error, "boom <x> & \xef\xbf\xbd");
  EXPECT_TRUE((*all)[2].Result.empty());
  EXPECT_TRUE((*all)[2].Error.empty());
}

TEST_F(DiskCacheTest, RelativePathInTheWorkingDirectory) {
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto cache = NewDiskCache("cache.json");
  EXPECT_TRUE(cache->Add(Sub("t1", 1)).ok());
  EXPECT_TRUE(cache->Add(Sub("t2", 2)).ok());
  auto all = cache->PopAll();
  EXPECT_TRUE(all.ok() && all->size() == 2u);
  EXPECT_TRUE(cache->RemoveOldest(2).ok());
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_FALSE(Exists());
  EXPECT_TRUE(Others().empty());
}

TEST_F(DiskCacheTest, ReadingExistingContent) {
  struct Case {
    std::string name, content;
    std::vector<std::string> want_tasks;
    std::string want_error;
  } cases[] = {
      {"null", "null", {}, ""},
      {"empty array", "[]", {}, ""},
      {"keys without regard to case, unknown keys ignored",
       R"([{"TASK_ID":"a","Timestamp":5,"result":null,"extra":[1]}, null, {"task_id":"b"}])",
       {"a", "", "b"},
       ""},
      {"zero bytes", "", {}, "unexpected end of JSON input"},
      {"truncated", R"([{"task_id":"a"})", {}, "unexpected end of JSON input"},
      {"not an array",
       R"({"task_id":"a"})",
       {},
       "json: cannot unmarshal object into Go value of type []metrics.MetricSubmission"},
      {"wrong field type",
       R"([{"task_id":"a"},{"timestamp":"5"}])",
       {},
       "json: cannot unmarshal string into Go struct field MetricSubmission.timestamp of type "
       "int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    auto all = cache_->PopAll();
    if (c.want_error.empty()) {
      ASSERT_TRUE(all.ok()) << all.error().message();
      EXPECT_EQ(TaskIDs(*all), c.want_tasks);
      continue;
    }
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().message(), c.want_error);
    // A damaged file cannot be drained either, and stays as it is.
    Status st = cache_->RemoveOldest(1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want_error);
    EXPECT_EQ(Contents(), c.content);
  }
  Write(R"([{"TASK_ID":"a","Timestamp":5,"result":null}])");
  auto all = cache_->PopAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)[0].Timestamp, 5);
  EXPECT_EQ((*all)[0].Result, "null");  // a null result is present
}

TEST_F(DiskCacheTest, DamagedFileKeptAsideByAdd) {
  std::vector<std::string> logged;
  SetLogSinkForTest([&](std::string_view line) { logged.emplace_back(line); });

  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    std::string damaged = "[{\"task_id\":\"old" + std::to_string(round) + "\"";
    Write(damaged);
    ASSERT_TRUE(cache_->Add(Sub("new", round)).ok());
    EXPECT_EQ(Contents(), R"([{"task_id":"new","agent_id":"agent-1","method":"ping","timestamp":)" +
                              std::to_string(round) + R"(,"result":{"ok":true}}])");
    EXPECT_EQ(Mode(), 0600u);

    // Every damaged file is kept, under its own name, with its content.
    std::vector<std::string> aside = Others();
    ASSERT_EQ(aside.size(), static_cast<size_t>(round));
    std::string kept;
    for (const auto& name : aside) {
      EXPECT_EQ(name.rfind("cache.json.damaged-", 0), 0u) << name;
      auto c = ReadFile(dir_ + "/" + name);
      ASSERT_TRUE(c.ok());
      if (*c == damaged) kept = name;
    }
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(logged.size(), static_cast<size_t>(round));
    EXPECT_EQ(logged.back(), "Result cache file " + path_ +
                                 " was damaged (unexpected end of JSON input); kept it as " + dir_ +
                                 "/" + kept + " and started a new queue");
  }
}

TEST_F(DiskCacheTest, RemoveOldest) {
  struct Case {
    int64_t n;
    std::vector<std::string> want;  // empty: the file is gone
  } cases[] = {
      {1, {"t2", "t3"}},
      {2, {"t3"}},
      {3, {}},
      {5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    AddAll({"t1", "t2", "t3"});
    ASSERT_TRUE(chmod(path_.c_str(), 0640) == 0);
    Status st = cache_->RemoveOldest(c.n);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(Exists(), !c.want.empty());
    auto all = cache_->PopAll();
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(TaskIDs(*all), c.want);
    if (Exists()) {
      EXPECT_EQ(Mode(), 0640u);  // a rewrite keeps the file's mode
      ASSERT_TRUE(RemoveFile(path_).ok());
    }
    EXPECT_TRUE(Others().empty());
  }

  Status st = cache_->RemoveOldest(1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "remove " + path_ + ": no such file or directory");
}

TEST_F(DiskCacheTest, AddKeepsAnExistingFilesMode) {
  AddAll({"t1"});
  ASSERT_TRUE(chmod(path_.c_str(), 0644) == 0);
  AddAll({"t2"});
  EXPECT_EQ(Mode(), 0644u);
}

TEST_F(DiskCacheTest, EntriesAddedBetweenPopAllAndRemoveOldestSurvive) {
  AddAll({"t1", "t2"});
  auto sent = cache_->PopAll();
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(cache_->Add(Sub("t3", 3)).ok());
  ASSERT_TRUE(cache_->RemoveOldest(static_cast<int64_t>(sent->size())).ok());
  auto left = cache_->PopAll();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(TaskIDs(*left), std::vector<std::string>{"t3"});
}

TEST_F(DiskCacheTest, UnreadableFileFailsAndIsLeftAlone) {
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((path_ + "/inside").c_str(), 0700), 0);
  const std::string want = "read " + path_ + ": is a directory";

  Status st = cache_->Add(Sub("t1", 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), want);
  auto all = cache_->PopAll();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), want);
  st = cache_->RemoveOldest(1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), want);

  auto info = Stat(path_);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_dir);
  EXPECT_TRUE(Stat(path_ + "/inside").ok());
  EXPECT_TRUE(Others().empty());
}

// Writers append while a flusher drains the front; every entry ends up delivered once, in the
// order of its writer, or still queued.
TEST_F(DiskCacheTest, ConcurrentAddAndDrain) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 25;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> writers;
  std::mutex errors_mu;
  std::vector<std::string> errors;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; i++) {
        Status st = cache_->Add(Sub("w" + std::to_string(w), i));
        if (!st.ok()) {
          std::lock_guard<std::mutex> lock(errors_mu);
          errors.push_back(st.error().message());
        }
      }
      writers_left--;
    });
  }

  std::vector<MetricSubmission> delivered;
  for (int pass = 0;; pass++) {
    bool last = writers_left.load() == 0;
    auto popped = cache_->PopAll();
    if (!popped.ok()) {
      ADD_FAILURE() << popped.error().message();
      break;
    }
    if (popped->empty()) {
      std::this_thread::yield();
    } else {
      // Alternate between draining everything seen and only part of it.
      size_t n = pass % 2 == 0 ? popped->size() : (popped->size() + 1) / 2;
      Status st = cache_->RemoveOldest(static_cast<int64_t>(n));
      if (!st.ok()) {
        ADD_FAILURE() << st.error().message();
        break;
      }
      delivered.insert(delivered.end(), popped->begin(), popped->begin() + static_cast<long>(n));
    }
    if (last) break;
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(errors.empty()) << errors.front();

  auto left = cache_->PopAll();
  ASSERT_TRUE(left.ok());
  delivered.insert(delivered.end(), left->begin(), left->end());
  std::map<std::string, int64_t> next;  // per writer, the sequence number expected next
  for (const auto& m : delivered) {
    EXPECT_EQ(m.Timestamp, next[m.TaskID]) << m.TaskID;
    next[m.TaskID] = m.Timestamp + 1;
  }
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kWriters * kPerWriter));
  for (int w = 0; w < kWriters; w++) EXPECT_EQ(next["w" + std::to_string(w)], kPerWriter);
}

}  // namespace
}  // namespace kestrovan
