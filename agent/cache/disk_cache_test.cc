#include "agent/cache/disk_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/base/log.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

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
  // An append leaves the entries before it exactly as they were written.
  ASSERT_TRUE(cache_->Add(MetricSubmission{"t3", "agent-1", "m", 0, "", ""}).ok());
  EXPECT_EQ(
      Contents(),
      R"([{"task_id":"t1","agent_id":"agent-1","method":"ping","timestamp":42,"result":{"ok":true}},)"
      R"({"task_id":"t2","agent_id":"agent-1","method":"snmp","timestamp":43,"error":"boom \u003cx\u003e \u0026 \ufffd"},)"
      R"({"task_id":"t3","agent_id":"agent-1","method":"m","timestamp":0}])");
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
      {"white space around", " \n[ {\"task_id\":\"a\"} ,\n{\"task_id\":\"b\"} ]\n", {"a", "b"}, ""},
      {"damage before the last element",
       R"([{"task_id":"a"},{"task_id":"b"x},{"task_id":"c"}])",
       {},
       "invalid character 'x' after object key:value pair"},
      {"two elements without a comma",
       R"([{"task_id":"a"} {"task_id":"b"}])",
       {},
       "invalid character '{' after array element"},
      {"text after the array",
       R"([{"task_id":"a"}]x)",
       {},
       "invalid character 'x' after top-level value"},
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
    std::string damaged = "[{\"task_id\":\"old" + std::to_string(round) + "\"},oops]";
    Write(damaged);
    ASSERT_TRUE(cache_->Add(Sub("new", round)).ok());
    // The complete entry before the damage opens the new queue.
    EXPECT_EQ(Contents(),
              "[{\"task_id\":\"old" + std::to_string(round) + "\"}," +
                  R"({"task_id":"new","agent_id":"agent-1","method":"ping","timestamp":)" +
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
    EXPECT_EQ(
        logged.back(),
        "Result cache file " + path_ +
            " was damaged (invalid character 'o' looking for beginning of value); kept it as " +
            dir_ + "/" + kept + " and started a new queue");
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

// An append cut short by a crash leaves an incomplete tail after the last complete element; the
// next operation cuts exactly that tail off, closes the array and logs what went.
TEST_F(DiskCacheTest, TornTailsAreCutOff) {
  const std::string e1 = EncodeSubmission(Sub("t1", 1));
  const std::string e2 = EncodeSubmission(Sub("t2", 2));
  const std::string good = "[" + e1 + "," + e2 + "]";
  struct Case {
    std::string name, content;
    std::string want;  // the repaired file
    int64_t dropped;
  };
  std::vector<Case> cases;
  // The file cut at every byte of its last element (and of the comma before it).
  for (size_t cut = 1 + e1.size(); cut < good.size(); cut++) {
    bool e2_whole = cut >= good.size() - 1;
    cases.push_back({"cut at byte " + std::to_string(cut), good.substr(0, cut),
                     e2_whole ? good : "[" + e1 + "]",
                     e2_whole ? 0 : static_cast<int64_t>(cut - 1 - e1.size())});
  }
  cases.push_back({"NUL bytes after the array", good + std::string(300, '\0'), good, 300});
  cases.push_back({"NUL bytes after the last element",
                   "[" + e1 + "," + e2 + std::string(4096, '\0'), good, 4096});
  cases.push_back({"NUL bytes inside the last element",
                   "[" + e1 + "," + e2.substr(0, 20) + std::string(100, '\0') + "}]",
                   "[" + e1 + "]", 20 + 100 + 2 + 1});
  cases.push_back({"a trailing comma", "[" + e1 + "," + e2 + ",", good, 1});
  cases.push_back({"only the opening bracket", "[", "[]", 0});

  std::vector<std::string> logged;
  SetLogSinkForTest([&](std::string_view line) { logged.emplace_back(line); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    Write(c.content);
    auto cache = NewDiskCache(path_);
    auto all = cache->PopAll();
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(Contents(), c.want);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Result cache file " + path_ +
                             " ended in an incomplete entry (an interrupted write); cut " +
                             std::to_string(c.dropped) + " bytes off its end");
    // The repaired queue takes appends like any other.
    ASSERT_TRUE(cache->Add(Sub("t3", 3)).ok());
    auto again = NewDiskCache(path_)->PopAll();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->back().TaskID, "t3");
    EXPECT_TRUE(Others().empty());
  }
}

