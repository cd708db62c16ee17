// The satellite binary against hubs that go away while jobs run, flood it with requests or read
// slowly, and against its own schedules: no connection, dead or flooding, holds the site hostage
// or takes its memory.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/files.h"
#include "test/e2e/probe_e2e.h"
#include "test/support/emulation.h"
#include "test/support/hub_rig.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using probe_e2e::DecodeAnswer;
using probe_e2e::Member;

constexpr char kCommands[] = R"json(
  "nap": {"executable": "/bin/sh", "args": ["-c", "echo $$ >> naps.pid; exec sleep 30"],
          "timeout_seconds": 120},
  "nap3": {"executable": "/bin/sleep", "args": ["3"]},
  "limits": {"executable": "/bin/sh", "args": ["-c", "ulimit -Sn"]}
)json";

// Writes dir/c.json for hub_url with the commands above and extra top-level members.
void WriteConfig(const TempDir& dir, const std::string& hub_url, const std::string& extra = "") {
  std::string config = R"({"hub_url":")" + hub_url +
                       R"(","agent_id":"sat-link","private_key_path":"",)" + extra +
                       R"("commands":{)" + kCommands + "}}";
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), config, 0600).ok());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The satellite's lines about its connection ending, for a failure message.
std::string EndsOfConnections(SatelliteProcess& sat) {
  std::string out;
  for (const auto& m : sat.Messages()) {
    if (m.find("Read error") != std::string::npos || m.find("Connection ") == 0) out += m + "\n";
  }
  return out;
}

// ThreadSanitizer's shadow memory grows with every byte the satellite touches, several times
// over: its resident figures say nothing about the satellite's own bounds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresHold = false;
#else
constexpr bool kMemoryFiguresHold = true;
#endif

bool GroupGone(pid_t pgid) { return kill(-pgid, 0) != 0 && errno == ESRCH; }

