// Scenarios of delivery against the real satellite: a flush pass of a million queued results to
// the bundled hub (which answers every submission), compared with an earlier binary when one is
// given; the same over a link with 50 ms of delay each way; and a ten-minute outage that starts
// with the queue at its cap.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench/driver.h"
#include "bench/queue_files.h"
#include "bench/relay.h"
#include "common/platform/files.h"
#include "tools/hub/hub.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

namespace {

// One flush pass, from the satellite's start with a full queue to the queue file gone.
struct FlushRun {
  double to_first_s = 0;     // connection to the first result received by the hub
  double to_last_s = 0;      // connection to the last
  double to_deleted_s = -1;  // connection to the cache file deleted; -1: not within the limit
  double rate = 0;           // results per second, first to last received
  int received = 0, out_of_order = 0;
  long peak_kib = 0;
  double cpu_s = 0;
  long long written = -1;  // bytes written to storage (write_bytes)
};

// Starts the satellite in dir (whose queue file is in place) against the bundled hub, through a
// relay delaying each direction by `delay` when it is not zero, and waits until every one of
// `entries` results has reached the hub and the queue file is gone.
Expected<FlushRun> MeasureFlush(const Options& opts, const std::string& dir, int entries,
                                Clock::duration delay) {
  const std::string cache_path = dir + "/" + kCacheFile;
  std::mutex mu;
  std::condition_variable cv;
  FlushRun run;                                       // counts guarded by mu
  Clock::time_point connected_at, first_at, last_at;  // guarded by mu
  bool connected = false;                             // guarded by mu
  HubOptions hub_opts;
  hub_opts.token = "bench-token";
  hub_opts.record_messages = false;
  hub_opts.on_event = [&](const std::string& line) {
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    if (!connected && line.find(" connected as #") != std::string::npos) {
      connected = true;
      connected_at = now;
      return;
    }
    int64_t ts = SubmissionStamp(line, nullptr);
    if (ts < 0) return;
    if (ts != kFirstTimestamp + run.received) run.out_of_order++;
    if (run.received == 0) first_at = now;
    run.received++;
    last_at = now;
    if (run.received == entries) cv.notify_all();
  };
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st.error();
  std::unique_ptr<DelayRelay> relay;
  std::string url = hub.URL();
  if (delay > Clock::duration::zero()) {
    relay = std::make_unique<DelayRelay>(hub.port(), delay, size_t{4} << 20);
    if (Status st = relay->Start(); !st.ok()) return st.error();
    url = "ws://127.0.0.1:" + std::to_string(relay->port()) + "/ws";
  }
  auto sat = StartSatellite(opts, dir, url);
  if (!sat.ok()) return sat.error();
  const auto limit = std::chrono::seconds(120 + entries / 1000);
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return run.received >= entries; })) {
      return Failed(
          "only " + std::to_string(run.received) + " of " + std::to_string(entries) +
              " results arrived within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " s",
          dir);
    }
  }
  Clock::time_point deadline = Clock::now() + 120s;
  bool removed = false;
  while (Clock::now() < deadline) {
    if (!Stat(cache_path).ok()) {
      removed = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  Clock::time_point removed_at = Clock::now();
  Expected<MemoryFigures> mem = (*sat)->Memory();
  Expected<double> cpu = (*sat)->CpuSeconds();
  run.written = WriteBytes((*sat)->pid());
  (void)(*sat)->Stop(10s);
  if (relay) relay->Stop();
  hub.Stop();
  std::lock_guard<std::mutex> lock(mu);
  if (!connected) return Error::New("no connection was recorded");
  run.to_first_s = Seconds(first_at - connected_at);
  run.to_last_s = Seconds(last_at - connected_at);
  if (removed) run.to_deleted_s = Seconds(removed_at - connected_at);
  run.rate = static_cast<double>(entries - 1) / Seconds(last_at - first_at);
  if (mem.ok()) run.peak_kib = mem->peak_kib;
  if (cpu.ok()) run.cpu_s = *cpu;
  return run;
}

// A copy of the queue file `from` as the cache file of a fresh working folder.
Expected<std::string> DirWithQueue(const Options& opts, const std::string& name,
                                   const std::string& from) {
  Expected<std::string> dir = FreshDir(opts, name);
  if (!dir.ok()) return dir.error();
  std::error_code ec;
  std::filesystem::copy_file(from, *dir + "/" + kCacheFile, ec);
  if (ec) return Error::New("copy " + from + ": " + ec.message());
  return dir;
}

std::string Runs(const std::vector<FlushRun>& runs, double FlushRun::*field, int decimals) {
  std::string out;
  for (const FlushRun& r : runs) {
    out +=
        (out.empty() ? "" : ", ") + (r.*field < 0 ? std::string("-") : Fixed(r.*field, decimals));
  }
  return out;
}

double MedianOf(const std::vector<FlushRun>& runs, double FlushRun::*field) {
  std::vector<double> v;
  for (const FlushRun& r : runs) v.push_back(r.*field);
  return Median(v);
}

}  // namespace

