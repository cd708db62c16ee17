// The satellite binary against hubs that answer its submissions, answer some, answer with
// errors or never answer, and behind a relay that swallows what it is sent: a queued result
// leaves the disk only once the hub has answered for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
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

// A queue of n results, timestamps first_ts on, each with pad bytes of output.
void WriteQueue(const TempDir& dir, int n, int64_t first_ts = 1000, size_t pad = 100) {
  WriteResultQueue(dir.File(kCache), n, "sat-ack", first_ts, pad);
}

// The timestamps still queued; empty when there is no file.
std::vector<int64_t> Queued(const TempDir& dir) {
  std::vector<int64_t> out;
  auto text = ReadFile(dir.File(kCache));
  if (!text.ok()) return out;
  std::vector<MetricSubmission> list;
  EXPECT_TRUE(DecodeSubmissions(*text, &list).ok());
  for (const auto& m : list) out.push_back(m.Timestamp);
  return out;
}

bool QueueGone(const TempDir& dir) { return !Stat(dir.File(kCache)).ok(); }

using Received = ReceivedSubmissions;

std::unique_ptr<Hub> StartCountingHub(Received& got, SubmissionAnswers answers, uint16_t port = 0) {
  HubOptions opts;
  opts.port = port;
  opts.record_messages = false;
  opts.submission_answers = answers;
  opts.on_event = [&got](const std::string& line) { got.Note(line); };
  return StartHub(opts);
}

std::unique_ptr<SatelliteProcess> RunAt(const std::string& url, const TempDir& dir) {
  return RunSatellite({"-hub", url, "-key", "", "-id", "sat-ack"}, dir);
}

// A hub that reads every submission and answers none, then drops: nothing has left the queue;
// the next hub answers and the queue goes.
TEST(AcknowledgementE2E, UnansweredSubmissionsStayQueuedAcrossADrop) {
  TempDir dir;
  WriteQueue(dir, 50);
  Received got;
  auto hub = StartCountingHub(got, SubmissionAnswers::kNone);
  auto sat = RunAt(hub->URL(), dir);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() == 50; }, 20s));
  std::this_thread::sleep_for(2s);  // longer than a round and the hold
  ASSERT_TRUE(hub->DropLatest().ok());
  EXPECT_EQ(Queued(dir).size(), 50u);

  hub->SetSubmissionAnswers(SubmissionAnswers::kResult);
  ASSERT_TRUE(WaitForConnection(*hub, 2));
  EXPECT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 30s));
  EXPECT_EQ(got.OnConn(2), 50);
}

// A hub that answers the first half and then nothing: the answered half leaves the queue, and
// none of the rest.
TEST(AcknowledgementE2E, OnlyTheAnsweredPrefixLeaves) {
  TempDir dir;
  constexpr int kN = 2000;
  WriteQueue(dir, kN);
  Received got;
  auto hub = StartCountingHub(got, SubmissionAnswers::kNone);
  hub->SetSubmissionAnswers(SubmissionAnswers::kResult, kN / 2);
  auto sat = RunAt(hub->URL(), dir);
  ASSERT_TRUE(sat);
  // The half that is not answered still goes out: the window holds a thousand unanswered.
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() == kN; }, 60s)) << got.Total();
  EXPECT_EQ(hub->SubmissionsAnswered(), static_cast<uint64_t>(kN / 2));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(sat->WaitForLine("Read error", 10s));
  std::this_thread::sleep_for(500ms);
  std::vector<int64_t> left = Queued(dir);
  ASSERT_GE(left.size(), static_cast<size_t>(kN / 2));
  // What is left is one run up to the end: the unanswered half is all there.
  EXPECT_EQ(left.back(), 1000 + kN - 1);
  EXPECT_EQ(left.front(), 1000 + kN - static_cast<int64_t>(left.size()));
}