// The first upgrade attempt after t, if one comes within the timeout.
std::optional<Clock::time_point> AttemptAfter(Hub& hub, Clock::time_point t,
                                              Clock::duration timeout) {
  std::optional<Clock::time_point> found;
  hub.WaitFor(
      [&] {
        for (const auto& a : hub.Attempts()) {
          if (a.when > t) {
            found = a.when;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// The hub drops the connection while a program runs: the program's process group is killed, the
// satellite dials again at once (not when the program would have ended), the link reads as down
// in the gap, and the next connection is the one "agent_status" reports.
TEST(LinkE2E, HubDroppedWhileAProgramRuns) {
  TempDir dir;
  auto hub = StartHub();
  WriteConfig(dir, hub->URL());
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  ASSERT_TRUE(hub->Send(R"({"jsonrpc":"2.0","method":"nap","id":"n1"})").ok());
  pid_t nap = 0;
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        nap = atoi(testenv::FileText(dir.File("naps.pid")).c_str());
        return nap > 0 && probe_e2e::RunningAs(nap, "sleep 30");
      },
      20s));

  hub->SetRefuseStatus(503);  // keeps the gap open for -status
  const auto dropped_at = Clock::now();
  ASSERT_TRUE(hub->DropLatest().ok());
  auto next = AttemptAfter(*hub, dropped_at, 20s);
  ASSERT_TRUE(next);
  EXPECT_LT(*next - dropped_at, 4s) << "the next dial waited for the program";
  EXPECT_TRUE(testenv::WaitUntil([&] { return GroupGone(nap); }, 5s));
  EXPECT_TRUE(sat->WaitForLine("Cancelled 1 jobs of the closed connection to " + hub->URL(), 5s));
  EXPECT_TRUE(testenv::WaitUntil(
      [&] { return RunSatelliteCommand(dir.path(), {"-status"}).status == 1; }, 10s))
      << "-status while the link is down";

  hub->SetRefuseStatus(0);
  ASSERT_TRUE(WaitForConnection(*hub, 2, 30s));
  auto status = hub->Call("agent_status", "", 20s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  const json::Value record = DecodeAnswer(*status).result;
  EXPECT_TRUE(Member(record, "connected").boolean) << *status;
  EXPECT_EQ(Member(record, "connections").number, 2) << *status;
  for (const auto& m : hub->Messages()) {
    EXPECT_EQ(m.payload.find("\"n1\""), std::string::npos) << "an answer went out: " << m.payload;
  }
  EXPECT_EQ(sat->CountLines("Job execution"), 0u);
}

// With a pool of one, 400 jobs wait behind a running one when the hub drops: none of them runs,
// and the next dial does not wait for them.
TEST(LinkE2E, QueuedJobsOfADroppedConnectionNeverRun) {
  TempDir dir;
  auto hub = StartHub();
  WriteConfig(dir, hub->URL(), R"("max_concurrent_jobs":1,)");
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  for (int i = 0; i < 400; i++) {
    ASSERT_TRUE(
        hub->Send(R"({"jsonrpc":"2.0","method":"nap","id":"q)" + std::to_string(i) + "\"}").ok());
  }
  ASSERT_TRUE(sat->WaitForLine("Received job request: ID=q399", 30s));
  ASSERT_TRUE(
      testenv::WaitUntil([&] { return !testenv::FileText(dir.File("naps.pid")).empty(); }, 20s));

  const auto dropped_at = Clock::now();
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(WaitForConnection(*hub, 2, 20s));
  auto next = AttemptAfter(*hub, dropped_at, 1s);
  ASSERT_TRUE(next);
  EXPECT_LT(*next - dropped_at, 4s);
  EXPECT_TRUE(sat->WaitForLine("Cancelled 400 jobs of the closed connection to " + hub->URL(), 5s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Lines(testenv::FileText(dir.File("naps.pid"))).size(), 1u) << "a queued job ran";
}

// 400 requests of 400 KB at once, with a pool of one: the satellite reads them as it can take
// them, so its memory stays bounded, and answers every one.
TEST(LinkE2E, LargeRequestsAtOnceWithAPoolOfOne) {
  TempDir dir;
  HubOptions opts;
  std::atomic<int> answered{0};
  opts.record_messages = false;
  opts.on_event = [&](const std::string& line) {
    if (line.find("\"id\":\"big-") != std::string::npos) answered++;
  };
  auto hub = StartHub(opts);
  // Freed memory goes back to use at once (the address sanitizer would keep it aside a while).
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", "", "-max-concurrent-jobs", "1"}, dir,
                          {"ASAN_OPTIONS=quarantine_size_mb=1"});
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  std::this_thread::sleep_for(500ms);
  const long base_kib = ProcStatusFigure(sat->pid(), "VmRSS");
  ASSERT_GT(base_kib, 0);

  const std::string pad(400 * 1024, 'p');
  for (int i = 0; i < 400; i++) {
    ASSERT_TRUE(hub->Send(R"({"jsonrpc":"2.0","method":"ping","params":{"host":"127.0.0.1",)"
                          R"("count":1,"pad":")" +
                          pad + R"("},"id":"big-)" + std::to_string(i) + "\"}")
                    .ok());
  }
  EXPECT_TRUE(testenv::WaitUntil([&] { return answered == 400; }, 240s))
      << answered << " of 400 answered\n"
      << EndsOfConnections(*sat);
  const long peak_kib = ProcStatusFigure(sat->pid(), "VmHWM");
  if (kMemoryFiguresHold) {
    EXPECT_LT(peak_kib - base_kib, 64 * 1024) << "base " << base_kib << " KiB, peak " << peak_kib;
  }
  EXPECT_EQ(hub->Connections().size(), 1u);
}

