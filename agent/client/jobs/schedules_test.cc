// Server schedules and the delivery of their results, in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "test/support/agent_test_util.h"
#include "common/platform/files.h"
#include "test/support/log_capture.h"

namespace kestrovan {
namespace {

// A job that records when it ran and can be made slow.
struct Recorder {
  // Guards runs, which the job appends to on the agent's pool threads while the test thread polls
  // it.
  std::mutex mu;
  std::vector<Clock::time_point> runs;
  // Atomic because a test changes it while a run may be in progress.
  std::atomic<int> slow_ms{0};

  // The executor keeps a pointer to this Recorder, so the Recorder must outlive the agent. The
  // fixture owns it and each agent is a local of its test, destroyed first.
  Executor Job() {
    return [this](const Context&, std::string_view params) -> Expected<JobResult> {
      {
        // Held for the append only: a lock kept through the sleep below would block count() until
        // a slow run had ended.
        std::lock_guard<std::mutex> lock(mu);
        runs.push_back(Clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
      // The parameters arrive as raw JSON, so the string is compared with its quotes.
      if (params == "\"fail\"") return Error::New("validation failed: host cannot be empty");
      return JobResult(std::make_shared<Text>("ran"));
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return runs.size();
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mu);
    return runs;
  }
};

std::string Sync(Agent& agent, const std::string& params) {
  struct Sink : MessageSink {
    std::string last;
    Status WriteMessage(int, std::string_view p) override {
      last = std::string(p);
      return Status::Ok();
    }
  } sink;
  // The params text is pasted in unquoted, so it must itself be valid JSON.
  agent.handleRequest(
      R"({"jsonrpc":"2.0","method":"sync_schedules","id":1,"params":)" + params + "}", sink);
  return sink.last;
}

class SchedulesTest : public ::testing::Test {
 protected:
  JobTable Jobs() {
    JobTable t;
    t.builtins["job"] = rec_.Job();
    return t;
  }
  AgentOptions Options() {
    AgentOptions o;
    o.first_pause = 1h;  // never connected: the runners work alone
    return o;
  }
  std::vector<MetricSubmission> Queue(Agent& agent) {
    // The entries stay in the cache after this call: the tests poll here until enough are queued,
    // then read the same ones again.
    auto q = agent.CacheForTest().PopAll();
    EXPECT_TRUE(q.ok());
    return q.ok() ? *q : std::vector<MetricSubmission>{};
  }

  TempDir dir_;
  Recorder rec_;
  LogCapture log_;
};

// A task without an interval decodes to 0 and runs as a one-off. The second task also shows that
// member names match in any case. The third names a request the agent handles but no job in the
// table, so it is skipped and queues nothing: three tasks, two results.
TEST_F(SchedulesTest, OneOffRunsAtOnceAndIsQueued) {
  RunningAgent agent(Url(ClosedPort()), dir_, Options(), Jobs());
  EXPECT_EQ(
      Sync(
          *agent,
          R"([{"id":"t1","method":"job","params":"ok"},{"ID":"t2","Method":"job","params":"fail"},{"id":"t3","method":"sync_schedules"}])"),
      R"({"jsonrpc":"2.0","result":"success","id":1})");
  ASSERT_TRUE(
      log_.WaitFor("Skipping scheduled task \"t3\": unknown method \"sync_schedules\"", 10s));
  ASSERT_TRUE(agent->CacheForTest().path().size());
  for (int i = 0; i < 500 && Queue(*agent).size() < 2; i++) std::this_thread::sleep_for(10ms);
  auto q = Queue(*agent);
  ASSERT_EQ(q.size(), 2u);
  // The pool may finish the one-offs in any order, so sort before checking by position.
  std::sort(q.begin(), q.end(), [](auto& a, auto& b) { return a.TaskID < b.TaskID; });
  EXPECT_EQ(q[0].TaskID, "t1");
  EXPECT_EQ(q[0].AgentID, "site");
  EXPECT_EQ(q[0].Method, "job");
  // Results are stored as encoded JSON, hence the inner quotes.
  EXPECT_EQ(q[0].Result, "\"ran\"");
  EXPECT_EQ(q[0].Error, "");
  EXPECT_EQ(q[1].Result, "");
  EXPECT_EQ(q[1].Error, "validation failed: host cannot be empty");
  EXPECT_NEAR(static_cast<double>(q[0].Timestamp), static_cast<double>(time(nullptr)), 5);
  EXPECT_EQ(log_.Count("[Server Schedule] Running one-off task \"t1\" (job) immediately"), 1u);

  // The list is in the schedules file, mode 0600, compact, in the hub's order.
  auto file = ReadFile(dir_.File("schedules.json"));
  ASSERT_TRUE(file.ok());
  // The file holds the decoded list encoded again, not the hub's text: member names are in lower
  // case, and the missing interval and params appear as 0 and null.
  EXPECT_EQ(
      *file,
      R"([{"id":"t1","interval_seconds":0,"method":"job","params":"ok"},{"id":"t2","interval_seconds":0,"method":"job","params":"fail"},{"id":"t3","interval_seconds":0,"method":"sync_schedules","params":null}])");
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("schedules.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The first run has a fixed delay of one second, while the ticker's first tick is one period after
// the sync, here the same moment. When run 0 ends just after 1 s, that tick has passed: missed is
// 0 + 1, next_tick moves to 2 s and run 1 fires at once. Later runs follow the ticker at 2 s and 3
// s.
TEST_F(SchedulesTest, IntervalOneRunsAfterOneSecondOnceMoreAndThenEverySecond) {
  RunningAgent agent(Url(ClosedPort()), dir_, Options(), Jobs());
  auto start = Clock::now();
  Sync(*agent, R"([{"id":"p","interval_seconds":1,"method":"job"}])");
  for (int i = 0; i < 500 && rec_.count() < 4; i++) std::this_thread::sleep_for(10ms);
  auto runs = rec_.times();
  ASSERT_GE(runs.size(), 4u);
  auto at = [&](size_t i) { return std::chrono::duration<double>(runs[i] - start).count(); };
  EXPECT_NEAR(at(0), 1.0, 0.3);
  EXPECT_NEAR(at(1), 1.0, 0.3);  // the tick due at one second was held during the first run
  EXPECT_NEAR(at(2), 2.0, 0.3);
  EXPECT_NEAR(at(3), 3.0, 0.3);
  EXPECT_EQ(
      log_.Count("[Server Schedule] Starting scheduler for task \"p\" (job, every 1 seconds)"), 1u);
}

TEST_F(SchedulesTest, SyncDuringARunLetsTheOldRunnerFinishOnce) {
  RunningAgent agent(Url(ClosedPort()), dir_, Options(), Jobs());
  rec_.slow_ms = 1500;
  Sync(*agent, R"([{"id":"old","interval_seconds":1,"method":"job"}])");
  for (int i = 0; i < 500 && rec_.count() < 1; i++) std::this_thread::sleep_for(10ms);
  rec_.slow_ms = 0;
  // The sync cancels the old generation, but a run in progress uses the agent's own context and
  // goes on. It ends near 2.5 s with its 1 s tick missed, and fireSchedule then returns because
  // the generation is done.
  Sync(*agent, R"([{"id":"new","interval_seconds":3600,"method":"job"}])");
  // The old run finishes, queues its result and ends; the new runner waits its first second.
  ASSERT_TRUE(log_.WaitFor("Executing scheduled task \"new\"...", 10s));
  // Long enough for the old run to end and for a second one to show up if its runner had survived.
  std::this_thread::sleep_for(2500ms);
  auto q = Queue(*agent);
  size_t old_results = 0, new_results = 0;
  for (const auto& m : q) (m.TaskID == "old" ? old_results : new_results)++;
  EXPECT_EQ(old_results, 1u);
  EXPECT_EQ(new_results, 1u);
  EXPECT_EQ(log_.Count("Executing scheduled task \"old\"..."), 1u);
}

// The longest interval is 9223372036 seconds, the whole seconds in a signed 64-bit count of
// nanoseconds, so 9223372037 is the first one rejected. Rejection only keeps the runner from
// starting: the task stays in the list and the file, hence 2 loaded.
TEST_F(SchedulesTest, ListSurvivesARestartAndHugeIntervalsAreRejected) {
  {
    RunningAgent agent(Url(ClosedPort()), dir_, Options(), Jobs());
    Sync(
        *agent,
        R"([{"id":"a","interval_seconds":3600,"method":"job"},{"id":"huge","interval_seconds":9223372037,"method":"job"}])");
    ASSERT_TRUE(log_.WaitFor("[Server Schedule] Rejecting task \"huge\" (job)", 10s));
  }
  RunningAgent again(Url(ClosedPort()), dir_, Options(), Jobs());
  EXPECT_TRUE(log_.WaitFor("Loaded 2 cached server schedules from disk", 10s));
  ASSERT_EQ(again->ServerSchedulesForTest().size(), 2u);
  EXPECT_TRUE(log_.WaitFor("[Server Schedule] Starting scheduler for task \"a\"", 10s));

  // A sync with an empty list writes [] and starts nothing.
  size_t before = log_.Lines().size();
  Sync(*again, "[]");
  EXPECT_EQ(*ReadFile(dir_.File("schedules.json")), "[]");
  // A runner's first run comes one second after it starts, whatever its interval, so one left over
  // would show by now. For the same reason task "a" must be active for less than a second in each
  // agent above.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(log_.Count("Executing scheduled task"), 0u);
  EXPECT_TRUE(log_.WaitFor("Synchronizing 0 server schedules from Hub...", 1s, before));
}

TEST_F(SchedulesTest, QueuedResultsAreDeliveredInOrderOnConnect) {
  auto hub = StartHub();
  AgentOptions opts;
  opts.first_pause = 50ms;
  auto closed = Url(ClosedPort());
  RunningAgent agent(closed, dir_, opts, Jobs());
  Sync(
      *agent,
      R"([{"id":"one","method":"job"},{"id":"two","method":"job"},{"id":"three","method":"job"}])");
  for (int i = 0; i < 500 && Queue(*agent).size() < 3; i++) std::this_thread::sleep_for(10ms);
  auto queued = Queue(*agent);
  ASSERT_EQ(queued.size(), 3u);

  // Point the agent at the hub: the connection triggers a flush.
  struct NullSink : MessageSink {
    Status WriteMessage(int, std::string_view) override { return Status::Ok(); }
  } sink;
  agent->handleRequest(R"({"jsonrpc":"2.0","method":"update_failover_urls","id":1,"params":[")" +
                           hub->URL() + "\"]}",
                       sink);
  ASSERT_TRUE(hub->WaitFor([&] { return hub->Messages().size() >= 3; }, 10s));
  auto msgs = hub->Messages();
  // Compared with the queue's order, not the sync's, since the one-offs may finish in any order.
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    std::string want_id =
        "\"id\":\"metric-" + std::to_string(queued[i].Timestamp) + "-" + queued[i].TaskID + "\"}";
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(
        msgs[i].payload.rfind(
            R"({"jsonrpc":"2.0","method":"submit_metric","params":{"task_id":")" + queued[i].TaskID,
            0),
        0u)
        << msgs[i].payload;
    EXPECT_NE(msgs[i].payload.find(want_id), std::string::npos) << msgs[i].payload;
  }
  EXPECT_TRUE(log_.WaitFor("Flushing 3 cached job results to Hub...", 5s));
  // The file may go a little after the last message arrives, so poll for up to five seconds.
  for (int i = 0; i < 500 && Stat(dir_.File("cache.json")).ok(); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Stat(dir_.File("cache.json")).ok()) << "the emptied cache file is deleted";
}

}  // namespace
}  // namespace kestrovan
