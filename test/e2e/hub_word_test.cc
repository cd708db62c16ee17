// The satellite binary against hubs whose application takes some results and not others: one
// that stops answering, one that refuses everything for a while, one that answers all but the
// first and closes, a full disk behind a hole in the answers, and a sync of one-off runs while
// the system gives no thread. A result leaves the disk only on the hub's own word, and nothing
// queued is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/metrics/schedule.h"
#include "common/platform/files.h"
#include "test/support/hub_rig.h"
#include "test/support/queue_rig.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

constexpr char kCache[] = "kestrovan-satellite-cache.json";
constexpr char kStallLine[] = "Hub has not answered metric submissions for 60s; reconnecting";

// ThreadSanitizer's shadow memory grows with every byte the satellite touches: its resident
// figures say nothing about the satellite's own bounds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresHold = false;
#else
constexpr bool kMemoryFiguresHold = true;
#endif

std::vector<MetricSubmission> Queued(const std::string& path) { return QueuedResults(path); }
bool Gone(const std::string& path) { return !Stat(path).ok(); }

std::vector<int64_t> Stamps(const std::vector<MetricSubmission>& q) {
  std::vector<int64_t> out;
  for (const auto& m : q) out.push_back(m.Timestamp);
  return out;
}

using Received = ReceivedSubmissions;

HubOptions CountingHub(Received& got, SubmissionAnswers answers) {
  HubOptions opts;
  opts.record_messages = false;
  opts.submission_answers = answers;
  opts.on_event = [&got](const std::string& line) { got.Note(line); };
  return opts;
}

std::unique_ptr<SatelliteProcess> RunAt(const std::string& url, const TempDir& dir) {
  return RunSatellite({"-hub", url, "-key", "", "-id", "sat-word"}, dir);
}

// A hub that answers five of twenty and then nothing, pinging all along: the five leave the disk,
// the connection is left after 60 s, the next one receives the fifteen again and deletes none of
// them however long it waits, and a later healthy connection receives exactly those fifteen.
TEST(HubWordE2E, AHubThatStopsAnsweringKeepsTheRest) {
  TempDir dir;
  WriteResultQueue(dir.File(kCache), 20, "sat-word");
  Received got;
  HubOptions opts = CountingHub(got, SubmissionAnswers::kNone);
  opts.ping_interval = 5s;
  auto hub = StartHub(opts);
  hub->SetSubmissionAnswers(SubmissionAnswers::kResult, 5);
  auto sat = RunAt(hub->URL(), dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() == 20; }, 20s));
  ASSERT_TRUE(sat->WaitForLine(kStallLine, 80s));
  // The five answered leave the disk at the latest when the pass ends.
  EXPECT_TRUE(testenv::WaitUntil([&] { return Queued(dir.File(kCache)).size() == 15u; }, 5s));
  ASSERT_TRUE(WaitForConnection(*hub, 2, 10s));
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.OnConn(2) == 15; }, 20s)) << got.OnConn(2);
  // Longer than any wait for pongs ever was.
  std::this_thread::sleep_for(35s);
  std::vector<int64_t> left = Stamps(Queued(dir.File(kCache)));
  ASSERT_EQ(left.size(), 15u);
  EXPECT_EQ(left.front(), 1005);
  EXPECT_EQ(left.back(), 1019);
  // The status says what happened: five delivered, then a stall.
  const json::Value status = StatusRecord(dir);
  EXPECT_NE(StatusField(status, "last_delivery_at"), "<nil>");
  EXPECT_NE(StatusField(status, "delivery_stalled_since"), "<nil>");

  hub->SetSubmissionAnswers(SubmissionAnswers::kResult);
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(testenv::WaitUntil([&] { return Gone(dir.File(kCache)); }, 30s));
  EXPECT_EQ(got.OnConn(3), 15);
  for (const auto& [id, n] : got.ById()) {
    const int64_t ts = atoll(id.c_str() + 7);
    EXPECT_EQ(n, ts < 1005 ? 1 : 3) << id;
  }
  EXPECT_TRUE(testenv::WaitUntil(
      [&] { return StatusField(StatusRecord(dir), "delivery_stalled_since") == "<nil>"; }, 30s));
}

