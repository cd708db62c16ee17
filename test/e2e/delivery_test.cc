// The satellite binary against the bundled hub: queued results survive a connection that fails
// while they are being sent.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/json/json.h"
#include "common/metrics/schedule.h"
#include "common/platform/files.h"
#include "test/support/emulation.h"
#include "test/support/satellite_process.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

bool IsSubmission(const HubMessage& m) {
  return m.payload.find(R"("method":"submit_metric")") != std::string::npos;
}

// The standard output of every result the hub received: the time of its run, to the nanosecond.
std::set<std::string> ReceivedStamps(Hub& hub) {
  std::set<std::string> out;
  for (const auto& m : hub.Messages()) {
    if (!IsSubmission(m)) continue;
    auto v = json::Parse(m.payload);
    if (!v.ok()) continue;
    const json::Value& result = v->object["params"].object["result"];
    auto out_it = result.object.find("stdout");
    if (out_it != result.object.end()) out.insert(out_it->second.string.substr(0, 32));
  }
  return out;
}

// Results pile up while the hub refuses the satellite; then the hub accepts and drops the
// connection as soon as the first submission arrives, with the rest of the queue written to the
// connection but never read. Each result must still reach the hub, on the next connection.
TEST(DeliveryE2E, ResultsCutOffByADroppedConnectionAreSentAgain) {
  HubOptions opts;
  opts.refuse_status = 503;
  Hub hub(opts);
  ASSERT_TRUE(hub.Start().ok());
  TempDir dir;
  ASSERT_TRUE(WriteFileTruncate(dir.File("kestrovan-satellite-schedules.json"),
                                R"([{"id":"a","interval_seconds":1,"method":"stamp"},)"
                                R"({"id":"b","interval_seconds":1,"method":"stamp"},)"
                                R"({"id":"c","interval_seconds":1,"method":"stamp"},)"
                                R"({"id":"d","interval_seconds":1,"method":"stamp"}])",
                                0600)
                  .ok());
  // Each result carries 60 KB besides its time, so the queue takes the hub a while to read.
  const std::string config = R"({"hub_url":")" + hub.URL() +
                             R"(","agent_id":"sat-delivery","private_key_path":"",)"
                             R"("commands":{"stamp":{"executable":"date","args":["+%s.%N )" +
                             std::string(60000, 'x') + R"("]}}})";
  ASSERT_TRUE(WriteFileTruncate(dir.File("config.json"), config, 0600).ok());
  auto started = SatelliteProcess::Start({"-config", "config.json"}, dir.path());
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& sat = *started;

  ASSERT_TRUE(hub.WaitFor([&] { return sat->CountLines("Executing scheduled task") >= 24; }, 30s));
  hub.SetRefuseStatus(0);
  ASSERT_TRUE(hub.WaitForMessage(IsSubmission, 60s).has_value());
  ASSERT_TRUE(hub.DropLatest().ok());

  // The satellite comes back; once the schedule has stopped, everything it produced arrives.
  ASSERT_TRUE(hub.WaitFor(
      [&] {
        auto c = hub.Connections();
        return c.size() >= 2 && c.back().is_open;
      },
      30s));
  auto answer = hub.Call("sync_schedules", "[]", 20s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  size_t runs = 0;
  EXPECT_TRUE(hub.WaitFor(
      [&] {
        runs = sat->CountLines("Executing scheduled task");
        return !Stat(dir.File("kestrovan-satellite-cache.json")).ok() &&
               ReceivedStamps(hub).size() == runs;
      },
      30s));
  EXPECT_EQ(ReceivedStamps(hub).size(), runs);
  EXPECT_EQ(sat->CountLines("Failed to cache"), 0u);
}