// One flush pass delivering 1,000,000 queued results to the bundled hub, which answers each
// submission. With an earlier binary (--before), three passes of each alternate (this, earlier,
// earlier, this, this, earlier), and the earlier binary's figure is that of its delivery rule.
// The machine is shared and a pass is bound by the processors, so passes of one binary vary by
// more than the binaries differ: the ratio of the medians is checked, and the ratio of the
// fastest passes and of the CPU time are shown beside it.
Status RunFlush(const Options& opts, Report& report) {
  constexpr int kEntries = 1000000;
  Expected<std::string> store = FreshDir(opts, "flush-queue");
  if (!store.ok()) return store.error();
  const std::string queue = *store + "/queue.json";
  Expected<QueueFile> q = WriteQueue(queue, kEntries);
  if (!q.ok()) return q.error();
  report.Add("queued results in the cache file before start",
             std::to_string(kEntries) + " entries, " +
                 Fixed(static_cast<double>(q->bytes) / (1 << 20), 1) + " MiB (" +
                 std::to_string(q->bytes / kEntries) + " bytes per entry: a ping result)");

  std::vector<FlushRun> now_runs, before_runs;
  std::vector<bool> order = {false};  // false: the satellite under test; true: the earlier one
  if (!opts.before.empty()) order = {false, true, true, false, false, true};
  for (size_t i = 0; i < order.size(); i++) {
    const bool before = order[i];
    Expected<std::string> dir = DirWithQueue(
        opts, std::string(before ? "flush-before-" : "flush-") + std::to_string(i), queue);
    if (!dir.ok()) return dir.error();
    Expected<FlushRun> run =
        MeasureFlush(before ? BeforeOptions(opts) : opts, *dir, kEntries, Clock::duration::zero());
    if (!run.ok()) return run.error().Wrap(before ? "earlier binary" : "satellite");
    (before ? before_runs : now_runs).push_back(*run);
    (void)RemoveAll(*dir);
  }
  (void)RemoveAll(*store);

  auto add_binary = [&](const std::string& who, const std::vector<FlushRun>& runs, bool checked) {
    const std::string n = std::to_string(runs.size());
    const std::string median = runs.size() > 1 ? " (median of " + n + ": " : " (";
    const double last = MedianOf(runs, &FlushRun::to_last_s);
    if (checked) {
      report.AddChecked(who + ": connection to the last of 1,000,000 results received by the hub" +
                            median + Runs(runs, &FlushRun::to_last_s, 1) + ")",
                        last, "s", 40);
    } else {
      report.Add(who + ": connection to the last of 1,000,000 results received by the hub" +
                     median + Runs(runs, &FlushRun::to_last_s, 1) + ")",
                 Fixed(last, 2) + " s");
    }
    report.Add(who + ": connection to the cache file deleted" + median +
                   Runs(runs, &FlushRun::to_deleted_s, 1) + ")",
               Fixed(MedianOf(runs, &FlushRun::to_deleted_s), 2) + " s");
    report.Add(who + ": connection to the first result received; results/s first to last",
               Fixed(MedianOf(runs, &FlushRun::to_first_s), 2) + " s; " +
                   Fixed(MedianOf(runs, &FlushRun::rate), 0) + "/s (" +
                   Runs(runs, &FlushRun::rate, 0) + ")");
    long peak = 0;
    int disorder = 0, deleted = 0;
    std::vector<double> cpu, written;
    for (const FlushRun& r : runs) {
      peak = std::max(peak, r.peak_kib);
      disorder += r.out_of_order;
      deleted += r.to_deleted_s >= 0 ? 1 : 0;
      cpu.push_back(r.cpu_s);
      written.push_back(static_cast<double>(r.written) / static_cast<double>(q->bytes));
    }
    report.Add(who + ": results received in queue order in every pass; file deleted",
               std::to_string(disorder) + " out of order; " + std::to_string(deleted) + " of " + n,
               "0; all",
               disorder == 0 && deleted == static_cast<int>(runs.size()) ? "met" : "missed");
    report.Add(who + ": satellite CPU time from its start to the end; bytes written to storage",
               Fixed(Median(cpu), 1) + " s; " + Fixed(Median(written), 2) + " x the queue");
    if (checked) {
      report.AddChecked(who + ": peak resident memory (VmHWM since start, the most of the passes)",
                        static_cast<double>(peak) / 1024, "MiB", 32);
    } else {
      report.Add(who + ": peak resident memory (VmHWM since start, the most of the passes)",
                 MiB(peak));
    }
  };
  add_binary("flush with acknowledgements", now_runs, true);
  if (before_runs.empty()) return Status::Ok();
  add_binary("earlier binary (--before; written + TCP-acknowledged + 1 s hold)", before_runs,
             false);
  auto fastest = [](const std::vector<FlushRun>& runs, double FlushRun::*field) {
    double best = runs.front().*field;
    for (const FlushRun& r : runs) best = std::min(best, r.*field);
    return best;
  };
  for (auto [what, field] :
       {std::pair{"connection to the last result received", &FlushRun::to_last_s},
        std::pair{"connection to the cache file deleted", &FlushRun::to_deleted_s}}) {
    report.AddChecked(std::string("flush, acknowledgements / earlier write rule: ") + what +
                          " (medians; the fastest passes: " +
                          Fixed(fastest(now_runs, field) / fastest(before_runs, field), 2) + " x)",
                      MedianOf(now_runs, field) / MedianOf(before_runs, field), "x", 1.25);
  }
  report.Add(
      "flush, acknowledgements / earlier write rule: satellite CPU time (medians)",
      Fixed(MedianOf(now_runs, &FlushRun::cpu_s) / MedianOf(before_runs, &FlushRun::cpu_s), 2) +
          " x");
  return Status::Ok();
}

