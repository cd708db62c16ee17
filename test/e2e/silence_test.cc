// The satellite binary against hubs and links that fail without a word: a hub that freezes, one
// that reads and never answers, one that answers once and then only pings, a hole in the answers,
// a hub that goes away while reading is held back, a slow uplink, a resolver that never answers.
// Nothing queued is lost, and no dead link passes for a healthy one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/json/json.h"
#include "common/metrics/schedule.h"
#include "common/platform/files.h"
#include "test/support/hub_rig.h"
#include "test/support/link_relay.h"
#include "test/support/notify_socket.h"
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

// A queue of n results, timestamps 1000 on, each with pad bytes of output.
void WriteQueue(const std::string& path, int n, size_t pad = 100) {
  WriteResultQueue(path, n, "sat-quiet", 1000, pad);
}

size_t Queued(const TempDir& dir) { return QueuedResults(dir.File(kCache)).size(); }
bool QueueGone(const TempDir& dir) { return !Stat(dir.File(kCache)).ok(); }

using Received = ReceivedSubmissions;

HubOptions CountingHub(Received& got, SubmissionAnswers answers) {
  HubOptions opts;
  opts.record_messages = false;
  opts.submission_answers = answers;
  opts.on_event = [&got](const std::string& line) { got.Note(line); };
  return opts;
}

std::unique_ptr<SatelliteProcess> RunAt(const std::string& url, const TempDir& dir,
                                        std::vector<std::string> env = {}) {
  return RunSatellite({"-hub", url, "-key", "", "-id", "sat-quiet"}, dir, env);
}

// A hub that reads the first submission and then neither reads nor pings, with its TCP
// connection left open: nothing leaves the disk on time alone. The connection ends (the read
// deadline, or the hub's silence on the submissions), and a good hub then gets every result.
TEST(SilenceE2E, AFrozenHubLosesNothing) {
  TempDir dir;
  WriteQueue(dir.File(kCache), 50);
  Received got;
  std::atomic<Hub*> frozen{nullptr};
  HubOptions opts = CountingHub(got, SubmissionAnswers::kNone);
  opts.ping_interval = Clock::duration::zero();
  opts.on_event = [&](const std::string& line) {
    got.Note(line);
    if (Hub* h = frozen.load(); h && line.rfind("received from #1:", 0) == 0) h->SetReading(false);
  };
  auto hub = StartHub(opts);
  frozen = hub.get();
  auto sat = RunAt(hub->URL(), dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  const auto connected = Clock::now();
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() >= 1; }, 20s));
  std::this_thread::sleep_until(connected + 40s);
  EXPECT_GE(Queued(dir), 49u);
  // The first connection ends on its own; only then does the hub come back to life.
  ASSERT_TRUE(sat->WaitForLine("Read error", 40s));
  EXPECT_EQ(Queued(dir), 50u);
  frozen = nullptr;
  hub->SetSubmissionAnswers(SubmissionAnswers::kResult);
  hub->SetPingInterval(30s);
  hub->SetReading(true);
  EXPECT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 60s)) << Queued(dir);
  EXPECT_EQ(got.OnConn(2), 50);
}

// A hub that reads every frame and hands none to its application (it answers pings, as every
// WebSocket endpoint does, and never a submission): nothing leaves the disk, however long; the
// connection says once that the hub has answered nothing and names the setting, and is left
// after 60 s. Where the operator says that the hub never answers ("hub_answers_submissions":
// false), a pong delivers what was written before its ping: more than a window of results leave,
// each sent once.
TEST(SilenceE2E, AHubThatNeverAnswersLosesNothingUnlessSaidSo) {
  {
    TempDir dir;
    WriteQueue(dir.File(kCache), 20);
    Received got;
    HubOptions opts = CountingHub(got, SubmissionAnswers::kNone);
    opts.ping_interval = 5s;
    auto hub = StartHub(opts);
    auto sat = RunAt(hub->URL(), dir);
    ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
    const auto start = Clock::now();
    ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() == 20; }, 20s));
    ASSERT_TRUE(sat->WaitForLine(
        "Hub has not answered any metric submission on this connection; results stay queued (a "
        "hub that never answers them needs \"hub_answers_submissions\": false)",
        45s));
    EXPECT_GE(Clock::now() - start, 25s);
    ASSERT_TRUE(sat->WaitForLine(kStallLine, 45s));
    EXPECT_EQ(Queued(dir), 20u);
    EXPECT_EQ(sat->CountLines("Hub has not answered any metric submission"), 1u);
    EXPECT_TRUE(WaitForConnection(*hub, 2, 10s));
    EXPECT_EQ(Queued(dir), 20u);
  }
  TempDir dir;
  constexpr int kN = 1500;  // more than the window
  WriteQueue(dir.File(kCache), kN);
  Received got;
  auto hub = StartHub(CountingHub(got, SubmissionAnswers::kNone));
  auto sat = RunSatellite(
      {"-hub", hub->URL(), "-key", "", "-id", "sat-quiet", "-hub-answers-submissions=false"}, dir);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(
      sat->WaitForLine("WARNING: hub_answers_submissions is false: a result counts as "
                       "delivered once the Hub's connection has read it",
                       10s));
  EXPECT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 30s)) << Queued(dir);
  std::this_thread::sleep_for(6s);  // another flush pass or more
  EXPECT_EQ(got.Total(), kN);
  EXPECT_EQ(got.OnConn(1), kN);
  for (const auto& [id, n] : got.ById()) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(sat->CountLines("Hub has not answered any metric submission"), 0u);
}