// A hub that never answers, declared so by a reload while results wait on its connection: the
// reload says what changed and keeps the connection, and the hub's pongs deliver them on it.
TEST(HubWordE2E, ADeclarationByReloadAppliesOnTheConnection) {
  TempDir dir;
  WriteResultQueue(dir.File(kCache), 20, "sat-word");
  Received got;
  auto hub = StartHub(CountingHub(got, SubmissionAnswers::kNone));
  const std::string config =
      R"({"hub_url":")" + hub->URL() + R"(","agent_id":"sat-word","private_key_path":"")";
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), config + "}", 0600).ok());
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() == 20; }, 20s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Queued(dir.File(kCache)).size(), 20u);
  ASSERT_TRUE(
      WriteFileTruncate(dir.File("c.json"), config + R"(,"hub_answers_submissions":false})", 0600)
          .ok());
  sat->Signal(SIGHUP);
  ASSERT_TRUE(
      sat->WaitForLine("Reloaded configuration from c.json: changed hub_answers_submissions", 20s));
  EXPECT_TRUE(sat->WaitForLine("WARNING: hub_answers_submissions is false", 5s));
  EXPECT_TRUE(testenv::WaitUntil([&] { return Gone(dir.File(kCache)); }, 20s));
  EXPECT_EQ(hub->Connections().size(), 1u);
  EXPECT_EQ(sat->CountLines("reconnecting to the Hub"), 0u);
  EXPECT_EQ(got.Total(), 20);
}

// Two hundred queued, all but the first answered, then the hub closes: the connection's end
// queues the first again behind the others and the answered run leaves the disk at once, so the
// next connection receives exactly one.
TEST(HubWordE2E, AllButTheFirstAnsweredThenTheHubCloses) {
  TempDir dir;
  WriteResultQueue(dir.File(kCache), 200, "sat-word");
  Received got;
  auto hub = StartHub(CountingHub(got, SubmissionAnswers::kResult));
  hub->SetSubmissionScript([](const std::string&, uint64_t before) {
    SubmissionReply r;
    if (before == 0) r.how = SubmissionAnswers::kNone;
    return r;
  });
  auto sat = RunAt(hub->URL(), dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  ASSERT_TRUE(testenv::WaitUntil([&] { return hub->SubmissionsAnswered() == 199; }, 20s));
  std::this_thread::sleep_for(500ms);  // the answers reach the satellite
  ASSERT_TRUE(hub->CloseLatest(1001, "going away").ok());
  ASSERT_TRUE(WaitForConnection(*hub, 2));
  ASSERT_TRUE(testenv::WaitUntil([&] { return Gone(dir.File(kCache)); }, 20s));
  std::this_thread::sleep_for(6s);  // another flush pass, or more
  EXPECT_EQ(got.OnConn(2), 1);
  EXPECT_EQ(got.Times("metric-1000-t0"), 2);
  EXPECT_EQ(got.Total(), 201);
  EXPECT_EQ(sat->CountLines("Queued 1 metric submissions again behind the others: the connection "
                            "ended before the Hub answered them, after it had answered later ones"),
            1u);
}

// A hub whose store is down for two and a half minutes refuses every result "not now", while a
// schedule queues one a second: the flush pauses, longer each time the one result it tries is
// refused again, nothing is dropped, and once the hub takes results again every one arrives.
TEST(HubWordE2E, AHubThatRefusesEverythingForMinutesLosesNothing) {
  TempDir dir;
  WriteResultQueue(dir.File(kCache), 50, "sat-word");
  Received got;
  std::mutex mu;
  std::map<std::string, int> taken;  // ids answered with a result, and how often
  std::atomic<bool> store_down{true};
  HubOptions opts = CountingHub(got, SubmissionAnswers::kResult);
  auto hub = StartHub(opts);
  hub->SetSubmissionScript([&](const std::string& id, uint64_t) {
    SubmissionReply r;
    if (store_down) {
      r.how = SubmissionAnswers::kError;
      r.code = -32603;
      r.message = "storage unavailable, retry later";
    } else {
      std::lock_guard<std::mutex> lock(mu);
      taken[id]++;
    }
    return r;
  });
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"),
                                R"({"hub_url":")" + hub->URL() +
                                    R"(","agent_id":"sat-word","private_key_path":"",
                      "commands":{"stamp":{"executable":"/bin/echo","args":["x"]}}})",
                                0600)
                  .ok());
  ASSERT_TRUE(WriteFileTruncate(dir.File("kestrovan-satellite-schedules.json"),
                                R"([{"id":"tick","interval_seconds":1,"method":"stamp"}])", 0600)
                  .ok());
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  ASSERT_TRUE(sat->WaitForLine("Hub takes no metric submission for now", 30s));
  std::this_thread::sleep_for(150s);
  EXPECT_EQ(sat->CountLines("Dropped metric submission"), 0u);
  EXPECT_EQ(sat->CountLines("reached its limit"), 0u);
  EXPECT_EQ(sat->CountLines("Hub takes no metric submission for now"), 1u);
  // Everything is still queued: the fifty and the runs since.
  const size_t runs = sat->CountLines("Executing scheduled task \"tick\"");
  EXPECT_GE(Queued(dir.File(kCache)).size() + 2, 50 + runs);
  // Paused, the flush tried a result now and then; it did not send the queue round and round
  // (every result again every 30 s would be some four hundred).
  EXPECT_LT(got.Total(), 150);
  RecordProperty("received_while_refused", got.Total());

  store_down = false;
  ASSERT_TRUE(sat->WaitForLine("Hub takes metric submissions again; delivery resumes", 60s));
  ASSERT_TRUE(
      hub->Send(R"({"jsonrpc":"2.0","method":"sync_schedules","params":[],"id":"s"})").ok());
  ASSERT_TRUE(sat->WaitForLine("Synchronizing 0 server schedules from Hub...", 20s));
  const size_t all_runs = sat->CountLines("Executing scheduled task \"tick\"");
  ASSERT_TRUE(testenv::WaitUntil([&] { return Gone(dir.File(kCache)); }, 90s))
      << Queued(dir.File(kCache)).size();
  std::lock_guard<std::mutex> lock(mu);
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(taken["metric-" + std::to_string(1000 + i) + "-t" + std::to_string(i % 5)], 1) << i;
  }
  // Two runs of one second share an id: counted by the answers.
  size_t ticks = 0;
  for (const auto& [id, n] : taken)
    ticks += id.size() > 5 && id.substr(id.size() - 5) == "-tick" ? n : 0;
  EXPECT_EQ(ticks, all_runs) << "every run's result is taken, once, as soon as it can be";
}