// The same pass over a link with 50 ms of delay each way (a relay of the driver between the
// satellite and the bundled hub): 200,000 results, and the earlier binary's pass for reference.
Status RunFlushDelay(const Options& opts, Report& report) {
  constexpr int kEntries = 200000;
  constexpr auto kDelay = 50ms;
  Expected<std::string> store = FreshDir(opts, "flush-delay-queue");
  if (!store.ok()) return store.error();
  const std::string queue = *store + "/queue.json";
  Expected<QueueFile> q = WriteQueue(queue, kEntries);
  if (!q.ok()) return q.error();
  std::vector<bool> order = {false};
  if (!opts.before.empty()) order.push_back(true);
  for (bool before : order) {
    Expected<std::string> dir =
        DirWithQueue(opts, before ? "flush-delay-before" : "flush-delay", queue);
    if (!dir.ok()) return dir.error();
    Expected<FlushRun> run =
        MeasureFlush(before ? BeforeOptions(opts) : opts, *dir, kEntries, kDelay);
    if (!run.ok()) return run.error().Wrap(before ? "earlier binary" : "satellite");
    const std::string who = before ? "earlier binary (--before), 50 ms each way"
                                   : "flush of 200,000 results, 50 ms each way";
    if (before) {
      report.Add(who + ": results/s first to last received; connection to the file deleted",
                 Fixed(run->rate, 0) + "/s; " + Fixed(run->to_deleted_s, 1) + " s");
    } else {
      report.AddChecked(who + ": results per second, first to last received by the hub", run->rate,
                        "/s", 2000, true, 0);
      report.Add(who + ": connection to the last received; to the cache file deleted",
                 Fixed(run->to_last_s, 1) + " s; " +
                     (run->to_deleted_s < 0 ? std::string("not deleted")
                                            : Fixed(run->to_deleted_s, 1) + " s"));
      report.Add(who + ": results in queue order; peak resident memory",
                 std::to_string(run->received - run->out_of_order) + " of " +
                     std::to_string(run->received) + "; " + MiB(run->peak_kib));
    }
    (void)RemoveAll(*dir);
  }
  (void)RemoveAll(*store);
  return Status::Ok();
}