// The cap drops the oldest results, a tenth of the file or more at a time, and logs it.
TEST_F(DiskCacheTest, CapDropsTheOldestFirst) {
  std::vector<std::string> logged;
  SetLogSinkForTest([&](std::string_view line) { logged.emplace_back(line); });
  const int64_t element = static_cast<int64_t>(EncodeSubmission(Sub("t00", 10)).size());
  // Room for exactly 20 entries.
  const int64_t cap = 2 + 20 * element + 19;
  auto cache = NewDiskCache(path_, cap);
  for (int i = 10; i < 30; i++) ASSERT_TRUE(cache->Add(Sub("t" + std::to_string(i), i)).ok());
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(static_cast<int64_t>(Contents().size()), cap);

  ASSERT_TRUE(cache->Add(Sub("t30", 30)).ok());
  // The oldest go until at most 30 % of the cap is left: each entry takes its text and a comma.
  const int64_t keep = cap * DiskCache::kCapKeepPercent / 100;
  const int64_t k = (cap - keep + element) / (element + 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Result cache file " + path_ + " reached its limit of " +
                           std::to_string(cap) + " bytes (cache_max_bytes): dropped the " +
                           std::to_string(k) + " oldest results (" + std::to_string(k) +
                           " dropped since start)");
  auto all = cache->PopAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(static_cast<int64_t>(all->size()), 21 - k);
  EXPECT_EQ(all->front().TaskID, "t" + std::to_string(10 + k));
  EXPECT_EQ(all->back().TaskID, "t30");
  auto stats = cache->GetStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->dropped, k);
  EXPECT_LE(stats->bytes, keep + element + 1);

  // One result larger than the cap takes the place of everything, and is still queued.
  logged.clear();
  MetricSubmission big = Sub("big", 99);
  big.Error = std::string(static_cast<size_t>(cap), 'x');
  ASSERT_TRUE(cache->Add(big).ok());
  all = cache->PopAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().TaskID, "big");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("dropped the " + std::to_string(21 - k) + " oldest results (21 " +
                           "dropped since start)"),
            std::string::npos)
      << logged[0];

  // Without a cap nothing is ever dropped.
  ASSERT_TRUE(RemoveFile(path_).ok());
  auto uncapped = NewDiskCache(path_, 0);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(uncapped->Add(Sub("u", i)).ok());
  all = uncapped->PopAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 50u);
}

