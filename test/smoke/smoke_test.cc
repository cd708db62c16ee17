// One pass over the satellite's main paths against the bundled hub: the end-to-end check that CI
// runs on the arm64 cross build under qemu-user (make test-cross-quick), and part of every suite.
// A schedule stored on disk runs while the hub refuses the satellite, so its result is queued in
// the cache file; once the hub accepts, the satellite connects, the queued result reaches the hub
// and the cache file is removed; then the hub's ping job is answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "common/json/json.h"
#include "common/platform/files.h"
#include "test/support/hub_rig.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// Generous: under emulation every step is several times slower.
constexpr auto kWait = 90s;
constexpr char kCacheFile[] = "kestrovan-satellite-cache.json";
constexpr char kPingResultHead[] =
    R"({"host":"127.0.0.1","packets_sent":1,"packets_received":1,"packet_loss_percentage":0,)";

// The elements of the cache file's array that hold a result of the task "smoke".
size_t QueuedResults(const std::string& path) {
  Expected<std::string> text = ReadFile(path);
  if (!text.ok()) return 0;
  Expected<json::Value> v = json::Parse(*text);
  if (!v.ok() || v->kind != json::Kind::kArray) return 0;
  size_t n = 0;
  for (const json::Value& e : v->array) {
    n += e.kind == json::Kind::kObject && e.object.count("task_id") &&
         e.object.at("task_id").string == "smoke" && e.object.count("result");
  }
  return n;
}

// Every "submit_metric" request the hub received for the task "smoke", as sent.
std::vector<std::string> Delivered(Hub& hub) {
  std::vector<std::string> out;
  for (const HubMessage& m : hub.Messages()) {
    Expected<json::Value> v = json::Parse(m.payload);
    if (!v.ok() || v->kind != json::Kind::kObject) continue;
    const auto& o = v->object;
    if (o.count("method") == 0 || o.at("method").string != "submit_metric") continue;
    if (o.count("params") == 0 || o.at("params").kind != json::Kind::kObject) continue;
    const auto& p = o.at("params").object;
    if (p.count("task_id") == 0 || p.at("task_id").string != "smoke") continue;
    out.push_back(m.payload);
  }
  return out;
}

TEST(Smoke, QueuedScheduleResultIsDeliveredAndPingJobAnswered) {
  HubOptions opts;
  opts.refuse_status = 503;
  auto hub = StartHub(opts);
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("kestrovan-satellite-schedules.json"),
                              R"([{"id":"smoke","interval_seconds":0,"method":"ping",)"
                              R"("params":{"host":"127.0.0.1","count":1}}])")
                  .ok());
  auto sat = RunSatellite({"-hub", hub->URL(), "-id", "sat-smoke", "-key", ""}, dir);
  ASSERT_TRUE(sat);

  // While the hub refuses, the one-off schedule runs and its result waits in the cache file.
  ASSERT_TRUE(sat->WaitForLine("Loaded 1 cached server schedules from disk", kWait));
  ASSERT_TRUE(sat->WaitForLine("dial failed with status 503", kWait));
  ASSERT_TRUE(testenv::WaitUntil([&] { return QueuedResults(dir.File(kCacheFile)) > 0; }, kWait))
      << testenv::FileText(dir.File(kCacheFile));
  const std::string queued = testenv::FileText(dir.File(kCacheFile));
  EXPECT_EQ(QueuedResults(dir.File(kCacheFile)), 1u) << queued;
  EXPECT_NE(queued.find(std::string(R"("result":)") + kPingResultHead), std::string::npos)
      << queued;

  // The hub accepts: the satellite connects and delivers the queued result, and once the hub
  // holds it the cache file goes.
  hub->SetRefuseStatus(0);
  ASSERT_TRUE(WaitForConnection(*hub, 1, kWait));
  ASSERT_TRUE(hub->WaitFor([&] { return !Delivered(*hub).empty(); }, kWait));
  EXPECT_NE(Delivered(*hub)[0].find(std::string(R"("result":)") + kPingResultHead),
            std::string::npos)
      << Delivered(*hub)[0];
  EXPECT_TRUE(testenv::WaitUntil([&] { return !Stat(dir.File(kCacheFile)).ok(); }, kWait))
      << "the delivered result is still queued: " << testenv::FileText(dir.File(kCacheFile));

  // A job from the hub is run and answered on the same connection.
  Expected<std::string> answer = hub->Call("ping", R"({"host":"127.0.0.1","count":1})", kWait);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_NE(answer->find(std::string(R"("result":)") + kPingResultHead), std::string::npos)
      << *answer;

  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(kWait), 0);
}

}  // namespace
}  // namespace kestrovan
