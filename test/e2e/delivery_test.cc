// The satellite binary against the bundled hub: queued results survive a connection that fails
// while they are being sent.
#include <gtest/gtest.h>

#include <set>

#include "common/json/json.h"
#include "common/platform/files.h"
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

}  // namespace
}  // namespace kestrovan
