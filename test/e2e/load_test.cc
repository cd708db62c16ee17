// The satellite binary under loads and faults the hub or the site can bring: a thousand requests
// at once, ten thousand schedules, a name lookup that never ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/platform/files.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// Samples the satellite's thread count until stopped; keeps the peak.
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid)
      : t_([this, pid] {
          while (!stop_) {
            long n = ProcStatusFigure(pid, "Threads");
            if (n > peak_) peak_ = n;
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~ThreadWatch() {
    stop_ = true;
    t_.join();
  }
  long peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread t_;
};

// The threads the satellite keeps besides its job pool: main, shutdown, the connection's I/O
// thread, the flush loop, the schedule timers, and a little room for the sanitizers' own.
constexpr long kFixedThreads = 8;

struct Loaded {
  Hub hub{HubOptions{}};
  TempDir dir;
  std::unique_ptr<SatelliteProcess> sat;

  // Starts the satellite with a configuration file of these commands and extra members.
  void Start(const std::string& commands, const std::string& extra) {
    ASSERT_TRUE(hub.Start().ok());
    std::string config = R"({"hub_url":")" + hub.URL() + R"(","agent_id":"sat-load","commands":{)" +
                         commands + "}" + extra + "}";
    ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), config, 0600).ok());
    auto p = SatelliteProcess::Start({"-config", "c.json"}, dir.path());
    ASSERT_TRUE(p.ok()) << p.error().message();
    sat = std::move(p).value();
    ASSERT_TRUE(hub.WaitFor(
        [&] {
          auto c = hub.Connections();
          return !c.empty() && c.back().is_open;
        },
        20s));
  }
};

// A thousand requests at once: each is answered, and no more jobs run at once than the pool
// allows, so the threads stay bounded.
TEST(LoadE2E, AThousandRequestsAtOnceAreAllAnsweredByABoundedPool) {
  constexpr int kRequests = 1000;
  constexpr long kPool = 16;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(l.Start(R"("nap":{"executable":"/bin/sh","args":["-c","sleep 0.05"]})",
                                  R"(,"max_concurrent_jobs":16)"));
  ThreadWatch watch(l.sat->pid());
  for (int i = 0; i < kRequests; i++) {
    ASSERT_TRUE(
        l.hub.Send(R"({"jsonrpc":"2.0","method":"nap","id":)" + std::to_string(i) + "}").ok());
  }
  auto count_answers = [&] {
    size_t n = 0;
    for (const auto& m : l.hub.Messages()) {
      if (m.payload.find(R"("result":{"args":["-c","sleep 0.05"])") != std::string::npos) n++;
    }
    return n;
  };
  // An administrative request does not wait behind the thousand jobs: had it joined the pool's
  // line, it would start only once all but the last few jobs were done.
  auto admin = l.hub.Call("update_failover_urls", "[]", 60s);
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  const size_t answered_before_admin = count_answers();
#if !defined(__SANITIZE_THREAD__)
  // (ThreadSanitizer turns every vfork of the process runner into a full fork that holds its own
  // locks, and so every thread of the satellite, while it copies: the reader then reads the
  // requests no faster than the pool runs them, and the figure says nothing.)
  EXPECT_LT(answered_before_admin, static_cast<size_t>(kRequests - 2 * kPool));
#endif

  size_t answered = 0;
  EXPECT_TRUE(l.hub.WaitFor(
      [&] {
        answered = count_answers();
        return answered == kRequests;
      },
      120s))
      << answered << " of " << kRequests << " answered";
  EXPECT_LE(watch.peak(), kPool + kFixedThreads);
  RecordProperty("peak_threads", static_cast<int>(watch.peak()));
  RecordProperty("answered_before_admin", static_cast<int>(answered_before_admin));
}

// Ten thousand schedules are ten thousand timers, not threads: once their runs are done the
// satellite keeps a handful of threads.
TEST(LoadE2E, TenThousandSchedulesKeepAFewThreads) {
  constexpr int kSchedules = 10000;
  Loaded l;
  std::string schedules = "[";
  for (int i = 0; i < kSchedules; i++) {
    if (i) schedules += ",";
    schedules += R"({"id":"s)" + std::to_string(i) +
                 R"(","interval_seconds":3600,"method":"read","params":{"path":"small.txt"}})";
  }
  schedules += "]";
  ASSERT_TRUE(
      WriteFileTruncate(l.dir.File("kestrovan-satellite-schedules.json"), schedules, 0600).ok());
  ASSERT_TRUE(WriteFileTruncate(l.dir.File("small.txt"), "small\n", 0600).ok());
  ASSERT_NO_FATAL_FAILURE(
      l.Start(R"("read":{"type":"file_read","allowed_paths":["small.txt"]})", ""));
  ThreadWatch watch(l.sat->pid());
  ASSERT_TRUE(l.sat->WaitForLine("Loaded 10000 cached server schedules from disk", 20s));
  // Every schedule runs once, a second after the start; then the pool's workers go idle.
  EXPECT_TRUE(testenv::WaitUntil(
      [&] { return l.sat->CountLines("Executing scheduled task") >= kSchedules; }, 120s));
  long idle_threads = 0;
  EXPECT_TRUE(testenv::WaitUntil(
      [&] {
        idle_threads = ProcStatusFigure(l.sat->pid(), "Threads");
        return idle_threads <= 20;
      },
      60s))
      << idle_threads << " threads";
  EXPECT_LE(watch.peak(), 256 + kFixedThreads);
  RecordProperty("idle_threads", static_cast<int>(idle_threads));
  RecordProperty("idle_rss_kib", static_cast<int>(ProcStatusFigure(l.sat->pid(), "VmRSS")));
}

// A host name whose lookup never ends (the site's DNS server is silent): the handshake timeout
// covers the lookup, and a stop during it ends the process at once. The satellite runs in a
// mount namespace of its own whose /etc/resolv.conf names a silent server on loopback (root
// only).
TEST(LoadE2E, AHangingNameLookupIsCoveredByTheDeadlinesAndTheStop) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a private resolver configuration";
  }
  TempDir dir;
  auto dns = SilentNameServer::Start("127.83.83.83", dir, "timeout:30 attempts:5");
  ASSERT_TRUE(dns);
  SatelliteLaunch launch = LaunchWithResolver(
      dns->resolv_conf(), {"-hub", "ws://hang.example.com:9/ws", "-allow-cleartext", "-key", ""},
      dir.path());
  auto p = SatelliteProcess::Start(launch);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto& sat = *p;
  ASSERT_TRUE(sat->WaitForLine("Connecting to Hub at ws://hang.example.com:9/ws...", 20s));
  auto first = sat->WaitForLine(
      "Connection error: dial failed: dial tcp hang.example.com:9: i/o timeout", 20s);
  ASSERT_TRUE(first) << "the handshake timeout did not end the lookup";
  ASSERT_TRUE(sat->WaitForLine("Connecting to Hub at", 20s, *first));
  std::this_thread::sleep_for(500ms);  // inside the next lookup
  auto start = Clock::now();
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(5s), 0);
  // Within a second; the thread sanitizer's own teardown of a process takes a little more.
  EXPECT_LT(Clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace kestrovan
