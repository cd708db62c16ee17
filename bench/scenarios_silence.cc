// Scenarios of a hub that does not say everything: a hole in its answers (one submission answered
// with a null id among 200,000), refusals "not now" spread through 200,000 submissions, and an
// uplink of 8 KB/s that the flush must keep busy without a write timing out.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench/driver.h"
#include "bench/queue_files.h"
#include "common/platform/files.h"
#include "test/support/link_relay.h"
#include "tools/hub/hub.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

namespace {

// One pass of a queue of n results to the bundled hub, which answers every submission (one of
// them, with null_id_at, with a null id): the satellite's CPU time from its start to the queue
// file gone.
struct HoleRun {
  double cpu_s = 0;
  double to_deleted_s = 0;
  int received = 0;
};

Expected<HoleRun> MeasureHole(const Options& opts, const std::string& dir, int n,
                              uint64_t null_id_at) {
  std::atomic<int> received{0};
  HubOptions hub_opts;
  hub_opts.token = "bench-token";
  hub_opts.record_messages = false;
  hub_opts.on_event = [&](const std::string& line) {
    if (SubmissionStamp(line, nullptr) >= 0) received++;
  };
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st.error();
  if (null_id_at > 0) hub.AnswerWithNullId(null_id_at);
  auto sat = StartSatellite(opts, dir, hub.URL());
  if (!sat.ok()) return sat.error();
  const std::string cache = dir + "/" + kCacheFile;
  const auto deadline = Clock::now() + 600s;
  while (Stat(cache).ok() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (Stat(cache).ok()) return Failed("the queue did not leave the disk within 600 s", dir);
  HoleRun run;
  run.to_deleted_s = Seconds(Clock::now() - (*sat)->started());
  Expected<double> cpu = (*sat)->SchedCpuSeconds();
  if (cpu.ok()) run.cpu_s = *cpu;
  run.received = received.load();
  (void)(*sat)->Stop(10s);
  hub.Stop();
  if (run.received < n) {
    return Failed("the queue left the disk, but the hub received " + std::to_string(run.received) +
                      " of " + std::to_string(n) + " results",
                  dir);
  }
  return run;
}

// One pass of a queue of n results to the bundled hub, which refuses "not now" (-32603) the
// submission in the middle of every `every` it receives, `refusals` times in all, and takes the
// rest: the satellite's CPU time from its start until every result has been taken and the queue
// file is gone.
struct RefusedRun {
  double cpu_s = 0;
  double to_deleted_s = 0;
  int received = 0, refused = 0;
};

Expected<RefusedRun> MeasureRefused(const Options& opts, const std::string& dir, int n,
                                    uint64_t every, int refusals) {
  std::vector<uint8_t> taken(static_cast<size_t>(n));  // on the hub's thread only
  std::atomic<int> distinct{0}, received{0}, refused{0};
  HubOptions hub_opts;
  hub_opts.token = "bench-token";
  hub_opts.record_messages = false;
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st.error();
  hub.SetSubmissionScript([&](const std::string& id, uint64_t before) {
    received++;
    SubmissionReply r;
    if (refusals > 0 && before % every == every / 2 && refused < refusals) {
      refused++;
      r.how = SubmissionAnswers::kError;
      r.code = -32603;
      r.message = "storage unavailable, retry later";
      return r;
    }
    // "metric-<timestamp>-<task>"
    const int64_t i = atoll(id.c_str() + 7) - kFirstTimestamp;
    if (i >= 0 && i < n && !taken[static_cast<size_t>(i)]) {
      taken[static_cast<size_t>(i)] = 1;
      distinct++;
    }
    return r;
  });
  auto sat = StartSatellite(opts, dir, hub.URL());
  if (!sat.ok()) return sat.error();
  const std::string cache = dir + "/" + kCacheFile;
  const auto deadline = Clock::now() + 600s;
  while ((Stat(cache).ok() || distinct < n) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  RefusedRun run;
  run.to_deleted_s = Seconds(Clock::now() - (*sat)->started());
  Expected<double> cpu = (*sat)->SchedCpuSeconds();
  if (cpu.ok()) run.cpu_s = *cpu;
  (void)(*sat)->Stop(10s);
  hub.Stop();
  run.received = received.load();
  run.refused = refused.load();
  if (distinct < n || Stat(cache).ok()) {
    return Failed("within 600 s the hub took " + std::to_string(distinct.load()) + " of " +
                      std::to_string(n) + " results" +
                      (Stat(cache).ok() ? ", and the queue is still on disk" : ""),
                  dir);
  }
  return run;
}

}  // namespace

// 200,000 queued results, once all taken as they come and once with 1,000 of them refused "not
// now" (one in every 200 received, until the thousandth): the refused ones go again behind the
// others no sooner than 30 s later and are taken then, and the bookkeeping costs little (target:
// CPU within 1.5 times the run without refusals; everything delivered once they stop).
Status RunFlushRefused(const Options& opts, Report& report) {
  constexpr int kEntries = 200000;
  constexpr int kRefusals = 1000;
  Expected<std::string> store = FreshDir(opts, "flush-refused-queue");
  if (!store.ok()) return store.error();
  const std::string queue = *store + "/queue.json";
  if (auto q = WriteQueue(queue, kEntries); !q.ok()) return q.error();
  RefusedRun runs[2];
  for (int refusing = 0; refusing < 2; refusing++) {
    Expected<std::string> dir = FreshDir(opts, refusing ? "flush-refused" : "flush-not-refused");
    if (!dir.ok()) return dir.error();
    std::error_code ec;
    std::filesystem::copy_file(queue, *dir + "/" + kCacheFile, ec);
    if (ec) return Error::New("copy " + queue + ": " + ec.message());
    auto run = MeasureRefused(opts, *dir, kEntries, 200, refusing ? kRefusals : 0);
    if (!run.ok()) return run.error();
    runs[refusing] = *run;
    (void)RemoveAll(*dir);
  }
  (void)RemoveAll(*store);
  report.Add("200,000 results, every one taken: satellite CPU; start to queue gone",
             Fixed(runs[0].cpu_s, 2) + " s; " + Fixed(runs[0].to_deleted_s, 1) + " s");
  report.Add(
      "the same with 1,000 refused \"not now\" (one in 200 received): CPU; start to every result "
      "taken and the queue gone; submissions received",
      Fixed(runs[1].cpu_s, 2) + " s; " + Fixed(runs[1].to_deleted_s, 1) + " s; " +
          std::to_string(runs[1].received));
  report.Add("refusals made; results taken once they stopped",
             std::to_string(runs[1].refused) + "; all 200,000", "1000; all",
             runs[1].refused == kRefusals ? "met" : "missed");
  report.AddChecked("satellite CPU with the refusals / without", runs[1].cpu_s / runs[0].cpu_s, "x",
                    1.5);
  return Status::Ok();
}

// 200,000 queued results, answered in order, once without a hole and once with the fifth
// answered with a null id: the hole is queued again after a minute, and matching the answers
// costs no more for it (target: CPU within 1.5 times the run without the hole).
Status RunFlushHole(const Options& opts, Report& report) {
  constexpr int kEntries = 200000;
  Expected<std::string> store = FreshDir(opts, "flush-hole-queue");
  if (!store.ok()) return store.error();
  const std::string queue = *store + "/queue.json";
  if (auto q = WriteQueue(queue, kEntries); !q.ok()) return q.error();
  HoleRun runs[2];
  for (int hole = 0; hole < 2; hole++) {
    Expected<std::string> dir = FreshDir(opts, hole ? "flush-hole" : "flush-no-hole");
    if (!dir.ok()) return dir.error();
    std::error_code ec;
    std::filesystem::copy_file(queue, *dir + "/" + kCacheFile, ec);
    if (ec) return Error::New("copy " + queue + ": " + ec.message());
    auto run = MeasureHole(opts, *dir, kEntries, hole ? 5 : 0);
    if (!run.ok()) return run.error();
    runs[hole] = *run;
    (void)RemoveAll(*dir);
  }
  (void)RemoveAll(*store);
  report.Add("200,000 results, every one answered: satellite CPU; start to queue gone",
             Fixed(runs[0].cpu_s, 2) + " s; " + Fixed(runs[0].to_deleted_s, 1) + " s");
  report.Add(
      "the same with the fifth answered with a null id (a hole): CPU; start to queue gone; "
      "submissions received",
      Fixed(runs[1].cpu_s, 2) + " s; " + Fixed(runs[1].to_deleted_s, 1) + " s; " +
          std::to_string(runs[1].received));
  report.AddChecked("satellite CPU with the hole / without", runs[1].cpu_s / runs[0].cpu_s, "x",
                    1.5);
  return Status::Ok();
}

// Ten runs of 45 s: 700 queued results of 900 bytes through an uplink of 8,000 bytes a second
// with 64 KiB buffers (the hub answers each). Figures: write timeouts and connections (targets 0
// and 1 a run), results carried, and the share of the link's rate used from the first answer on
// (target at least 75 %).
Status RunFlushSlow(const Options& opts, Report& report) {
  constexpr int kRuns = 10;
  constexpr int kEntries = 700;
  constexpr size_t kRate = 8000;
  constexpr auto kRun = 45s;
  int timeouts = 0, extra_connections = 0;
  std::vector<double> shares, carried;
  for (int r = 0; r < kRuns; r++) {
    Expected<std::string> dir = FreshDir(opts, "flush-slow-" + std::to_string(r));
    if (!dir.ok()) return dir.error();
    // Results of about 900 bytes: the sample result, padded.
    if (auto q = WriteQueue(*dir + "/" + kCacheFile, kEntries); !q.ok()) return q.error();
    std::mutex mu;
    std::optional<Clock::time_point> first;  // guarded by mu
    int received = 0;                        // guarded by mu
    HubOptions hub_opts;
    hub_opts.token = "bench-token";
    hub_opts.record_messages = false;
    std::unique_ptr<LinkRelay> relay;
    uint64_t up_at_first = 0;
    hub_opts.on_event = [&](const std::string& line) {
      if (SubmissionStamp(line, nullptr) < 0) return;
      std::lock_guard<std::mutex> lock(mu);
      if (!first) {
        first = Clock::now();
        up_at_first = relay ? relay->BytesUp() : 0;
      }
      received++;
    };
    Hub hub(hub_opts);
    if (Status st = hub.Start(); !st.ok()) return st.error();
    relay = std::make_unique<LinkRelay>(
        hub.port(), LinkRelay::Options{.up_bytes_per_second = kRate, .receive_buffer = 64 << 10});
    if (Status st = relay->Start(); !st.ok()) return st.error();
    auto sat = StartSatellite(opts, *dir, relay->URL());
    if (!sat.ok()) return sat.error();
    std::this_thread::sleep_until((*sat)->started() + kRun);
    const auto end = Clock::now();
    const uint64_t up_at_end = relay->BytesUp();
    (void)(*sat)->Stop(10s);
    relay->Stop();
    const size_t connections = hub.Connections().size();
    hub.Stop();
    std::lock_guard<std::mutex> lock(mu);
    if (!first) return Failed("no result arrived", *dir);
    shares.push_back(static_cast<double>(up_at_end - up_at_first) /
                     (Seconds(end - *first) * static_cast<double>(kRate)));
    carried.push_back(received);
    extra_connections += static_cast<int>(connections) - 1;
    auto log = ReadFile(*dir + "/satellite.log");
    if (log.ok()) {
      for (size_t at = 0; (at = log->find("i/o timeout", at)) != std::string::npos; at++) {
        timeouts++;
      }
    }
    (void)RemoveAll(*dir);
  }
  std::string each;
  for (double s : shares) each += (each.empty() ? "" : ", ") + Fixed(100 * s, 0);
  report.AddChecked("8 KB/s uplink, 10 runs of 45 s: write timeouts in the satellite's log",
                    timeouts, "", 0, false, 0);
  report.AddChecked("8 KB/s uplink, 10 runs: connections beyond the first", extra_connections, "",
                    0, false, 0);
  report.Add("8 KB/s uplink: results carried in 45 s (median of 10)",
             Fixed(Median(carried), 0) + " of " + std::to_string(kEntries));
  report.AddChecked(
      "8 KB/s uplink: share of the link's rate used from the first result received "
      "(lowest of 10; each: " +
          each + " %)",
      100 * *std::min_element(shares.begin(), shares.end()), "%", 75, true, 0);
  return Status::Ok();
}

}  // namespace kestrovan::bench