// A hub that answers the first submission only and then nothing, while it keeps pinging: its
// pings hold nothing off, it is left within 75 s, and the results go to a good hub.
TEST(SilenceE2E, AHubThatAnswersOnceIsLeft) {
  TempDir dir;
  WriteQueue(dir.File(kCache), 3000);
  Received got;
  HubOptions opts = CountingHub(got, SubmissionAnswers::kNone);
  opts.ping_interval = 10s;
  auto hub = StartHub(opts);
  hub->SetSubmissionAnswers(SubmissionAnswers::kResult, 1);
  auto sat = RunAt(hub->URL(), dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  const auto connected = Clock::now();
  ASSERT_TRUE(sat->WaitForLine(kStallLine, 80s));
  EXPECT_LT(Clock::now() - connected, 75s);
  EXPECT_EQ(sat->CountLines("Hub has not answered any metric submission"), 0u);
  EXPECT_TRUE(testenv::WaitUntil([&] { return Queued(dir) == 2999u; }, 5s)) << Queued(dir);
  hub->SetSubmissionAnswers(SubmissionAnswers::kResult);
  EXPECT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 60s)) << Queued(dir);
  EXPECT_EQ(got.OnConn(2), 2999);
}

// One answer with a null id (a hub that lost track of that request) among thousands: the window
// fills behind the hole and waits; the hole is queued again behind the others after a minute, so
// that the rest leave the disk, and it is delivered itself when it goes again.
TEST(SilenceE2E, AHoleInTheAnswersIsMovedAsideAndKept) {
  TempDir dir;
  constexpr int kN = 10000;
  WriteQueue(dir.File(kCache), kN);
  Received got;
  auto hub = StartHub(CountingHub(got, SubmissionAnswers::kResult));
  hub->AnswerWithNullId(5);  // metric-1004-t4
  auto sat = RunAt(hub->URL(), dir);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() >= 1000; }, 20s)) << got.Total();
  std::this_thread::sleep_for(30s);
  // The four before the hole, and a window from the hole on.
  EXPECT_EQ(got.Total(), 1004) << "the window holds the answered ones behind the hole";
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() == kN + 1; }, 90s)) << got.Total();
  ASSERT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 60s)) << Queued(dir);
  EXPECT_EQ(got.Times("metric-1004-t4"), 2);
  EXPECT_EQ(got.Total(), kN + 1);
  EXPECT_EQ(sat->CountLines("Queued 1 metric submissions again behind the others"), 1u);
}

// Reading held back (a pool of one, a long job, a thousand requests behind it), and the hub
// resets the connection: the link is down and redialled at once, not when the job ends.
TEST(SilenceE2E, AHeldReaderNoticesAReset) {
  TempDir dir;
  ASSERT_TRUE(WriteFileTruncate(
                  dir.File("c.json"),
                  R"({"hub_url":"ws://127.0.0.1:1/ws","agent_id":"sat-quiet","private_key_path":"",
                      "max_concurrent_jobs":1,
                      "commands":{"nap":{"executable":"/bin/sleep","args":["25"]}}})",
                  0600)
                  .ok());
  auto hub = StartHub();
  std::string config = *ReadFile(dir.File("c.json"));
  config.replace(config.find("ws://127.0.0.1:1/ws"), 19, hub->URL());
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), config, 0600).ok());
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  for (int i = 0; i < 1100; i++) {
    ASSERT_TRUE(
        hub->Send(R"({"jsonrpc":"2.0","method":"nap","id":"n)" + std::to_string(i) + R"("})").ok());
  }
  // Held: more than a thousand wait for the one worker.
  ASSERT_TRUE(
      testenv::WaitUntil([&] { return sat->CountLines("Received job request") >= 1026; }, 30s));
  std::this_thread::sleep_for(500ms);
  const auto reset = Clock::now();
  ASSERT_TRUE(hub->ResetLatest().ok());
  EXPECT_TRUE(testenv::WaitUntil(
      [&] {
        return testenv::FileText(dir.File("kestrovan-satellite-status.json"))
                   .find("\"connected\":false") != std::string::npos;
      },
      3s));
  EXPECT_TRUE(hub->WaitFor(
      [&] {
        for (const auto& a : hub->Attempts()) {
          if (a.when > reset) return true;
        }
        return false;
      },
      3s))
      << "no redial within 3 s of the reset";
}

