// Scenarios of the result queue against the real satellite: a pass whose hub drops the connection
// half-way, and a ten-minute outage replay.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/driver.h"
#include "bench/queue_files.h"
#include "common/metrics/schedule.h"
#include "common/platform/files.h"
#include "tools/hub/hub.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

// A pass of 100,000 results whose hub drops the connection without a close frame once half of
// them have reached it. The bundled hub answers what it reads at once: what it had read more than
// a second before the drop had been answered, and must have left the queue.
Status RunFlushDrop(const Options& opts, Report& report) {
  constexpr int kEntries = 100000;
  Expected<std::string> dir = FreshDir(opts, "flush-drop");
  if (!dir.ok()) return dir.error();
  const std::string cache_path = *dir + "/" + kCacheFile;
  if (auto size = WriteQueue(cache_path, kEntries); !size.ok()) return size.error();

  std::mutex mu;
  std::condition_variable cv;
  // A slot that keeps max() was never read on the first connection. The counting after the drop
  // relies on that mark.
  std::vector<Clock::time_point> read_at(kEntries, Clock::time_point::max());  // guarded by mu
  int received = 0;                                                            // guarded by mu
  HubOptions hub_opts;
  hub_opts.record_messages = false;
  hub_opts.on_event = [&](const std::string& line) {
    uint64_t conn = 0;
    int64_t ts = SubmissionStamp(line, &conn);
    // The range check makes ts - kFirstTimestamp a valid index into read_at, from 0 to 99,999.
    // Anything from a connection other than the first is ignored, so later arrivals can't
    // overwrite the times measured here.
    if (ts < kFirstTimestamp || ts >= kFirstTimestamp + kEntries || conn != 1) return;
    std::lock_guard<std::mutex> lock(mu);
    read_at[ts - kFirstTimestamp] = Clock::now();
    // Equality makes this notify once, at the 50,000th result. The waiter tests with >= because
    // more results can be counted before it gets the lock.
    if (++received == kEntries / 2) cv.notify_all();
  };
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st;
  auto sat = StartSatellite(opts, *dir, hub.URL());
  if (!sat.ok()) return sat.error();
  Clock::time_point dropped_at;
  {
    // The lock stays held through the drop, so on_event can't record a time between the wait's end
    // and dropped_at. A result the hub handles meanwhile blocks on mu and gets a later time, which
    // keeps it out of the "before the drop" counts.
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, 120s, [&] { return received >= kEntries / 2; })) {
      return Failed("half of the queue did not arrive within 120 s", *dir);
    }
    // No next connection: what is left in the file is what the satellite kept after the drop.
    hub.SetRefuseStatus(503);
    dropped_at = Clock::now();
    (void)hub.DropLatest();
  }
  // The file is read while the satellite still runs, so the figure shows what it left on disk by
  // itself and not what a shutdown may do to the queue.
  std::this_thread::sleep_for(5s);
  Expected<std::string> text = ReadFile(cache_path);
  (void)(*sat)->Stop(10s);
  hub.Stop();
  std::vector<MetricSubmission> left;
  // A cache file that doesn't exist counts as an empty queue, so left stays empty. Any other read
  // error ends the scenario.
  if (text.ok()) {
    if (Status st = DecodeSubmissions(*text, &left); !st.ok()) return st.error().Wrap("cache file");
  } else if (text.error().kind() != ErrorKind::kNotFound) {
    return text.error();
  }

  std::lock_guard<std::mutex> lock(mu);
  size_t read_before_drop = 0, read_early = 0, still_queued_early = 0;
  for (const auto& t : read_at) {
    if (t == Clock::time_point::max()) continue;
    if (t <= dropped_at) read_before_drop++;
    // These are a subset of the results counted above: one read 0.4 s before the drop counts there
    // only, one read 1.5 s before counts in both.
    if (t <= dropped_at - 1s) read_early++;
  }
  for (const auto& m : left) {
    // The timestamp leads back to the slot that on_event filled. A result never read holds max(),
    // which fails the comparison below, so it needs no test of its own.
    int64_t i = m.Timestamp - kFirstTimestamp;
    if (i >= 0 && i < kEntries && read_at[i] <= dropped_at - 1s) still_queued_early++;
  }
  report.Add("flush drop: results the hub read before it dropped the connection",
             std::to_string(read_before_drop) + " of " + std::to_string(kEntries));
  report.Add("flush drop: results left the queue after the drop",
             std::to_string(kEntries - static_cast<long>(left.size())) + " (" +
                 std::to_string(left.size()) + " still queued)");
  report.AddChecked("flush drop: of the " + std::to_string(read_early) +
                        " results read more than 1 s before the drop, still queued",
                    static_cast<double>(still_queued_early), "", 5000, false, 0);
  return Status::Ok();
}

// Builds the JSON array by hand: n = 2 gives ids s0 and s1, n = 0 gives "[]". RunOutage writes it
// before it starts the satellite.
Status WritePingSchedules(const std::string& dir, int n) {
  std::string schedules = "[";
  for (int i = 0; i < n; i++) {
    if (i > 0) schedules += ",";
    schedules +=
        R"({"id":"s)" + std::to_string(i) +
        R"(","interval_seconds":1,"method":"ping","params":{"host":"127.0.0.1","count":1}})";
  }
  schedules += "]";
  return WriteFileTruncate(dir + "/kestrovan-satellite-schedules.json", schedules, 0600);
}