// A hole in the answers (an answer with a null id, which names nothing) on a disk with no room
// to queue it again: the satellite stops sending at the window, stays within it (its memory
// flat), is left as a stall, and once there is room again every result arrives. Needs root (a
// small tmpfs).
TEST(HubWordE2E, AFullDiskWithAHoleHoldsTheWindowAndLosesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir dir;
  const std::string small = dir.File("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m"), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string cache = small + "/cache.json";
  constexpr int kN = 20000;
  WriteResultQueue(cache, kN, "sat-word", 1000, 300);  // about 7 MB
  // The rest of the file system is taken: nothing more can be appended.
  const std::string filler = small + "/filler";
  {
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const std::string byte = "f";
    while (write(fd, byte.data(), 1) > 0) {
    }
    close(fd);
  }
  Received got;
  auto hub = StartHub(CountingHub(got, SubmissionAnswers::kResult));
  hub->AnswerWithNullId(1);
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"),
                                R"({"hub_url":")" + hub->URL() +
                                    R"(","agent_id":"sat-word","private_key_path":"",
                      "cache_path":")" +
                                    cache + R"("})",
                                0600)
                  .ok());
  auto sat = RunSatellite({"-config", "c.json"}, dir, {"ASAN_OPTIONS=quarantine_size_mb=1"});
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() >= 1000; }, 20s));
  std::this_thread::sleep_for(5s);
  const long base_kib = ProcStatusFigure(sat->pid(), "VmRSS");
  std::this_thread::sleep_for(45s);
  // The window: the hole and the answered ones behind it, and no more.
  EXPECT_EQ(got.Total(), 1000);
  const long end_kib = ProcStatusFigure(sat->pid(), "VmRSS");
  if (kMemoryFiguresHold) {
    EXPECT_LT(end_kib - base_kib, 1024) << "from " << base_kib << " KiB";
  }
  RecordProperty("rss_growth_kib", static_cast<int>(end_kib - base_kib));
  ASSERT_TRUE(sat->WaitForLine(kStallLine, 40s));
  ASSERT_TRUE(RemoveFile(filler).ok());
  ASSERT_TRUE(testenv::WaitUntil([&] { return Gone(cache); }, 120s)) << Queued(cache).size();
  std::set<int64_t> stamps;
  for (const auto& [id, n] : got.ById()) stamps.insert(atoll(id.c_str() + 7));
  EXPECT_EQ(stamps.size(), static_cast<size_t>(kN));
  EXPECT_EQ(sat->CountLines("could not be rewritten for lack of disk space"), 0u);
  EXPECT_EQ(sat->CountLines("reached its limit"), 0u);
}

