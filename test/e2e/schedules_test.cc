// The satellite binary against the bundled hub: server schedules, the result queue on disk and the
// delivery of queued results as "submit_metric" requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <random>
#include <thread>

#include "common/json/json.h"
#include "common/platform/files.h"
#include "test/support/hub_rig.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using testenv::FileText;
using testenv::JsonQuoted;

constexpr char kSchedulesFile[] = "kestrovan-satellite-schedules.json";
constexpr char kCacheFile[] = "kestrovan-satellite-cache.json";
constexpr char kAgent[] = "sat-sched";
constexpr char kPingLoopback[] = R"({"host":"127.0.0.1","count":1})";

// An answer without its id: `{"jsonrpc":"2.0","result":"success"`.
std::string WithoutId(const std::string& answer) {
  return answer.substr(0, answer.rfind(",\"id\":"));
}

// The exact texts of the elements of a JSON array, in order; fails unless text is one array.
Expected<std::vector<std::string>> ArrayElements(std::string_view text) {
  std::vector<std::string> out;
  Status st = json::DecodeText(text, [&](json::Reader& r) -> Status {
    if (r.Peek() != json::Kind::kArray) return Error(ErrorKind::kInvalid, "not an array");
    r.BeginArray();
    while (r.NextItem()) out.emplace_back(r.ReadRaw());
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

// The queue in the cache file, element by element; an absent file is an empty queue. Every
// element must be a submission of agent with exactly one of "result" and "error".
// The satellite may be appending while this reads: a read that meets an append half-way sees the
// closing bracket from before it and the new element after it, so such a text is read again
// before the file is called damaged.
std::vector<std::string> ReadQueue(const TempDir& dir, const std::string& agent) {
  Expected<std::string> text = std::string();
  Expected<std::vector<std::string>> elements = std::vector<std::string>();
  for (int attempt = 0; attempt < 20; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = ReadFile(dir.File(kCacheFile));
    if (!text.ok()) break;
    elements = ArrayElements(*text);
    if (elements.ok()) break;
  }
  if (!text.ok()) {
    EXPECT_EQ(text.error().kind(), ErrorKind::kNotFound) << text.error().message();
    return {};
  }
  EXPECT_TRUE(elements.ok()) << "cache file is not a JSON array: " << *text;
  if (!elements.ok()) return {};
  for (const std::string& e : *elements) {
    auto v = json::Parse(e);
    EXPECT_TRUE(v.ok() && v->kind == json::Kind::kObject) << e;
    if (!v.ok()) continue;
    const auto& o = v->object;
    EXPECT_TRUE(o.count("task_id") && o.at("task_id").kind == json::Kind::kString) << e;
    EXPECT_TRUE(o.count("agent_id") && o.at("agent_id").string == agent) << e;
    EXPECT_TRUE(o.count("timestamp") && o.at("timestamp").kind == json::Kind::kNumber) << e;
    EXPECT_EQ(o.count("result") + o.count("error"), 1u) << e;
  }
  return *elements;
}

// One "submit_metric" request as the hub received it.
struct Submission {
  uint64_t conn = 0;
  std::string payload;
  std::string params;  // exact text
  std::string task_id;
  int64_t timestamp = 0;
};

// Every submit_metric request received so far (on connection conn, when not 0), in order.
std::vector<Submission> Submissions(Hub& hub, uint64_t conn = 0) {
  std::vector<Submission> out;
  for (const HubMessage& m : hub.Messages()) {
    if (conn != 0 && m.conn != conn) continue;
    std::string method;
    Submission s;
    Status st = json::DecodeText(m.payload, [&](json::Reader& r) {
      return json::DecodeObject(r, "request", {"method", "params"},
                                [&](size_t i, const json::FieldRef& f, json::Reader& rd) {
                                  return i == 0 ? json::ReadStringField(rd, f, &method)
                                                : json::ReadRawField(rd, f, &s.params);
                                });
    });
    if (!st.ok() || method != "submit_metric") continue;
    auto p = json::Parse(s.params);
    if (p.ok() && p->kind == json::Kind::kObject) {
      s.task_id = p->object["task_id"].string;
      s.timestamp = static_cast<int64_t>(p->object["timestamp"].number);
    }
    s.conn = m.conn;
    s.payload = m.payload;
    out.push_back(std::move(s));
  }
  return out;
}

size_t CountTask(const std::vector<Submission>& subs, const std::string& task) {
  return std::count_if(subs.begin(), subs.end(),
                       [&](const Submission& s) { return s.task_id == task; });
}

// Checks the whole envelope of a submission and the head of its params; returns the rest of the
// params after `"timestamp":N,`.
std::string CheckSubmission(const Submission& s, const std::string& method) {
  const std::string ts = std::to_string(s.timestamp);
  EXPECT_EQ(s.payload, R"({"jsonrpc":"2.0","method":"submit_metric","params":)" + s.params +
                           R"(,"id":"metric-)" + ts + "-" + s.task_id + R"("})");
  const std::string head = R"({"task_id":)" + JsonQuoted(s.task_id) + R"(,"agent_id":")" + kAgent +
                           R"(","method":)" + JsonQuoted(method) + R"(,"timestamp":)" + ts + ",";
  EXPECT_EQ(s.params.substr(0, head.size()), head);
  return s.params.size() > head.size() ? s.params.substr(head.size()) : "";
}

// The result of a successful ping of the loopback address, one echo request.
void CheckLoopbackPing(const Submission& s) {
  std::string rest = CheckSubmission(s, "ping");
  const std::string want = R"("result":{"host":"127.0.0.1","packets_sent":1,"packets_received":1,)"
                           R"("packet_loss_percentage":0,"min_rtt_ms":)";
  EXPECT_EQ(rest.substr(0, want.size()), want) << s.params;
  EXPECT_NE(rest.find(R"(,"raw_output":"PING 127.0.0.1)"), std::string::npos) << s.params;
  EXPECT_EQ(rest.find(R"("error")"), std::string::npos) << s.params;
}

// Whether `prefix` is the beginning of `list`.
bool IsPrefix(const std::vector<std::string>& prefix, const std::vector<std::string>& list) {
  return prefix.size() <= list.size() && std::equal(prefix.begin(), prefix.end(), list.begin());
}

std::vector<std::string> ParamsOf(const std::vector<Submission>& subs) {
  std::vector<std::string> out;
  for (const auto& s : subs) out.push_back(s.params);
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SchedulesE2E, SyncStoresRunsAndDeliversSchedules) {
  auto hub = StartHub();
  TempDir dir;
  auto sat = RunSatellite({"-hub", hub->URL(), "-id", kAgent, "-key", ""}, dir);
  ASSERT_TRUE(WaitForConnection(*hub, 1));

  // Keys in another letter case and missing members are accepted; the file keeps the hub's order
  // in the record's own form.
  const std::string sent =
      std::string(R"([{"id":"once","interval_seconds":0,"method":"ping","params":)") +
      kPingLoopback + R"(},{"ID":"bad","Method":"ping","params":{"host":"bad host!"}},)" +
      R"({"id":"every","interval_seconds":1,"method":"ping","params":)" + kPingLoopback +
      R"(},{"id":"ghost","Interval_Seconds":1,"method":"no_such_method"}])";
  const std::string stored =
      std::string(R"([{"id":"once","interval_seconds":0,"method":"ping","params":)") +
      kPingLoopback +
      R"(},{"id":"bad","interval_seconds":0,"method":"ping","params":{"host":"bad host!"}},)" +
      R"({"id":"every","interval_seconds":1,"method":"ping","params":)" + kPingLoopback +
      R"(},{"id":"ghost","interval_seconds":1,"method":"no_such_method","params":null}])";
  auto answer = hub->Call("sync_schedules", sent, 20s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(WithoutId(*answer), R"({"jsonrpc":"2.0","result":"success")");
  EXPECT_EQ(sat->CountLines("Synchronizing 4 server schedules from Hub..."), 1u);
  EXPECT_EQ(FileText(dir.File(kSchedulesFile)), stored);
  EXPECT_EQ(ModeOf(dir.File(kSchedulesFile)), 0600u);

  ASSERT_TRUE(hub->WaitFor(
      [&] {
        auto subs = Submissions(*hub);
        return CountTask(subs, "once") >= 1 && CountTask(subs, "bad") >= 1 &&
               CountTask(subs, "every") >= 2;
      },
      20s))
      << ::testing::PrintToString(ParamsOf(Submissions(*hub)));
  auto subs = Submissions(*hub);
  EXPECT_EQ(CountTask(subs, "once"), 1u);
  EXPECT_EQ(CountTask(subs, "bad"), 1u);
  int64_t last_ts = 0;
  for (const auto& s : subs) {
    SCOPED_TRACE(s.payload);
    EXPECT_GE(s.timestamp, last_ts) << "queue order";
    last_ts = s.timestamp;
    if (s.task_id == "bad") {
      EXPECT_EQ(CheckSubmission(s, "ping"),
                R"("error":"validation failed: invalid or unsafe host name"})");
    } else {
      EXPECT_TRUE(s.task_id == "once" || s.task_id == "every");
      CheckLoopbackPing(s);
    }
  }

  // An unknown method is skipped at every firing and never queued.
  const std::string skip = R"(Skipping scheduled task "ghost": unknown method "no_such_method")";
  EXPECT_TRUE(testenv::WaitUntil([&] { return sat->CountLines(skip) >= 2; }, 20s));
  EXPECT_EQ(CountTask(Submissions(*hub), "ghost"), 0u);

  // Malformed lists are refused and change nothing: the file stays, the runners go on.
  struct Case {
    std::string name, params, want;
  } cases[] = {
      {"object", R"({"id":"x"})",
       "json: cannot unmarshal object into Go value of type []metrics.ScheduledTask"},
      {"interval as string", R"([{"id":"x","interval_seconds":"5"}])",
       "json: cannot unmarshal string into Go struct field ScheduledTask.interval_seconds of type "
       "int"},
      {"fractional interval", R"([{"id":"x","interval_seconds":60.0}])",
       "json: cannot unmarshal number 60.0 into Go struct field ScheduledTask.interval_seconds of "
       "type int"},
      {"method as number", R"([{"id":"x"},{"method":5}])",
       "json: cannot unmarshal number into Go struct field ScheduledTask.method of type string"},
      {"no params", "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = hub->Call("sync_schedules", c.params, 20s);
    ASSERT_TRUE(refused.ok()) << refused.error().message();
    EXPECT_EQ(WithoutId(*refused),
              R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":)" +
                  JsonQuoted(c.want) + "}");
    EXPECT_EQ(sat->CountLines("Failed to unmarshal sync_schedules params: " + c.want), 1u);
    EXPECT_EQ(FileText(dir.File(kSchedulesFile)), stored);
  }
  EXPECT_EQ(sat->CountLines("Synchronizing"), 1u);
  size_t every = CountTask(Submissions(*hub), "every");
  EXPECT_TRUE(hub->WaitFor([&] { return CountTask(Submissions(*hub), "every") > every; }, 20s))
      << "the runners of the last good list keep running";

  // An empty list stops every runner; once the queue is delivered the cache file goes.
  answer = hub->Call("sync_schedules", "[]", 20s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(WithoutId(*answer), R"({"jsonrpc":"2.0","result":"success")");
  EXPECT_EQ(FileText(dir.File(kSchedulesFile)), "[]");
  EXPECT_TRUE(testenv::WaitUntil([&] { return !Stat(dir.File(kCacheFile)).ok(); }, 20s));
  EXPECT_GE(sat->CountLines("cached job results to Hub..."), 1u);
  EXPECT_EQ(sat->CountLines("Failed to"), std::size(cases)) << "nothing else failed";
}

TEST(SchedulesE2E, ResultsWaitForTheHubAndSchedulesSurviveARestart) {
  auto hub = StartHub();
  TempDir dir;
  const std::vector<std::string> args = {"-hub", hub->URL(), "-id", kAgent, "-key", ""};
  auto sat = RunSatellite(args, dir);
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  auto answer = hub->Call(
      "sync_schedules",
      std::string(R"([{"id":"every","interval_seconds":1,"method":"ping","params":)") +
          kPingLoopback + R"(},{"id":"once","method":"ping","params":)" + kPingLoopback + "}]",
      20s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_TRUE(hub->WaitFor(
      [&] {
        auto subs = Submissions(*hub);
        return CountTask(subs, "every") >= 1 && CountTask(subs, "once") >= 1;
      },
      20s));

  // While the hub is away the results wait in the cache file, and go out in order on its return.
  hub->SetRefuseStatus(503);
  size_t from = sat->Lines().size();
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(sat->WaitForLine("dial failed with status 503", 20s, from));
  std::vector<std::string> queued;
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        queued = ReadQueue(dir, kAgent);
        return queued.size() >= 3;
      },
      20s));
  EXPECT_EQ(ModeOf(dir.File(kCacheFile)), 0600u);
  hub->SetRefuseStatus(0);
  ASSERT_TRUE(WaitForConnection(*hub, 2, 60s));
  const uint64_t second = hub->Connections()[1].conn;
  ASSERT_TRUE(hub->WaitFor([&] { return Submissions(*hub, second).size() >= queued.size(); }, 20s));
  EXPECT_TRUE(IsPrefix(queued, ParamsOf(Submissions(*hub, second))))
      << "queued: " << ::testing::PrintToString(queued)
      << "\ndelivered: " << ::testing::PrintToString(ParamsOf(Submissions(*hub, second)));

  // A restart reloads the schedules, which run again without a new sync; what was queued at the
  // stop goes first.
  sat->Signal(SIGTERM);
  ASSERT_EQ(sat->WaitExit(20s), 0);
  const std::vector<std::string> at_stop = ReadQueue(dir, kAgent);
  size_t once_at_stop = 0, every_at_stop = 0;
  for (const auto& e : at_stop) {
    once_at_stop += e.find(R"("task_id":"once")") != std::string::npos;
    every_at_stop += e.find(R"("task_id":"every")") != std::string::npos;
  }
  auto again = RunSatellite(args, dir);
  ASSERT_TRUE(again->WaitForLine("Loaded 2 cached server schedules from disk", 20s));
  ASSERT_TRUE(WaitForConnection(*hub, 3));
  const uint64_t third = hub->Connections()[2].conn;
  ASSERT_TRUE(hub->WaitFor(
      [&] {
        auto subs = Submissions(*hub, third);
        return CountTask(subs, "once") > once_at_stop && CountTask(subs, "every") > every_at_stop;
      },
      20s));
  auto subs = Submissions(*hub, third);
  EXPECT_TRUE(IsPrefix(at_stop, ParamsOf(subs)));
  for (const auto& s : subs) CheckLoopbackPing(s);
  EXPECT_EQ(
      again->CountLines(R"([Server Schedule] Running one-off task "once" (ping) immediately)"), 1u);
  EXPECT_EQ(again->CountLines("Synchronizing"), 0u);
  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(20s), 0);
}

// The satellite is killed again and again while fast schedules queue results and no hub takes
// them. No kill may damage the cache file or lose an entry it held; in the end a hub gets them all.
TEST(SchedulesE2E, QueueSurvivesKillsAtRandomMoments) {
  HubOptions away;
  away.refuse_status = 503;
  auto hub = StartHub(away);
  TempDir dir;
  std::string schedules = "[";
  for (int i = 0; i < 10; i++) {
    schedules += R"({"id":"fails-)" + std::to_string(i) +
                 R"(","interval_seconds":1,"method":"ping","params":{"host":"bad host!"}},)";
  }
  schedules += std::string(R"({"id":"ping","interval_seconds":1,"method":"ping","params":)") +
               kPingLoopback + R"(},{"id":"at-start","method":"ping","params":{"host":""}}])";
  ASSERT_TRUE(WriteFileTruncate(dir.File(kSchedulesFile), schedules, 0600).ok());
  const std::vector<std::string> args = {"-hub", hub->URL(), "-id", kAgent, "-key", ""};

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_ms(0, 2500);
  std::vector<std::string> last;
  auto expect_kept = [&](const std::string& when) {
    std::vector<std::string> now = ReadQueue(dir, kAgent);
    EXPECT_TRUE(IsPrefix(last, now))
        << when << ": " << last.size() << " entries before, " << now.size() << " now";
    last = std::move(now);
  };
  for (int round = 0; round < 15 && !HasFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto sat = RunSatellite(args, dir);
    ASSERT_TRUE(sat->WaitForLine("Loaded 12 cached server schedules from disk", 20s));
    expect_kept("after the restart");
    // The kill comes at a random moment; this pause is the randomness, not a wait for an event.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    expect_kept("just before the kill");
    sat->Signal(SIGKILL);
    ASSERT_EQ(sat->WaitExit(20s), 128 + SIGKILL);
    expect_kept("after the kill");
    if (!last.empty()) {
      EXPECT_EQ(ModeOf(dir.File(kCacheFile)), 0600u);
    }
  }
  ASSERT_FALSE(last.empty());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
        << entry.path();
  }

  hub->SetRefuseStatus(0);
  auto sat = RunSatellite(args, dir);
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  ASSERT_TRUE(hub->WaitFor([&] { return Submissions(*hub).size() >= last.size(); }, 20s));
  EXPECT_TRUE(IsPrefix(last, ParamsOf(Submissions(*hub))));
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

}  // namespace
}  // namespace kestrovan