// A network namespace of the test's own, joined to this one by a pair of virtual links: the
// satellite runs inside it, the hub listens on this side, and the link can be cut without a word
// (this side's end goes down: packets vanish, no reset, no FIN). Needs root.
class CuttableLink {
 public:
  static std::unique_ptr<CuttableLink> Make() {
    if (geteuid() != 0) return nullptr;
    auto l = std::unique_ptr<CuttableLink>(new CuttableLink());
    const std::string n = std::to_string(getpid() % 250 + 1);
    l->name_ = "ks-quiet-" + std::to_string(getpid());
    l->outer_ = "ksq" + std::to_string(getpid()) + "a";
    l->inner_ = "ksq" + std::to_string(getpid()) + "b";
    l->address_ = "10.213." + n + ".1";
    const std::string inner_address = "10.213." + n + ".2";
    for (const std::string& cmd :
         {"ip netns add " + l->name_,
          "ip link add " + l->outer_ + " type veth peer name " + l->inner_,
          "ip link set " + l->inner_ + " netns " + l->name_,
          "ip addr add " + l->address_ + "/30 dev " + l->outer_, "ip link set " + l->outer_ + " up",
          "ip netns exec " + l->name_ + " ip addr add " + inner_address + "/30 dev " + l->inner_,
          "ip netns exec " + l->name_ + " ip link set " + l->inner_ + " up",
          "ip netns exec " + l->name_ + " ip link set lo up"}) {
      if (system(cmd.c_str()) != 0) return nullptr;
    }
    return l;
  }
  ~CuttableLink() {
    if (!name_.empty()) (void)system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    if (!outer_.empty()) (void)system(("ip link del " + outer_ + " 2>/dev/null").c_str());
  }
  const std::string& address() const { return address_; }
  // The satellite's command line inside the namespace.
  SatelliteLaunch Launch(const std::vector<std::string>& args, const std::string& dir) const {
    SatelliteLaunch l;
    l.binary = "/usr/sbin/ip";
    l.args = {"netns", "exec", name_, SatelliteBinary()};
    l.args.insert(l.args.end(), args.begin(), args.end());
    l.dir = dir;
    return l;
  }
  bool Cut() { return system(("ip link set " + outer_ + " down").c_str()) == 0; }

 private:
  CuttableLink() = default;
  std::string name_, outer_, inner_, address_;
};

// Reading held back, and the hub vanishes without a word: the kernel's keep-alive and user
// timeout find it, and the connection ends within 75 s.
TEST(SilenceE2E, AHeldReaderNoticesAVanishedHub) {
  auto link = CuttableLink::Make();
  if (!link) GTEST_SKIP() << "needs root and network namespaces";
  TempDir dir;
  HubOptions opts;
  opts.listen_host = link->address();
  auto hub = StartHub(opts);
  const std::string url = "ws://" + link->address() + ":" + std::to_string(hub->port()) + "/ws";
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"),
                                R"({"hub_url":")" + url +
                                    R"(","agent_id":"sat-quiet","private_key_path":"",
                      "allow_cleartext":true,"max_concurrent_jobs":1,
                      "commands":{"nap":{"executable":"/bin/sleep","args":["300"]}}})",
                                0600)
                  .ok());
  auto started = SatelliteProcess::Start(link->Launch({"-config", "c.json"}, dir.path()));
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto sat = std::move(started).value();
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  for (int i = 0; i < 1100; i++) {
    ASSERT_TRUE(
        hub->Send(R"({"jsonrpc":"2.0","method":"nap","id":"n)" + std::to_string(i) + R"("})").ok());
  }
  ASSERT_TRUE(
      testenv::WaitUntil([&] { return sat->CountLines("Received job request") >= 1026; }, 30s));
  const auto cut = Clock::now();
  ASSERT_TRUE(link->Cut());
  ASSERT_TRUE(sat->WaitForLine("Read error", 90s)) << "the connection did not end";
  EXPECT_LT(Clock::now() - cut, 75s);
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

