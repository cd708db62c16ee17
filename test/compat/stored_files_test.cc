// The files a satellite stores are the same bytes on every architecture, so that they move
// between an amd64 and an ARM satellite (a replaced board, a restored backup). The fixtures in
// test/testdata/stored/ are what the amd64 build writes; every build, the 32-bit armhf one
// included, must read them to the same values and write them again byte for byte. They hold what
// a 32-bit build gets wrong first: times past January 2038 and integers past 32 bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cache/disk_cache.h"
#include "common/crypto/keys.h"
#include "common/metrics/schedule.h"
#include "common/platform/files.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

std::string Fixture(const std::string& name) {
  Expected<std::string> text = ReadFile(TestSourcePath("testdata/stored/" + name));
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : "";
}

TEST(StoredFiles, ResultCache) {
  const std::string fixture = Fixture("kestrovan-satellite-cache.json");
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("cache.json"), fixture).ok());
  DiskCache cache(dir.File("cache.json"));
  Expected<std::vector<MetricSubmission>> queue = cache.PopAll();
  ASSERT_TRUE(queue.ok()) << queue.error().message();
  ASSERT_EQ(queue->size(), 3u);
  const MetricSubmission& every = (*queue)[0];
  EXPECT_EQ(every.TaskID, "every");
  EXPECT_EQ(every.Timestamp, int64_t{4102444800});
  EXPECT_EQ(every.Result,
            R"({"host":"127.0.0.1","packets_sent":3,"bytes":4294967296,"big":9007199254740993,)"
            R"("ratio":1e+21,"small":1e-7,"neg":-2147483649})");
  EXPECT_EQ((*queue)[1].Timestamp, int64_t{2147483648});
  EXPECT_EQ((*queue)[1].Error, "exit status 1");
  EXPECT_EQ((*queue)[2].Result, "null");

  // Queued again by this build, entry by entry: the same file.
  DiskCache again(dir.File("again.json"));
  for (const MetricSubmission& s : *queue) ASSERT_TRUE(again.Add(s).ok());
  EXPECT_EQ(testenv::FileText(dir.File("again.json")), fixture);
}

TEST(StoredFiles, Schedules) {
  const std::string fixture = Fixture("kestrovan-satellite-schedules.json");
  ScheduleList list;
  Status st = DecodeScheduleList(fixture, &list);
  ASSERT_TRUE(st.ok()) << st.error().message();
  std::vector<int64_t> intervals;
  for (const ScheduledTask& t : list.tasks) intervals.push_back(t.IntervalSeconds);
  EXPECT_EQ(intervals, (std::vector<int64_t>{60, 4294967296, 9223372036, 0}));
  EXPECT_EQ(list.tasks[2].Params, R"({"host":"127.0.0.1","max_hops":2147483648})");
  EXPECT_EQ(EncodeScheduleList(list), fixture);
}

TEST(StoredFiles, KeyPair) {
  Expected<std::string> key =
      LoadPrivateKeyPEM(TestSourcePath("testdata/stored/kestrovan-satellite.key"));
  ASSERT_TRUE(key.ok()) << key.error().message();
  ASSERT_EQ(key->size(), 64u);
  const std::string pub = Fixture("kestrovan-satellite.key.pub");
  const std::string pub_b64 = Base64Encode(key->substr(32));
  EXPECT_EQ(pub_b64, "lTAeEm5Hs7ITfXj96wxoKbd5oY3vKlpwK3yAoAk/lw4=");
  // The public key file holds the same key, after the algorithm's DER prefix.
  EXPECT_NE(pub.find("MCowBQYDK2VwAyEA" + pub_b64), std::string::npos) << pub;
  // Ed25519 signatures are deterministic: the one the amd64 build makes.
  EXPECT_EQ(
      SignChallenge(*key, "sat-compat", "4102444800"),
      "WqP1M7oVkwNOMFkAi3UEgGFInUz7aAKeujSyiBmlgnuo+tZ7gVmi3/q9zBgIx+O5ARRNPnyU59/nyYjw9aqHCA==");
}

}  // namespace
}  // namespace kestrovan