// Reading in pieces by sequence number, and removal of what was read, while entries are added.
TEST_F(DiskCacheTest, ReadFromAndRemoveBefore) {
  AddAll({"t1", "t2", "t3", "t4", "t5"});
  auto stats = cache_->GetStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->entries, 5);
  EXPECT_EQ(stats->bytes, static_cast<int64_t>(Contents().size()));
  const int64_t front = stats->front_seq;

  auto piece = cache_->ReadFrom(front, 1);  // at least one entry
  ASSERT_TRUE(piece.ok());
  ASSERT_EQ(piece->size(), 1u);
  EXPECT_EQ((*piece)[0].seq, front);
  EXPECT_EQ((*piece)[0].submission.TaskID, "t1");
  piece = cache_->ReadFrom(front + 1, 1 << 20);
  ASSERT_TRUE(piece.ok());
  ASSERT_EQ(piece->size(), 4u);
  EXPECT_EQ((*piece)[3].submission.TaskID, "t5");
  EXPECT_EQ((*piece)[3].seq, front + 4);

  // Removing the first two keeps the numbers of the others; a later add gets the next number.
  ASSERT_TRUE(cache_->RemoveBefore(front + 2).ok());
  ASSERT_TRUE(cache_->Add(Sub("t6", 6)).ok());
  piece = cache_->ReadFrom(front, 1 << 20);  // older than the front: from the front
  ASSERT_TRUE(piece.ok());
  ASSERT_EQ(piece->size(), 4u);
  EXPECT_EQ((*piece)[0].seq, front + 2);
  EXPECT_EQ((*piece)[0].submission.TaskID, "t3");
  EXPECT_EQ((*piece)[3].seq, front + 5);
  EXPECT_EQ((*piece)[3].submission.TaskID, "t6");
  ASSERT_TRUE(cache_->RemoveBefore(front + 1).ok());  // already gone: nothing happens
  EXPECT_EQ(TaskIDs(*cache_->PopAll()), (std::vector<std::string>{"t3", "t4", "t5", "t6"}));

  // A file changed behind the cache's back is read again, with new numbers.
  Write("[" + EncodeSubmission(Sub("x1", 1)) + "]");
  piece = cache_->ReadFrom(front + 2, 1 << 20);
  ASSERT_TRUE(piece.ok());
  ASSERT_EQ(piece->size(), 1u);
  EXPECT_EQ((*piece)[0].submission.TaskID, "x1");
  EXPECT_GT((*piece)[0].seq, front + 5);
  ASSERT_TRUE(cache_->RemoveBefore(front + 6).ok());  // numbers of the old file: no effect
  EXPECT_TRUE(Exists());
  ASSERT_TRUE(cache_->RemoveBefore((*piece)[0].seq + 1).ok());
  EXPECT_FALSE(Exists());  // emptied: deleted
  EXPECT_TRUE(Others().empty());
}

// A write that fails part-way (here: the file size limit, as a full disk would) leaves the file
// the valid queue it was, both for an append and for a removal from the front.
TEST_F(DiskCacheTest, FailedWritesKeepTheQueueWhole) {
  AddAll({"t1", "t2", "t3"});
  const std::string before = Contents();
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);

  MetricSubmission big = Sub("big", 9);
  big.Error = std::string(4096, 'e');
  Status added = cache_->Add(big);
  tight.rlim_cur = 40;  // less than what the rewrite without t1 needs
  setrlimit(RLIMIT_FSIZE, &tight);
  Status removed = cache_->RemoveOldest(1);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message(), "write " + path_ + ": file too large");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), "write " + dir_ + "/.cache.json.tmp: file too large");
  EXPECT_EQ(Contents(), before);
  EXPECT_TRUE(Others().empty());
  EXPECT_EQ(TaskIDs(*NewDiskCache(path_)->PopAll()), (std::vector<std::string>{"t1", "t2", "t3"}));
  ASSERT_TRUE(cache_->Add(Sub("t4", 4)).ok());
  EXPECT_EQ(TaskIDs(*cache_->PopAll()), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
}