// Sets the soft limit of the tasks (processes and threads) of pid's user, from a helper that runs
// as that user: changing another user's limits takes a capability that root here may lack.
bool SetTaskLimit(pid_t pid, uid_t uid, rlim_t soft) {
  pid_t helper = fork();
  if (helper < 0) return false;
  if (helper == 0) {
    rlimit lim{};
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
        prlimit(pid, RLIMIT_NPROC, nullptr, &lim) != 0) {
      _exit(2);
    }
    lim.rlim_cur = std::min(soft, lim.rlim_max);
    _exit(prlimit(pid, RLIMIT_NPROC, &lim, nullptr) == 0 ? 0 : 1);
  }
  int status = 0;
  return waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A sync of one-off runs while the system gives the satellite no new thread (its user may run
// no more tasks): the runs wait for a thread, never on the thread of the sync (which holds the
// agent lock), so the hub's other requests are answered meanwhile; once threads can be had
// again, the runs run. Needs root (another user, and its task limit).
TEST(HubWordE2E, AOneOffSyncWithoutThreadsLeavesTheAgentFree) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the satellite as another user";
  TempDir dir;
  const uid_t uid = 61000 + static_cast<uid_t>(getpid() % 4000);
  ASSERT_EQ(chown(dir.path().c_str(), uid, uid), 0);
  auto hub = StartHub();
  // A schedule far apart keeps the timers alive; the schedule pool's worker ends after its
  // idle time, so that the sync's runs need a new thread.
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"),
                                R"({"hub_url":")" + hub->URL() +
                                    R"(","agent_id":"sat-word","private_key_path":"",
                      "commands":{"nap":{"executable":"/bin/sleep","args":["1"]},
                                  "look":{"type":"file_read","allowed_paths":["/etc/hostname"]}}})",
                                0600)
                  .ok());
  const std::string hourly =
      R"({"id":"hourly","interval_seconds":3600,"method":"look","params":{"path":"/etc/hostname"}})";
  ASSERT_TRUE(
      WriteFileTruncate(dir.File("kestrovan-satellite-schedules.json"), "[" + hourly + "]", 0600)
          .ok());
  ASSERT_EQ(chown(dir.File("c.json").c_str(), uid, uid), 0);
  ASSERT_EQ(chown(dir.File("kestrovan-satellite-schedules.json").c_str(), uid, uid), 0);
  SatelliteLaunch launch;
  launch.binary = SatelliteBinary();
  launch.args = {"-config", "c.json"};
  launch.dir = dir.path();
  launch.uid = uid;
  auto started = SatelliteProcess::Start(launch);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto sat = std::move(started).value();
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  ASSERT_TRUE(sat->WaitForLine("Executing scheduled task \"hourly\"", 10s));
  // The pools' workers end after 10 s without work.
  std::this_thread::sleep_for(13s);
  ASSERT_TRUE(SetTaskLimit(sat->pid(), uid, 1));
  struct Restore {
    pid_t pid;
    uid_t uid;
    ~Restore() { SetTaskLimit(pid, uid, RLIM_INFINITY); }
  } restore{sat->pid(), uid};

  const auto synced = Clock::now();
  auto answer = hub->Call("sync_schedules",
                          "[" + hourly +
                              R"(,{"id":"o1","interval_seconds":0,"method":"nap"},)"
                              R"({"id":"o2","interval_seconds":0,"method":"nap"}])",
                          10s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  for (int i = 0; i < 3; i++) {
    const auto asked = Clock::now();
    auto status = hub->Call("agent_status", "", 5s);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_NE(status->find("\"schedules\":3"), std::string::npos) << *status;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(sat->CountLines("Executing scheduled task \"o1\""), 0u)
      << "a run went ahead without a thread of its own";
  EXPECT_LT(Clock::now() - synced, 10s);

  ASSERT_TRUE(SetTaskLimit(sat->pid(), uid, RLIM_INFINITY));
  ASSERT_TRUE(sat->WaitForLine("Executing scheduled task \"o1\"", 10s));
  ASSERT_TRUE(sat->WaitForLine("Executing scheduled task \"o2\"", 10s));
  // Their results are the runs' own, not the failure to start them.
  auto result_of = [&](const std::string& task) -> std::string {
    for (const auto& m : hub->Messages()) {
      if (m.payload.find("\"task_id\":\"" + task + "\"") != std::string::npos) return m.payload;
    }
    return "";
  };
  ASSERT_TRUE(testenv::WaitUntil(
      [&] { return !result_of("o1").empty() && !result_of("o2").empty(); }, 20s));
  for (const char* task : {"o1", "o2"}) {
    EXPECT_EQ(result_of(task).find("\"error\""), std::string::npos) << result_of(task);
    EXPECT_NE(result_of(task).find("\"exit_code\":0"), std::string::npos) << result_of(task);
  }
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

}  // namespace
}  // namespace kestrovan