// A relay between the satellite and the hub: it passes the upgrade, then swallows 512 KB of
// submissions (its kernel acknowledging every byte) and dies. Nothing is lost; once the relay
// passes everything, every result arrives.
class Relay {
 public:
  explicit Relay(uint16_t hub_port) : hub_port_(hub_port) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 8);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }
  void PassEverything() { swallow_ = false; }
  int64_t Swallowed() const { return swallowed_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Serve(client);  // one connection at a time is enough here
    }
  }

  void Serve(int client) {
    int hub = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(hub_port_);
    if (connect(hub, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(client);
      close(hub);
      return;
    }
    const bool swallow = swallow_;
    bool upgraded = false;
    std::string head;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {hub, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[1].revents) {
        ssize_t n = read(hub, buf, sizeof buf);
        if (n <= 0 || write(client, buf, static_cast<size_t>(n)) != n) break;
      }
      if (p[0].revents) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) break;
        if (!swallow || !upgraded) {
          if (write(hub, buf, static_cast<size_t>(n)) != n) break;
          head.append(buf, static_cast<size_t>(n));
          upgraded = head.find("\r\n\r\n") != std::string::npos;
          continue;
        }
        swallowed_ += n;
        if (swallowed_ >= (512 << 10)) break;  // and dies, within the window
      }
    }
    close(client);
    close(hub);
  }

  uint16_t hub_port_;
  uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false}, swallow_{true};
  std::atomic<int64_t> swallowed_{0};
  std::thread thread_;
};

TEST(AcknowledgementE2E, ARelayThatSwallowsAndDiesLosesNothing) {
  TempDir dir;
  constexpr int kN = 8000;
  WriteQueue(dir, kN, 1000, 600);  // about 6 MB of requests
  Received got;
  auto hub = StartCountingHub(got, SubmissionAnswers::kResult);
  Relay relay(hub->port());
  auto sat = RunAt("ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws", dir);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(sat->WaitForLine("Read error", 60s)) << "the relay did not die";
  EXPECT_GE(relay.Swallowed(), 512 << 10);
  EXPECT_EQ(got.Total(), 0);
  EXPECT_EQ(Queued(dir).size(), static_cast<size_t>(kN));

  relay.PassEverything();
  EXPECT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 120s));
  std::set<int64_t> stamps;
  for (const auto& [id, n] : got.ById()) stamps.insert(atoll(id.c_str() + 7));
  EXPECT_EQ(stamps.size(), static_cast<size_t>(kN));
}

// Error answers, code by code. The four that say the request cannot be taken as it was sent
// deliver (sending it again would be refused again), logged once for the pass; every other code
// says "not now": the results stay queued, go again no sooner than 30 s later, and are delivered
// on the next good pass. The cases run side by side, each with its own hub and satellite.
TEST(AcknowledgementE2E, ErrorAnswersTellFinalFromNotNow) {
  struct Case {
    int64_t code;
    const char* message;
    bool final;
  } cases[] = {
      {-32700, "Parse error", true},
      {-32600, "Invalid Request", true},
      {-32601, "Method not found", true},
      {-32602, "Invalid params", true},
      {-32603, "storage unavailable, retry later", false},
      {-32000, "metric rejected", false},
      {1, "busy", false},
  };
  auto run = [](const Case& c) {
    SCOPED_TRACE(c.code);
    TempDir dir;
    WriteQueue(dir, 10);
    Received got;
    auto hub = StartCountingHub(got, SubmissionAnswers::kError);
    hub->SetSubmissionError(c.code, c.message);
    auto sat = RunAt(hub->URL(), dir);
    ASSERT_TRUE(sat);
    const std::string error =
        "first error: {" + std::to_string(c.code) + " " + c.message + " <nil>}";
    if (c.final) {
      ASSERT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 30s));
      ASSERT_TRUE(sat->WaitForLine("Hub refused", 10s));
      EXPECT_EQ(sat->CountLines("Hub refused 10 metric submissions; " + error), 1u);
      EXPECT_EQ(sat->CountLines("Hub refused"), 1u);
      EXPECT_EQ(sat->CountLines("Hub could not take"), 0u);
      EXPECT_EQ(got.Total(), 10);
      return;
    }
    ASSERT_TRUE(
        sat->WaitForLine("Hub could not take 10 metric submissions for now; they stay "
                         "queued and go again in 30s or later; " +
                             error,
                         30s));
    const auto refused = Clock::now();
    EXPECT_EQ(Queued(dir).size(), 10u);
    hub->SetSubmissionAnswers(SubmissionAnswers::kResult);
    ASSERT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 60s)) << Queued(dir).size();
    EXPECT_GE(Clock::now() - refused, 25s) << "sent again before their time";
    EXPECT_EQ(got.Total(), 20);
    for (const auto& [id, n] : got.ById()) EXPECT_EQ(n, 2) << id;
    EXPECT_EQ(sat->CountLines("Hub refused"), 0u);
    EXPECT_EQ(sat->CountLines("Dropped metric submission"), 0u);
  };
  std::vector<std::thread> runs;
  for (const Case& c : cases) runs.emplace_back([&run, &c] { run(c); });
  for (auto& t : runs) t.join();
}