// SIGKILL at any moment of appends and removals: after each kill the file loads as a valid
// queue, every acknowledged append is there unless an acknowledged removal took it, and the only
// surprises are the one operation in flight.
TEST_F(DiskCacheTest, KilledWriterLeavesAValidQueue) {
  std::vector<std::string> logged;
  SetLogSinkForTest([&](std::string_view line) { logged.emplace_back(line); });
  int64_t next = 0;   // timestamp of the next entry: entries are numbered across rounds
  int64_t front = 0;  // timestamp of the oldest entry queued
  std::mt19937 rng(7);
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int64_t first = next;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      SetLogSinkForTest([](std::string_view) {});
      auto cache = NewDiskCache(path_);
      for (int64_t i = first;; i++) {
        MetricSubmission m = Sub("k", i);
        m.Error = std::string(static_cast<size_t>(i % 7) * 1000, 'e');
        if (!cache->Add(m).ok()) _exit(2);
        // "a" then the timestamp: acknowledged append; "r" then the count: acknowledged removal
        std::string ack = "a" + std::to_string(i) + "\n";
        if (i % 5 == 4) {
          if (!cache->RemoveOldest(2).ok()) _exit(3);
          ack += "r2\n";
        }
        if (write(fds[1], ack.data(), ack.size()) < 0) _exit(4);
      }
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string acks;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      acks.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: " << status;

    auto all = NewDiskCache(path_)->PopAll();
    ASSERT_TRUE(all.ok()) << all.error().message();
    std::vector<int64_t> have;
    for (const auto& m : *all) have.push_back(m.Timestamp);
    int64_t last_acked = first - 1, removed = 0;
    std::istringstream in(acks);
    for (std::string line; std::getline(in, line);) {
      if (line[0] == 'a') last_acked = std::stoll(line.substr(1));
      if (line[0] == 'r') removed += 2;
    }
    // The queue is one run of consecutive entries: from the front the acknowledged removals left
    // (or one removal further, if one was in flight) to the last acknowledged append (or one
    // further, if an append was in flight).
    if (have.empty()) {  // killed before its first append was done
      EXPECT_EQ(last_acked, first - 1);
      continue;
    }
    for (size_t i = 1; i < have.size(); i++) ASSERT_EQ(have[i], have[i - 1] + 1);
    EXPECT_TRUE(have.front() == front + removed || have.front() == front + removed + 2)
        << "front " << have.front() << ", expected " << front + removed;
    EXPECT_GE(have.back(), last_acked);
    EXPECT_LE(have.back(), last_acked + 1);
    front = have.front();
    next = have.back() + 1;
  }
}

// A syntax error ends the reading of the file where it is, and the verdict holds until the file
// changes: a long damaged queue is neither read to its end nor read again at every operation.
TEST_F(DiskCacheTest, DamageIsFoundWhereItIsAndJudgedOnce) {
  const std::string e1 = EncodeSubmission(Sub("t1", 1));
  MetricSubmission long_one = Sub("t3", 3);
  long_one.Error = std::string(8 << 20, 'x');
  // The second entry lost a quote: everything after it is never needed.
  Write("[" + e1 + ",{\"task_id\":#\"t2\"}," + EncodeSubmission(long_one) + "]");
  auto first = cache_->GetStats();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "invalid character '#' looking for beginning of value");
  const int64_t read_once = cache_->BytesRead();
  EXPECT_LT(read_once, 1 << 20);

  // The same file, untouched: the verdict without a read. (The damage mended behind the
  // cache's back, with the file's size and time kept, is not even seen.)
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  std::string mended = Contents();
  mended[mended.find('#')] = ' ';
  Write(mended);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(cache_->GetStats().ok());
    EXPECT_FALSE(cache_->ReadFrom(0, 1024).ok());
  }
  EXPECT_EQ(cache_->BytesRead(), read_once);

  // A changed file is read again.
  timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), now, 0), 0);
  auto stats = cache_->GetStats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->entries, 3);
}