// Twenty schedules at one second (ping 127.0.0.1, one echo) for ten minutes with no hub, with
// cache_max_bytes 16 MiB and a queue that starts one result short of the cap: the bytes written
// to storage per byte queued while the cap drops results.
Status RunOutageCap(const Options& opts, Report& report) {
  constexpr int kSchedules = 20;
  constexpr int64_t kCap = int64_t{16} << 20;
  constexpr auto kOutage = 600s;
  static const std::string kPrefill = "prefill-";
  Expected<std::string> dir = FreshDir(opts, "outage-cap");
  if (!dir.ok()) return dir.error();
  const std::string cache_path = *dir + "/" + kCacheFile;
  Expected<QueueFile> q = WriteQueue(cache_path, 1 << 30, kCap, kPrefill);
  if (!q.ok()) return q.error();
  if (Status st = WritePingSchedules(*dir, kSchedules); !st.ok()) return st;
  const std::string url = "ws://127.0.0.1:" + std::to_string(FreePort()) + "/ws";
  auto sat = StartSatellite(opts, *dir, url, {}, {"-cache-max-bytes", std::to_string(kCap)});
  if (!sat.ok()) return sat.error();
  const pid_t pid = (*sat)->pid();
  const std::string log_path = *dir + "/satellite.log";
  // The satellite's log goes to a file it writes itself: its bytes are taken out of write_bytes.
  const Clock::time_point start = (*sat)->started();
  std::this_thread::sleep_until(start + 1s);
  const long long w0 = WriteBytes(pid);
  const int64_t log0 = FileSize(log_path);
  // What the cache writes, from the file's size every 20 ms: growth is appended, and a file that
  // shrank was rewritten whole (a drop writes the new file, then the next entry goes on it).
  int64_t appended = 0, rewritten = 0;
  for (int64_t last = FileSize(cache_path); Clock::now() < start + kOutage;) {
    std::this_thread::sleep_for(20ms);
    const int64_t size = FileSize(cache_path);
    if (size >= last) {
      appended += size - last;
    } else {
      rewritten += size;
    }
    last = size;
  }
  const long long w1 = WriteBytes(pid);
  const int64_t log1 = FileSize(log_path);
  if (!(*sat)->Running()) return Failed("the satellite ended during the outage", *dir);
  (void)(*sat)->Stop(10s);
  const EntryCount left = CountEntries(cache_path, kPrefill);
  Expected<std::string> log = ReadFile(log_path);
  long drops = 0, dropped = 0;
  if (log.ok()) {
    static constexpr std::string_view kDropped = " oldest results (";
    for (size_t at = 0;
         (at = log->find("(cache_max_bytes): dropped the ", at)) != std::string::npos; at++) {
      drops++;
    }
    // The last drop line says how many were dropped since start.
    size_t at = log->rfind(kDropped);
    if (at != std::string::npos) dropped = atol(log->c_str() + at + kDropped.size());
  }
  // Results the satellite queued: those still in the file that it wrote, and those it wrote that
  // a later drop took (every drop takes the prefilled ones first).
  const long prefill_dropped = std::min<long>(dropped, static_cast<long>(q->entries));
  const long own_left = left.all - left.with_prefix;
  const long own_dropped = dropped - prefill_dropped;
  const int64_t own_left_bytes =
      FileSize(cache_path) - 2 - left.prefix_bytes - std::max<long>(left.all - 1, 0);
  const double own_mean = own_left > 0 ? static_cast<double>(own_left_bytes) / own_left : 0;
  const double queued_bytes = static_cast<double>(own_left + own_dropped) * (own_mean + 1);
  const double written = static_cast<double>(w1 - w0);
  const double log_bytes = static_cast<double>(log1 - log0);

  report.Add("outage at the cap: queue at the start (cap 16 MiB)",
             std::to_string(q->entries) + " results, " +
                 Fixed(static_cast<double>(q->bytes) / (1 << 20), 2) + " MiB");
  report.Add("outage at the cap: results queued in 10 min; drops by the cap; results dropped",
             std::to_string(own_left + own_dropped) + " (" + Fixed(queued_bytes / (1 << 20), 2) +
                 " MiB, " + Fixed(own_mean, 0) + " B each); " + std::to_string(drops) + "; " +
                 std::to_string(dropped));
  const double cache_ratio =
      appended > 0 ? static_cast<double>(appended + rewritten) / static_cast<double>(appended) : 0;
  report.AddChecked(
      "outage at the cap: bytes the cache wrote per byte queued (the file's size every "
      "20 ms: " +
          Fixed(static_cast<double>(appended) / (1 << 20), 2) + " MiB appended, " +
          Fixed(static_cast<double>(rewritten) / (1 << 20), 2) + " MiB rewritten by the drops)",
      cache_ratio, "x", 2);
  report.Add(
      "outage at the cap: bytes written to storage (write_bytes of /proc/PID/io), of "
      "which the satellite's log",
      Fixed(written / (1 << 20), 2) + " MiB, " + Fixed(log_bytes / (1 << 20), 2) + " MiB");
  report.Add(
      "outage at the cap: write_bytes less the log, per byte queued (counted in 4 KiB "
      "pages: each durable append of a result writes at least one)",
      queued_bytes > 0 ? Fixed((written - log_bytes) / queued_bytes, 2) + " x" : "-");
  return Status::Ok();
}

}  // namespace kestrovan::bench