// Two results with one id (one schedule, one second): each answer acknowledges one of them.
TEST(AcknowledgementE2E, RepeatedIdsAreAcknowledgedOneAnswerEach) {
  TempDir dir;
  std::vector<MetricSubmission> queue(3, MetricSubmission{"dup", "sat-ack", "ping", 77, "1", ""});
  queue[2].Result = "3";
  ASSERT_TRUE(WriteFileTruncate(dir.File(kCache), EncodeSubmissions(queue), 0600).ok());
  Received got;
  auto hub = StartCountingHub(got, SubmissionAnswers::kNone);
  hub->SetSubmissionAnswers(SubmissionAnswers::kResult, 2);
  auto sat = RunAt(hub->URL(), dir);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(testenv::WaitUntil([&] { return got.Total() == 3; }, 20s));
  ASSERT_TRUE(testenv::WaitUntil([&] { return Queued(dir).size() == 1u; }, 20s))
      << Queued(dir).size();
  auto text = ReadFile(dir.File(kCache));
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"result\":3"), std::string::npos) << *text;
  ASSERT_TRUE(hub->DropLatest().ok());
  hub->SetSubmissionAnswers(SubmissionAnswers::kResult);
  EXPECT_TRUE(testenv::WaitUntil([&] { return QueueGone(dir); }, 30s));
  EXPECT_EQ(got.OnConn(2), 1);
}

// A long queue with one damaged byte near its front: the satellite reads it no further than the
// damage, and not again at every status write and flush pass; the next result sets the damaged
// file aside, and what came before the damage is delivered with it.
TEST(AcknowledgementE2E, ADamagedLongQueueIsReadOnceAndItsFrontKept) {
  TempDir dir;
  {
    std::vector<MetricSubmission> queue;
    const std::string pad(10000, 'o');
    for (int i = 0; i < 10000; i++) {
      queue.push_back(MetricSubmission{"t", "sat-ack", "ping", 1000 + i,
                                       R"({"raw_output":")" + pad + R"("})", ""});
    }
    std::string text = EncodeSubmissions(queue);
    size_t second = text.find("},{") + 2;
    text[second + 1] = '#';  // {"task_id" becomes {#task_id"
    ASSERT_TRUE(WriteFileTruncate(dir.File(kCache), text, 0600).ok());
  }
  Received got;
  auto hub = StartCountingHub(got, SubmissionAnswers::kResult);
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", "", "-id", "sat-ack"}, dir,
                          {"ASAN_OPTIONS=quarantine_size_mb=1"});
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  const long base_kib = ProcStatusFigure(sat->pid(), "VmRSS");
  // A minute of status writes (every 20 s) and flush passes (every 5 s).
  std::this_thread::sleep_for(60s);
  const long peak_kib = ProcStatusFigure(sat->pid(), "VmHWM");
  EXPECT_LT(peak_kib - base_kib, 32 * 1024) << "base " << base_kib << " KiB, peak " << peak_kib;
  EXPECT_EQ(got.Total(), 0);

  // A one-off schedule queues a result: the damaged file goes aside, the first entry stays.
  ASSERT_TRUE(hub->Send(R"({"jsonrpc":"2.0","method":"sync_schedules","id":"s1","params":)"
                        R"([{"id":"once","interval_seconds":0,"method":"ping",)"
                        R"("params":{"host":"127.0.0.1","count":1}}]})")
                  .ok());
  EXPECT_TRUE(testenv::WaitUntil([&] { return got.Total() == 2 && QueueGone(dir); }, 30s))
      << got.Total();
  { EXPECT_EQ(got.ById().count("metric-1000-t"), 1u); }
  EXPECT_EQ(sat->CountLines("was damaged (invalid character '#'"), 1u);
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    aside += e.path().filename().string().rfind(std::string(kCache) + ".damaged-", 0) == 0;
  }
  EXPECT_EQ(aside, 1u);
}

}  // namespace
}  // namespace kestrovan