// The repair of a torn tail killed between its steps: the file reads as a torn tail again, and the
// next load keeps every complete entry.
TEST_F(DiskCacheTest, TailRepairKilledBetweenItsSteps) {
  const std::string e1 = EncodeSubmission(Sub("t1", 1));
  const std::string e2 = EncodeSubmission(Sub("t2", 2));
  for (const char* step : {"repair:cut", "repair:closed"}) {
    SCOPED_TRACE(step);
    Write("[" + e1 + "," + e2 + ",{\"task_id\":\"t3\",\"age");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetLogSinkForTest([](std::string_view) {});
      auto cache = NewDiskCache(path_);
      cache->SetStepHookForTest([step](std::string_view at) {
        if (at == step) raise(SIGKILL);
      });
      (void)cache->GetStats();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the repair did not reach " << step;
    auto all = NewDiskCache(path_)->PopAll();
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(TaskIDs(*all), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_TRUE(Others().empty());
  }
}

// Removing from the front copies the rest with the lock released: appends from other threads go
// on meanwhile, and end up in the new file.
TEST_F(DiskCacheTest, AppendsGoOnWhileTheFrontIsRemoved) {
  AddAll({"t1", "t2", "t3", "t4"});
  std::atomic<bool> copying{false}, appended{false};
  cache_->SetStepHookForTest([&](std::string_view at) {
    if (at != "remove:copied") return;
    copying = true;
    for (int i = 0; i < 500 && !appended; i++) std::this_thread::sleep_for(10ms);
  });
  std::thread remover([&] { EXPECT_TRUE(cache_->RemoveOldest(2).ok()); });
  while (!copying) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cache_->Add(Sub("t5", 5)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the append waited for the copy";
  appended = true;
  remover.join();
  EXPECT_EQ(TaskIDs(*cache_->PopAll()), (std::vector<std::string>{"t3", "t4", "t5"}));
  EXPECT_EQ(TaskIDs(*NewDiskCache(path_)->PopAll()), (std::vector<std::string>{"t3", "t4", "t5"}));
}

// A read a little behind the last one (a result to queue again) starts from a place an earlier
// read passed, not from the front; those places stay right when the front is removed.
TEST_F(DiskCacheTest, ReadsBehindTheLastStartNearby) {
  MetricSubmission m = Sub("t", 0);
  m.Result = R"({"raw_output":")" + std::string(300, 'o') + R"("})";
  std::vector<MetricSubmission> all;
  for (int i = 0; i < 10000; i++) {
    m.Timestamp = i;
    all.push_back(m);
  }
  ASSERT_TRUE(cache_->AddAll(all).ok());
  auto cache = NewDiskCache(path_);
  for (int64_t seq = 0;;) {
    auto piece = cache->ReadFrom(seq, 64 * 1024);
    ASSERT_TRUE(piece.ok());
    if (piece->empty()) break;
    seq = piece->back().seq + 1;
  }
  auto check = [&](int64_t seq) {
    SCOPED_TRACE(seq);
    const int64_t before = cache->BytesRead();
    auto one = cache->ReadFrom(seq, 1);
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().seq, seq);
    EXPECT_EQ(one->front().submission.Timestamp, seq);
    EXPECT_LT(cache->BytesRead() - before, 1024 * 1024) << "walked from the front";
  };
  for (int64_t seq : {9990, 9500, 9000, 9937}) check(seq);
  ASSERT_TRUE(cache->RemoveBefore(5000).ok());
  for (int64_t seq : {9990, 9000, 5000, 5001}) check(seq);
}

// Several entries in one append: in order, counted one by one, also into an empty or damaged
// file.
TEST_F(DiskCacheTest, AddAllAppendsInOrder) {
  ASSERT_TRUE(cache_->AddAll({}).ok());
  EXPECT_FALSE(Exists());
  ASSERT_TRUE(cache_->AddAll({Sub("t1", 1), Sub("t2", 2)}).ok());
  AddAll({"t3"});
  ASSERT_TRUE(cache_->AddAll({Sub("t4", 4), Sub("t5", 5), Sub("t6", 6)}).ok());
  EXPECT_EQ(TaskIDs(*cache_->PopAll()),
            (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6"}));
  EXPECT_EQ(cache_->GetStats()->entries, 6);
  EXPECT_EQ(TaskIDs(*NewDiskCache(path_)->PopAll()), TaskIDs(*cache_->PopAll()));
  SetLogSinkForTest([](std::string_view) {});
  Write(R"([{"task_id":"ok","timestamp":1},{"task_id":)");
  Write(R"([{"task_id":"ok","timestamp":1},#])");
  auto fresh = NewDiskCache(path_);
  ASSERT_TRUE(fresh->AddAll({Sub("t7", 7), Sub("t8", 8)}).ok());
  EXPECT_EQ(TaskIDs(*fresh->PopAll()), (std::vector<std::string>{"ok", "t7", "t8"}));
  EXPECT_EQ(fresh->GetStats()->entries, 3);
}

// While a drop at the cap is under way, an append that would pass the cap waits for it instead of
// going in beside it: the file never holds more than the cap.
TEST_F(DiskCacheTest, TheCapHoldsWhileADropIsUnderWay) {
  SetLogSinkForTest([](std::string_view) {});
  const int64_t element = static_cast<int64_t>(EncodeSubmission(Sub("t10", 10)).size());
  const int64_t cap = 2 + 20 * element + 19;
  auto cache = NewDiskCache(path_, cap);
  for (int i = 10; i < 30; i++) ASSERT_TRUE(cache->Add(Sub("t" + std::to_string(i), i)).ok());
  std::atomic<bool> copying{false}, release{false}, second_done{false};
  cache->SetStepHookForTest([&](std::string_view at) {
    if (at != "remove:copied" || copying.exchange(true)) return;
    for (int i = 0; i < 500 && !release; i++) std::this_thread::sleep_for(10ms);
  });
  std::thread dropper([&] { EXPECT_TRUE(cache->Add(Sub("t30", 30)).ok()); });
  while (!copying) std::this_thread::sleep_for(1ms);
  std::thread second([&] {
    EXPECT_TRUE(cache->Add(Sub("t31", 31)).ok());
    second_done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second_done) << "appended beside the drop";
  EXPECT_LE(static_cast<int64_t>(Contents().size()), cap);
  release = true;
  dropper.join();
  second.join();
  auto all = cache->PopAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->back().TaskID, "t31");
  EXPECT_EQ((*all)[all->size() - 2].TaskID, "t30");
  EXPECT_LE(static_cast<int64_t>(Contents().size()), cap);
}

// Ten writers of 4 KiB results at a cap of 1 MiB, and a watcher of the file's size: it never
// holds more than the cap and one result.
TEST_F(DiskCacheTest, ConcurrentWritersStayWithinTheCap) {
  SetLogSinkForTest([](std::string_view) {});
  constexpr int64_t kCap = 1 << 20;
  auto cache = NewDiskCache(path_, kCap);
  MetricSubmission m = Sub("t", 0);
  m.Result = R"({"raw_output":")" + std::string(4000, 'o') + R"("})";
  const int64_t element = static_cast<int64_t>(EncodeSubmission(m).size());
  std::atomic<bool> done{false};
  std::atomic<int64_t> largest{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat st {};
      if (stat(path_.c_str(), &st) == 0) {
        largest = std::max<int64_t>(largest, static_cast<int64_t>(st.st_size));
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 10; w++) {
    writers.emplace_back([&, w] {
      MetricSubmission mine = m;
      mine.TaskID = "w" + std::to_string(w);
      for (int i = 0; i < 150; i++) {
        mine.Timestamp = i;
        EXPECT_TRUE(cache->Add(mine).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  watcher.join();
  EXPECT_GT(cache->GetStats()->dropped, 0);
  EXPECT_LE(largest.load(), kCap + element + 1) << "over the cap by " << largest - kCap;
  RecordProperty("largest_bytes", static_cast<int>(largest.load()));
}

// At the cap, the file is written less than twice over for what is queued.
TEST_F(DiskCacheTest, AtTheCapBytesWrittenStayUnderTwicePerByteQueued) {
  SetLogSinkForTest([](std::string_view) {});
  auto cache = NewDiskCache(path_, 64 * 1024);
  MetricSubmission m = Sub("t", 0);
  m.Result = R"({"raw_output":")" + std::string(300, 'o') + R"("})";
  int64_t queued = 0;
  for (int i = 0; i < 1200; i++) {
    m.Timestamp = i;
    ASSERT_TRUE(cache->Add(m).ok());
    queued += static_cast<int64_t>(EncodeSubmission(m).size()) + 1;
  }
  auto stats = cache->GetStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GT(stats->dropped, 0);
  EXPECT_LE(stats->bytes, 64 * 1024);
  EXPECT_LT(static_cast<double>(cache->BytesWritten()) / static_cast<double>(queued), 2.0)
      << cache->BytesWritten() << " bytes written for " << queued;
}

}  // namespace
}  // namespace kestrovan