// A long queue is sent in pieces, so the satellite's memory does not grow with it; a connection
// dropped in the middle of the pass keeps what the hub had been seen to receive, and the next
// connection delivers the rest.
TEST(DeliveryE2E, LongQueueStreamsAndKeepsProgressAcrossADrop) {
  // Under qemu-user (make test-cross) the satellite and the hub run some tens of times slower,
  // four tests to two cores: a quarter of the queue still streams for far longer than the drop
  // takes to come.
  const int kEntries = testenv::SameArchitectureAsTest("/bin/sh") ? 60000 : 15000;
  TempDir dir;
  std::vector<MetricSubmission> queue(kEntries);
  const std::string output(560, 'o');
  for (int i = 0; i < kEntries; i++) {
    queue[i] =
        MetricSubmission{"t" + std::to_string(i % 7),           "sat-long", "ping", 1000000 + i,
                         "{\"raw_output\":\"" + output + "\"}", ""};
  }
  const std::string text = EncodeSubmissions(queue);
  queue.clear();
  ASSERT_TRUE(WriteFileTruncate(dir.File("kestrovan-satellite-cache.json"), text, 0600).ok());

  // Per connection, when the hub read each result (by its timestamp).
  std::mutex mu;
  std::map<uint64_t, std::map<int64_t, Clock::time_point>> got;
  std::set<int64_t> all;
  Clock::time_point first_read = Clock::time_point::max();
  HubOptions opts;
  opts.refuse_status = 503;
  opts.record_messages = false;
  opts.on_event = [&](const std::string& line) {
    static constexpr std::string_view kFrom = "received from #", kId = "\"id\":\"metric-";
    if (line.rfind(kFrom, 0) != 0) return;
    size_t at = line.rfind(kId);
    if (at == std::string::npos) return;
    uint64_t conn = strtoull(line.c_str() + kFrom.size(), nullptr, 10);
    int64_t ts = atoll(line.c_str() + at + kId.size());
    std::lock_guard<std::mutex> lock(mu);
    got[conn].emplace(ts, Clock::now());
    all.insert(ts);
    if (conn == 1) first_read = std::min(first_read, Clock::now());
  };
  Hub hub(opts);
  ASSERT_TRUE(hub.Start().ok());
  // Freed memory goes back to use at once (the address sanitizer would keep it aside a while).
  auto started = SatelliteProcess::Start({"-hub", hub.URL(), "-id", "sat-long"}, dir.path(),
                                         {"ASAN_OPTIONS=quarantine_size_mb=1"});
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& sat = *started;
  ASSERT_TRUE(sat->WaitForLine("Connection error", 20s));
  std::this_thread::sleep_for(500ms);
  const long base_kib = ProcStatusFigure(sat->pid(), "VmRSS");
  ASSERT_GT(base_kib, 0);

  auto count = [&](uint64_t conn) {
    std::lock_guard<std::mutex> lock(mu);
    return got[conn].size();
  };
  hub.SetRefuseStatus(0);
  // Drop once the pass has run for a while and before it is done. (The hub wakes these checks
  // at every message: they must be cheap, or the hub's reading slows down behind them.)
  ASSERT_TRUE(hub.WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return first_read != Clock::time_point::max() && Clock::now() - first_read > 3s;
      },
      120s));
  const Clock::time_point dropped_at = Clock::now();
  ASSERT_TRUE(hub.DropLatest().ok());
  const size_t first_conn = count(1);
  ASSERT_LT(first_conn, static_cast<size_t>(kEntries)) << "the pass ended before the drop";

  ASSERT_TRUE(hub.WaitFor(
      [&] {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (all.size() < static_cast<size_t>(kEntries)) return false;
        }
        return !Stat(dir.File("kestrovan-satellite-cache.json")).ok();
      },
      180s))
      << "first connection " << first_conn << ", second " << count(2) << "\n"
      << [&] {
           std::string log;
           for (const auto& l : sat->Messages()) log += l + "\n";
           return log;
         }();

  // What the hub had read well before the drop (more than the hold of one second, plus room
  // for the checks' own pace) has left the queue: the next connection does not send it again.
  std::lock_guard<std::mutex> lock(mu);
  size_t early = 0, resent = 0;
  for (const auto& [ts, when] : got[1]) {
    if (when > dropped_at - 2s) continue;
    early++;
    if (got[2].count(ts)) resent++;
  }
  EXPECT_GT(early, 0u);
  EXPECT_LE(resent, 1000u) << "of " << early << " results read before the drop";
  // The queue is about 36 MB; the pass holds a few pieces of it at a time.
  const long peak_kib = ProcStatusFigure(sat->pid(), "VmHWM");
  EXPECT_LT(peak_kib - base_kib, 24 * 1024) << "base " << base_kib << " KiB, peak " << peak_kib;
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

}  // namespace
}  // namespace kestrovan