// Twenty schedules at one second for ten minutes with no hub, then the hub comes back.
Status RunOutage(const Options& opts, Report& report) {
  constexpr int kSchedules = 20;
  constexpr auto kOutage = 600s;
  Expected<std::string> dir = FreshDir(opts, "outage");
  if (!dir.ok()) return dir.error();
  if (Status st = WritePingSchedules(*dir, kSchedules); !st.ok()) return st;
  // Nothing listens on this port during the outage. The hub started later takes the same one, so
  // the satellite reaches it at the URL it was configured with from the start.
  const uint16_t port = FreePort();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  auto sat = StartSatellite(opts, *dir, url);
  if (!sat.ok()) return sat.error();
  const pid_t pid = (*sat)->pid();
  const std::string cache_path = *dir + "/" + kCacheFile;

  // Samples at the start and at the end of the first and the last minute.
  struct Sample {
    Clock::time_point at;
    long long written;
    long entries;
    int64_t bytes;
    double cpu;
  };
  // A cache file that can't be examined counts as 0 bytes, and a failed CPU reading as 0 s.
  auto sample = [&] {
    Expected<double> cpu = (*sat)->CpuSeconds();
    Expected<FileInfo> info = Stat(cache_path);
    return Sample{Clock::now(), WriteBytes(pid), CountEntries(cache_path).all,
                  info.ok() ? info->size : 0, cpu.ok() ? *cpu : 0};
  };
  // The outage is timed from the satellite's own start. The samples fall at about 2, 62, 540 and
  // 600 s, which gives two windows of a minute each, s0 to s1 and s2 to s3.
  const Clock::time_point start = (*sat)->started();
  std::this_thread::sleep_until(start + 2s);
  Sample s0 = sample();
  std::this_thread::sleep_until(s0.at + 60s);
  Sample s1 = sample();
  std::this_thread::sleep_until(start + kOutage - 60s);
  Sample s2 = sample();
  std::this_thread::sleep_until(start + kOutage);
  Sample s3 = sample();
  if (!(*sat)->Running()) return Failed("the satellite ended during the outage", *dir);

  std::mutex mu;
  long received = 0;  // guarded by mu
  HubOptions hub_opts;
  hub_opts.port = port;
  hub_opts.record_messages = false;
  hub_opts.on_event = [&](const std::string& line) {
    if (SubmissionStamp(line, nullptr) < 0) return;
    std::lock_guard<std::mutex> lock(mu);
    received++;
  };
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st;
  const Clock::time_point back = Clock::now();
  // The mark is fixed at the last sample, so runs that fall due once the hub is back don't move
  // it.
  const long queued = s3.entries;
  bool drained = hub.WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return received >= queued;
      },
      300s);
  // Taken before Stop, so that the satellite's shutdown doesn't count as draining time.
  const Clock::time_point drained_at = Clock::now();
  (void)(*sat)->Stop(10s);
  hub.Stop();

  // Runs fall due one second after the runners start and every second after.
  const double outage_s = Seconds(s3.at - start);
  // The cast drops the fraction: 600.2 s gives 599 runs for each schedule, 11,980 for the twenty.
  const long due = kSchedules * static_cast<long>(outage_s - 1);
  // Growth of the bytes written divided by growth of the queue: 600,000 bytes over 1,200 new
  // results is 500 B each. Without new results it returns 0 and avoids the division.
  auto per_result = [](const Sample& a, const Sample& b) {
    long n = b.entries - a.entries;
    return n > 0 ? static_cast<double>(b.written - a.written) / static_cast<double>(n) : 0.0;
  };
  const double first = per_result(s0, s1), last = per_result(s2, s3);
  report.AddChecked("outage: runs queued of those that fell due in " + Fixed(outage_s, 0) + " s (" +
                        std::to_string(queued) + " of about " + std::to_string(due) + ")",
                    100.0 * static_cast<double>(queued) / static_cast<double>(due), "%", 99, true,
                    1);
  // Measured from s0, so the first two seconds of startup are left out.
  report.AddChecked("outage: satellite CPU (its own threads, not the ping processes)",
                    100.0 * (s3.cpu - s0.cpu) / Seconds(s3.at - s0.at), "% of a core", 2);
  report.Add("outage: bytes written to storage per queued result, first minute",
             Fixed(first, 0) + " B (" + std::to_string(s1.entries - s0.entries) + " results)");
  // Compares an almost empty queue with a long one. If adding a result meant rewriting the whole
  // file, the ratio would climb with the queue's length.
  report.AddChecked("outage: bytes written per queued result, last minute / first minute",
                    first > 0 ? last / first : 0, "x", 1.5);
  report.Add("outage: cache file at the end of the outage",
             std::to_string(queued) + " results, " +
                 Fixed(static_cast<double>(s3.bytes) / (1 << 20), 1) + " MiB");
  // There is no target time here: the verdict stays empty after a full drain and reads "missed"
  // only when the 300 s run out.
  report.Add("outage: hub back to every queued result received",
             drained ? Fixed(Seconds(drained_at - back), 1) + " s" : "not within 300 s", "",
             drained ? "" : "missed");
  return Status::Ok();
}

}  // namespace kestrovan::bench