// A hub that floods the satellite with unknown methods and reads slowly: the satellite stops
// reading while its answers wait, its memory stays bounded for as long as that lasts, the
// connection stays up, and every request is answered once the hub reads at full speed again.
TEST(LinkE2E, FloodFromAHubThatReadsSlowly) {
  if (!testenv::SameArchitectureAsTest("/bin/sh")) {
    // Under qemu-user the hub and the satellite run tens of times slower against the same
    // deadlines: the megabytes in the sockets' buffers ahead of a ping take longer to read than
    // the read deadline, as with the load scenarios left out there.
    GTEST_SKIP() << "a load test: its pace does not hold under emulation";
  }
  TempDir dir;
  HubOptions opts;
  std::atomic<int64_t> answered{0};
  opts.record_messages = false;
  opts.on_event = [&](const std::string& line) {
    if (line.find("\"code\":-32601") != std::string::npos) answered++;
  };
  auto hub = StartHub(opts);
  auto sat =
      RunSatellite({"-hub", hub->URL(), "-key", ""}, dir, {"ASAN_OPTIONS=quarantine_size_mb=1"});
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  std::this_thread::sleep_for(500ms);
  const long base_kib = ProcStatusFigure(sat->pid(), "VmRSS");
  // Slowly, yet not so slowly that a write of the satellite misses its deadline: a blocked write
  // wakes only once a third of the socket's send buffer (4 MB on loopback) has gone, and a hub
  // that reads less than that in ten seconds is dropped for it, as it should be.
  hub->SetReadPace(2000);

  // Each id carries padding, and so does each answer: the hub reads about 1 MB/s, far less than
  // the satellite answers. The padding also keeps the count of requests in the sockets' buffers
  // down: the hub's pings travel behind them, and the satellite has to read through them to see
  // the next one within its read deadline.
  const std::string pad(400, 'x');
  int64_t sent = 0;
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    if (hub->PendingWrites() > 2000) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    for (int i = 0; i < 200; i++, sent++) {
      ASSERT_TRUE(hub->Send(R"({"jsonrpc":"2.0","method":"no_such_method","id":")" +
                            std::to_string(sent) + pad + "\"}")
                      .ok())
          << EndsOfConnections(*sat);
    }
  }
  const long peak_kib = ProcStatusFigure(sat->pid(), "VmHWM");
  if (kMemoryFiguresHold) {
    EXPECT_LT(peak_kib - base_kib, 48 * 1024) << "base " << base_kib << " KiB, peak " << peak_kib;
  }
  EXPECT_GT(sent, 10000);

  hub->SetReadPace(0);
  EXPECT_TRUE(testenv::WaitUntil([&] { return answered == sent; }, 240s))
      << answered << " of " << sent << " answered\n"
      << EndsOfConnections(*sat);
  EXPECT_EQ(hub->Connections().size(), 1u);
  EXPECT_EQ(sat->CountLines("Read error"), 0u);
}

// Eight schedules of a three-second program every second, with a pool of two: the schedule runs
// take their own two places, and the hub's job starts at once.
TEST(LinkE2E, SchedulesDoNotDelayTheHubsJobs) {
  TempDir dir;
  auto hub = StartHub();
  WriteConfig(dir, hub->URL(), R"("max_concurrent_jobs":2,)");
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  std::string schedules = "[";
  for (int i = 0; i < 8; i++) {
    schedules += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) +
                 R"(","interval_seconds":1,"method":"nap3"})";
  }
  schedules += "]";
  ASSERT_TRUE(hub->Call("sync_schedules", schedules, 20s).ok());
  ASSERT_TRUE(sat->WaitForLine("Executing scheduled task", 20s));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(1s);
    const auto asked = Clock::now();
    auto ping = hub->Call("ping", R"({"host":"127.0.0.1","count":1})", 20s);
    ASSERT_TRUE(ping.ok()) << ping.error().message();
    EXPECT_FALSE(DecodeAnswer(*ping).is_error) << *ping;
    EXPECT_LT(Clock::now() - asked, 3s);
  }
}

// The programs the agent runs start with the open-file limit the agent was started with, not
// the one it raised for itself.
TEST(LinkE2E, ProgramsGetTheOpenFileLimitTheAgentWasGiven) {
  TempDir dir;
  auto hub = StartHub();
  WriteConfig(dir, hub->URL());
  SatelliteLaunch launch;
  launch.binary = SatelliteBinary();
  launch.args = {"-config", "c.json"};
  launch.dir = dir.path();
  launch.nofile_soft = 512;
  auto sat = SatelliteProcess::Start(launch);
  ASSERT_TRUE(sat.ok()) << sat.error().message();
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  auto out = hub->Call("limits", "", 20s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Member(DecodeAnswer(*out).result, "stdout").string, "512\n") << *out;
  // The agent itself runs with more.
  std::string limits = testenv::FileText("/proc/" + std::to_string((*sat)->pid()) + "/limits");
  EXPECT_EQ(limits.find("Max open files            512 "), std::string::npos) << limits;
}

}  // namespace
}  // namespace kestrovan
