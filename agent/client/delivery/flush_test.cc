// The flush in-process against the bundled hub, with the wait for a result refused "not now"
// shortened: what takes twenty refusals half a minute apart in production takes seconds here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/client/core/agent.h"
#include "common/metrics/schedule.h"
#include "common/platform/files.h"
#include "test/support/agent_test_util.h"
#include "test/support/log_capture.h"
#include "test/support/queue_rig.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

AgentOptions Quick() {
  AgentOptions opts;
  opts.first_pause = 50ms;
  opts.longest_pause = 400ms;
  opts.flush_period = 100ms;
  opts.refused_again_after = 100ms;
  return opts;
}

JobTable Stamp() {
  JobTable jobs;
  jobs.builtins["stamp"] = [](const Context&, std::string_view) -> Expected<JobResult> {
    return JobResult(std::make_shared<Text>("ok"));
  };
  return jobs;
}

// Queues a result every 20 ms while it lives, as busy schedules would.
class Feeder {
 public:
  explicit Feeder(Agent& a)
      : thread_([this, &a] {
          while (!stop_) {
            a.RunScheduledTaskForTest(ScheduledTask{"feed", 0, "stamp", ""});
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Feeder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One result the hub refuses "not now" every time, among others it takes: after twenty refusals
// while it took others, it is dropped with a line that names it and the last error, and the
// rest is delivered.
TEST(Flush, APoisonedResultIsDroppedWhileTheRestIsTaken) {
  LogCapture log;
  TempDir dir;
  std::vector<MetricSubmission> queue;
  for (int i = 0; i < 10; i++) {
    queue.push_back(MetricSubmission{i == 3 ? "bad" : "t", "site", "ping", 1000 + i, "1", ""});
  }
  ASSERT_TRUE(WriteFileTruncate(dir.File("cache.json"), EncodeSubmissions(queue), 0600).ok());
  ReceivedSubmissions got;
  HubOptions hub_opts;
  hub_opts.record_messages = false;
  hub_opts.on_event = [&](const std::string& line) { got.Note(line); };
  auto hub = StartHub(hub_opts);
  hub->SetSubmissionScript([](const std::string& id, uint64_t) {
    SubmissionReply r;
    if (id == "metric-1003-bad") {
      r.how = SubmissionAnswers::kError;
      r.code = -32000;
      r.message = "cannot store this one";
    }
    return r;
  });
  RunningAgent agent(hub->URL(), dir, Quick(), Stamp());
  Feeder feeder(*agent);
  ASSERT_TRUE(log.WaitFor("Dropped metric submission of task \"bad\"", 60s));
  EXPECT_EQ(log.Count("Dropped metric submission of task \"bad\" (timestamp 1003): the Hub refused "
                      "it 20 times for now while it took others; last error: {-32000 cannot store "
                      "this one <nil>}"),
            1u);
  // Twenty refusals that count: a refusal with nothing taken since the one before does not.
  const int sent = got.Times("metric-1003-bad");
  EXPECT_GE(sent, 20);
  EXPECT_LE(sent, 24);
  feeder.Stop();
  ASSERT_TRUE(
      testenv::WaitUntil([&] { return QueuedResults(dir.File("cache.json")).empty(); }, 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(got.Times("metric-1003-bad"), sent) << "sent again after its drop";
  for (int i : {0, 1, 2, 4, 5, 6, 7, 8, 9}) {
    EXPECT_EQ(got.Times("metric-" + std::to_string(1000 + i) + "-t"), 1) << i;
  }
}

// A hub that refuses everything "not now" for a while: the flush pauses (and says so once),
// results keep being queued, none is dropped however often each is refused, and all are
// delivered once the hub takes results again.
TEST(Flush, RefusingEverythingMakesNothingPoisoned) {
  LogCapture log;
  TempDir dir;
  WriteResultQueue(dir.File("cache.json"), 30, "site");
  std::atomic<bool> down{true};
  std::atomic<int> taken{0};
  auto hub = StartHub();
  hub->SetSubmissionScript([&](const std::string&, uint64_t) {
    SubmissionReply r;
    if (down) {
      r.how = SubmissionAnswers::kError;
      r.code = -32603;
      r.message = "storage unavailable";
    } else {
      taken++;
    }
    return r;
  });
  RunningAgent agent(hub->URL(), dir, Quick(), Stamp());
  Feeder feeder(*agent);
  ASSERT_TRUE(log.WaitFor("Hub takes no metric submission for now", 20s));
  // Long enough for every result to be refused more than twenty times, were it sent.
  std::this_thread::sleep_for(6s);
  feeder.Stop();
  EXPECT_EQ(log.Count("Dropped metric submission"), 0u);
  const size_t queued = QueuedResults(dir.File("cache.json")).size();
  EXPECT_GT(queued, 30u);
  down = false;
  ASSERT_TRUE(log.WaitFor("Hub takes metric submissions again; delivery resumes", 20s));
  ASSERT_TRUE(
      testenv::WaitUntil([&] { return QueuedResults(dir.File("cache.json")).empty(); }, 30s));
  EXPECT_EQ(static_cast<size_t>(taken.load()), queued);
  EXPECT_EQ(log.Count("Hub takes no metric submission for now"), 1u);
  EXPECT_EQ(log.Count("Dropped metric submission"), 0u);
}

}  // namespace
}  // namespace kestrovan