// Ten syncs of five thousand one-off runs of a long command with a pool of two: the runs of a
// replaced sync that have not begun go with it, at most 1024 wait, and the rest are skipped and
// counted in one line per sync. Memory stays where it was.
TEST(SilenceE2E, OneOffRunsAreBounded) {
  TempDir dir;
  auto hub = StartHub();
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"),
                                R"({"hub_url":")" + hub->URL() +
                                    R"(","agent_id":"sat-quiet","private_key_path":"",
                      "max_concurrent_jobs":2,
                      "commands":{"nap":{"executable":"/bin/sleep","args":["30"]}}})",
                                0600)
                  .ok());
  auto sat = RunSatellite({"-config", "c.json"}, dir, {"ASAN_OPTIONS=quarantine_size_mb=1"});
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  std::string tasks = "[";
  for (int i = 0; i < 5000; i++) {
    tasks += std::string(i ? "," : "") + R"({"id":"o)" + std::to_string(i) +
             R"(","interval_seconds":0,"method":"nap"})";
  }
  tasks += "]";
  long base_kib = 0;
  for (int sync = 0; sync < 10; sync++) {
    SCOPED_TRACE(sync);
    ASSERT_TRUE(hub->Call("sync_schedules", tasks, 60s).ok());
    ASSERT_TRUE(testenv::WaitUntil(
        [&] { return sat->CountLines("Skipped ") == static_cast<size_t>(sync + 1); }, 30s));
    if (sync == 1) base_kib = ProcStatusFigure(sat->pid(), "VmRSS");
  }
  for (const auto& m : sat->Messages()) {
    if (m.rfind("Skipped ", 0) == 0) {
      EXPECT_NE(m.find(": 1024 are already waiting"), std::string::npos) << m;
    }
  }
  const long end_kib = ProcStatusFigure(sat->pid(), "VmRSS");
  if (kMemoryFiguresHold) {
    EXPECT_LT(end_kib - base_kib, 2048) << "from " << base_kib << " KiB";
  }
  RecordProperty("rss_growth_kib", static_cast<int>(end_kib - base_kib));
}

// The results of a queue at its cap, on a disk too full for the cap's rewrite: the oldest go, as
// many as it takes, and the new ones are still queued. Needs root (a small tmpfs).
TEST(SilenceE2E, AFullDiskDropsTheOldestNotTheNewest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir dir;
  const std::string small = dir.File("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1800k"), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string cache = small + "/cache.json";
  WriteQueue(cache, 1500, 900);  // about 1.45 MB, at the cap below
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"),
                                R"({"hub_url":"ws://127.0.0.1:1/ws","agent_id":"sat-quiet",
                      "private_key_path":"","cache_path":")" +
                                    cache + R"(","cache_max_bytes":1500000,
                      "commands":{"fill":{"executable":"/bin/sh",
                        "args":["-c","head -c 30000 /dev/zero | tr '\\0' x"]}}})",
                                0600)
                  .ok());
  ASSERT_TRUE(WriteFileTruncate(dir.File("kestrovan-satellite-schedules.json"),
                                R"([{"id":"new","interval_seconds":1,"method":"fill"}])", 0600)
                  .ok());
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(sat->WaitForLine("could not be rewritten for lack of disk space", 30s));
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        auto q = QueuedResults(cache);
        int fresh = 0;
        for (const auto& m : q) fresh += m.TaskID == "new";
        return fresh >= 5;
      },
      30s));
  EXPECT_EQ(sat->CountLines("Failed to cache scheduled task"), 0u);
  auto q = QueuedResults(cache);
  ASSERT_FALSE(q.empty());
  EXPECT_GT(q.front().Timestamp, 1000) << "the oldest went first";
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

// A hub that reads the submissions and answers none, on every connection, while it pings and is
// answered with pongs: a minute on, the status record says since when delivery has stalled, and
// -status exits 1; once a good hub takes the results, the stall is over.
TEST(SilenceE2E, AStallIsShownAndCleared) {
  TempDir dir;
  WriteQueue(dir.File(kCache), 20);
  Received got;
  HubOptions opts = CountingHub(got, SubmissionAnswers::kNone);
  opts.ping_interval = 5s;
  auto hub = StartHub(opts);
  auto sat = RunAt(hub->URL(), dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  const auto start = Clock::now();
  const std::string status_file = dir.File("kestrovan-satellite-status.json");
  auto stalled = [&] {
    auto text = ReadFile(status_file);
    if (!text.ok()) return false;
    auto v = json::Parse(*text);
    if (!v.ok() || v->kind != json::Kind::kObject) return false;
    auto it = v->object.find("delivery_stalled_since");
    return it != v->object.end() && it->second.kind == json::Kind::kString;
  };
  ASSERT_TRUE(testenv::WaitUntil(stalled, 2min));
  EXPECT_GE(Clock::now() - start, 55s);
  EXPECT_LT(Clock::now() - start, 90s);
  EXPECT_EQ(RunSatelliteCommand(dir.path(), {"-status"}).status, 1);
  EXPECT_EQ(sat->CountLines("Delivery stalled: "), 1u);

  hub->SetSubmissionAnswers(SubmissionAnswers::kResult);
  (void)hub->DropLatest();
  ASSERT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 90s));
  EXPECT_TRUE(testenv::WaitUntil([&] { return !stalled(); }, 30s));
  EXPECT_TRUE(sat->WaitForLine("Delivery is no longer stalled", 10s));
  EXPECT_EQ(RunSatelliteCommand(dir.path(), {"-status"}).status, 0);
}

// A name whose lookup never comes back, then a hub by its address: the address is dialled as soon
// as the first attempt's handshake time is over, without waiting for the lookup. Needs root (the
// satellite gets a resolver of the test's own in a mount namespace).
TEST(SilenceE2E, AHangingLookupDoesNotHoldAnAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private resolver";
  TempDir dir;
  auto dns = SilentNameServer::Start("127.0.0.77", dir, "timeout:30 attempts:3");
  if (!dns) GTEST_SKIP() << "no name server address to be had";
  auto hub = StartHub();
  const std::string hubs = "ws://hub.hang.test:8080/ws," + hub->URL();
  SatelliteLaunch l = LaunchWithResolver(
      dns->resolv_conf(), {"-hub", hubs, "-key", "", "-allow-cleartext"}, dir.path());
  auto started = SatelliteProcess::Start(l);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto sat = std::move(started).value();
  auto timeout_line =
      sat->WaitForLine("Connection error: dial failed: dial tcp hub.hang.test", 30s);
  ASSERT_TRUE(timeout_line) << "the first dial did not time out";
  const auto timed_out = Clock::now();
  EXPECT_TRUE(WaitForConnection(*hub, 1, 10s));
  EXPECT_LT(Clock::now() - timed_out, 3s);
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

// A hub behind an uplink of 8 KB/s with 64 KB buffers, 700 results of 900 bytes queued: the link
// carries what it can on one connection, no write times out, and the watchdog is fed throughout.
TEST(SilenceE2E, ASlowUplinkCarriesWithoutFlapping) {
  TempDir dir;
  WriteQueue(dir.File(kCache), 700, 780);
  Received got;
  auto hub = StartHub(CountingHub(got, SubmissionAnswers::kResult));
  LinkRelay relay(hub->port(), {.up_bytes_per_second = 8000, .receive_buffer = 64 * 1024});
  ASSERT_TRUE(relay.Start().ok());
  const std::string path = dir.File("notify.sock");
  int fd = BindNotifySocket(path);
  ASSERT_GE(fd, 0);
  auto sat = RunAt(relay.URL(), dir, {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=2000000"});
  ASSERT_TRUE(sat);
  const auto start = Clock::now();
  Clock::time_point last_watchdog = start;
  Clock::duration longest_gap{};
  while (Clock::now() - start < 45s) {
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    const auto now = Clock::now();
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == "WATCHDOG=1") {
      longest_gap = std::max(longest_gap, now - last_watchdog);
      last_watchdog = now;
    }
  }
  close(fd);
  longest_gap = std::max(longest_gap, Clock::now() - last_watchdog);
  EXPECT_GE(got.OnConn(1), 250);
  EXPECT_EQ(hub->Connections().size(), 1u);
  EXPECT_EQ(sat->CountLines("i/o timeout"), 0u);
  EXPECT_LT(longest_gap, 2s);
  RecordProperty("arrived", got.OnConn(1));
}

}  // namespace
}  // namespace kestrovan
