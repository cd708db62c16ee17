// Cost of the result cache's operations against the length of the queue: the latency of one
// durable Add (p50 and p99 over a few hundred) and the bytes it writes to storage (write_bytes
// of /proc/self/io), at 10, 1,000, 100,000 and 1,000,000 queued entries; the first operation
// on a file (it reads the whole file once), the streaming read of the queue, and one round of
// removal from the front. Entries are scheduled ping results (sample_result.h).
//
//   cache_bench [--dir DIR] [--table PATH] [--adds N] [--sizes 10,1000,...]
//
// At the cap (--cap BYTES): a queue one result short of the cap, then --cap-adds Adds (12,000:
// ten minutes at 20 a second), from --threads threads back to back, or, with --pace R, R Adds at
// the start of every second. Figures: the bytes written per byte queued, counted by the cache
// itself (DiskCache::BytesWritten) and by the kernel (write_bytes), after --checkpoint Adds and
// at the end, and the longest Adds.
//
//   cache_bench --cap 16777216 [--cap-adds 27000] [--checkpoint 12000] [--threads 4] [--pace 20]
//
// The queue files go to DIR (default build/bench/work/cache, on the disk the satellite would
// use; a memory file system would report no writes at all).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/disk_cache.h"
#include "bench/sample_result.h"
#include "common/base/context.h"
#include "common/base/log.h"
#include "common/platform/files.h"

namespace kestrovan::bench {
namespace {

MetricSubmission Entry(int64_t i) {
  static const std::string result = SamplePingResultJSON();
  MetricSubmission m;
  m.TaskID = "sched-ping-" + std::to_string(i % 10);
  m.AgentID = "bench-satellite";
  m.Method = "ping";
  m.Timestamp = 1700000000 + i;
  m.Result = result;
  return m;
}

Status WriteQueue(const std::string& path, int64_t n) {
  AtomicFileWriter out;
  if (Status st = out.Open(path); !st.ok()) return st;
  std::string piece = "[";
  for (int64_t i = 0; i < n; i++) {
    if (i > 0) piece += ',';
    piece += EncodeSubmission(Entry(i));
    if (piece.size() > (4 << 20)) {
      if (Status st = out.Write(piece); !st.ok()) return st;
      piece.clear();
    }
  }
  piece += ']';
  if (Status st = out.Write(piece); !st.ok()) return st;
  return out.Commit();
}

long long WriteBytes() {
  auto io = ReadFile("/proc/self/io");
  if (!io.ok()) return -1;
  size_t at = io->find("\nwrite_bytes:");
  return at == std::string::npos ? -1 : atoll(io->c_str() + at + 13);
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p / 100 * static_cast<double>(v.size()) + 0.999999);
  return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

class Table {
 public:
  explicit Table(std::string name) : name_(std::move(name)) {}
  void Add(const std::string& figure, const std::string& measured, const std::string& target = "",
           const std::string& verdict = "") {
    printf("  %-72s %s%s%s\n", figure.c_str(), measured.c_str(),
           target.empty() ? "" : ("  (target " + target + ": " + verdict + ")").c_str(), "");
    fflush(stdout);
    rows_ += name_ + "\t" + figure + "\t" + measured + "\t" + target + "\t" + verdict +
             "\tcache_bench" + (name_ == "cache" ? "" : " --" + name_.substr(6)) + "\n";
  }
  const std::string& rows() const { return rows_; }

 private:
  std::string name_;
  std::string rows_;
};

// The Adds of the different lengths are interleaved, one of each in turn, so that the disk's
// own ups and downs fall on all of them alike.
Status Run(const std::string& dir, const std::vector<int64_t>& sizes, int adds, Table& table) {
  struct Queue {
    int64_t n;
    std::string path, label;
    std::unique_ptr<DiskCache> cache;
    DiskCache::Stats stats;
    std::vector<double> ms;
    long long written = 0;
  };
  std::vector<Queue> queues;
  for (int64_t n : sizes) {
    Queue q;
    q.n = n;
    q.path = dir + "/queue-" + std::to_string(n) + ".json";
    if (Status st = WriteQueue(q.path, n); !st.ok()) return st;
    auto size = Stat(q.path);
    q.label = std::to_string(n) + " entries (" +
              Fixed(static_cast<double>(size.ok() ? size->size : 0) / (1 << 20), 1) + " MiB)";
    q.cache = std::make_unique<DiskCache>(q.path, 0);
    auto t0 = Clock::now();
    auto stats = q.cache->GetStats();
    if (!stats.ok()) return stats.error();
    q.stats = *stats;
    table.Add("first operation on a file of " + q.label + " (reads it whole once)",
              Fixed(Millis(Clock::now() - t0), 1) + " ms");
    queues.push_back(std::move(q));
  }
  for (int i = 0; i < adds; i++) {
    for (Queue& q : queues) {
      MetricSubmission m = Entry(q.n + i);
      long long w0 = WriteBytes();
      auto a = Clock::now();
      if (Status st = q.cache->Add(m); !st.ok()) return st;
      q.ms.push_back(Millis(Clock::now() - a));
      q.written += WriteBytes() - w0;
    }
  }
  for (Queue& q : queues) {
    table.Add("Add at " + q.label + ": p50 / p99 of " + std::to_string(adds),
              Fixed(Percentile(q.ms, 50), 3) + " / " + Fixed(Percentile(q.ms, 99), 3) + " ms");
    table.Add("Add at " + q.label + ": bytes written to storage per Add",
              Fixed(static_cast<double>(q.written) / adds, 0) + " B (element " +
                  std::to_string(EncodeSubmission(Entry(q.n)).size()) + " B)");
  }
  if (queues.size() >= 2) {
    const Queue& small = queues.front();
    const Queue& large = queues.back();
    std::string at = std::to_string(large.n) + " vs " + std::to_string(small.n);
    double p99 = Percentile(large.ms, 99) / Percentile(small.ms, 99);
    table.Add("Add p99 at " + at + " entries", Fixed(p99, 2) + " x", "at most 2 x",
              p99 <= 2 ? "met" : "missed");
    double bytes = small.written > 0
                       ? static_cast<double>(large.written) / static_cast<double>(small.written)
                       : 0;
    table.Add("Add bytes written at " + at + " entries", Fixed(bytes, 2) + " x", "at most 1.5 x",
              bytes <= 1.5 ? "met" : "missed");
  }

  for (Queue& q : queues) {
    if (q.n >= 1000) {
      // The streaming read of a flush pass.
      auto r0 = Clock::now();
      int64_t seq = q.stats.front_seq, read = 0, bytes = 0;
      for (;;) {
        auto piece = q.cache->ReadFrom(seq, 256 * 1024);
        if (!piece.ok()) return piece.error();
        if (piece->empty()) break;
        for (const auto& e : *piece) bytes += e.bytes;
        read += static_cast<int64_t>(piece->size());
        seq = piece->back().seq + 1;
      }
      double s = std::chrono::duration<double>(Clock::now() - r0).count();
      table.Add("ReadFrom over the whole queue of " + q.label + ", in 256 KiB pieces",
                Fixed(static_cast<double>(read) / s, 0) + " entries/s = " +
                    Fixed(static_cast<double>(bytes) / s / (1 << 20), 0) + " MiB/s");
      // One round of removal: half the queue leaves the front, the rest is rewritten.
      long long rw0 = WriteBytes();
      auto d0 = Clock::now();
      if (Status st = q.cache->RemoveBefore(q.stats.front_seq + q.n / 2); !st.ok()) return st;
      table.Add("RemoveBefore of the first half of " + q.label,
                Fixed(Millis(Clock::now() - d0), 1) + " ms, " +
                    Fixed(static_cast<double>(WriteBytes() - rw0) / (1 << 20), 1) + " MiB written");
    }
    q.cache.reset();
    (void)RemoveFile(q.path);
  }
  return Status::Ok();
}

struct CapRun {
  int64_t cap = int64_t{16} << 20;
  int adds = 27000;
  int checkpoint = 12000;
  int threads = 4;
  int pace = 0;  // Adds at the start of every second; 0: back to back
};

// What the cap has cost after a number of Adds.
struct CapFigures {
  int adds = 0;
  int64_t queued = 0;       // bytes the Adds put in the queue (element and comma)
  int64_t cache_bytes = 0;  // BytesWritten
  long long io_bytes = 0;   // write_bytes
  int drops = 0;
};

Status RunCap(const std::string& dir, const CapRun& run, Table& table) {
  const std::string path = dir + "/cap-queue.json";
  const int64_t element = static_cast<int64_t>(EncodeSubmission(Entry(0)).size());
  const int64_t prefill = (run.cap - 1) / (element + 1);  // the next Add passes the cap
  if (Status st = WriteQueue(path, prefill); !st.ok()) return st;
  DiskCache cache(path, run.cap);
  auto stats = cache.GetStats();  // reads the file once
  if (!stats.ok()) return stats.error();
  const long long w0 = WriteBytes();
  const int64_t b0 = cache.BytesWritten();

  std::atomic<int> next{0}, done{0};
  std::atomic<int> drops{0};
  std::atomic<int64_t> queued{0};
  std::mutex mu;
  CapFigures mid;                    // guarded by mu
  std::vector<CapFigures> at_drops;  // guarded by mu; taken as each drop is logged
  std::optional<Error> failure;      // guarded by mu
  std::vector<std::vector<double>> ms(static_cast<size_t>(run.threads));
  // The Adds that did not drop themselves: what other threads wait while one rewrites the file.
  std::vector<std::vector<double>> others_ms(static_cast<size_t>(run.threads));
  static thread_local bool dropped_here = false;
  const Clock::time_point start = Clock::now();
  auto snapshot = [&](int n) {
    return CapFigures{n, queued.load(), cache.BytesWritten() - b0, WriteBytes() - w0, drops.load()};
  };
  // The cache logs each drop once its rewrite is done, before the Add that caused it appends.
  SetLogSinkForTest([&](std::string_view line) {
    if (line.find("(cache_max_bytes): dropped") != std::string_view::npos) {
      dropped_here = true;  // the log line comes from the thread that dropped
      drops++;
      CapFigures f = snapshot(done.load());
      std::lock_guard<std::mutex> lock(mu);
      at_drops.push_back(f);
    }
    fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  struct RestoreLog {
    ~RestoreLog() { SetLogSinkForTest(nullptr); }
  } restore;
  std::vector<std::thread> threads;
  for (int t = 0; t < run.threads; t++) {
    threads.emplace_back([&, t] {
      for (;;) {
        const int i = next++;
        if (i >= run.adds) return;
        if (run.pace > 0) std::this_thread::sleep_until(start + std::chrono::seconds(i / run.pace));
        const auto a = Clock::now();
        dropped_here = false;
        Status st = cache.Add(Entry(prefill + i));
        const double took = Millis(Clock::now() - a);
        ms[static_cast<size_t>(t)].push_back(took);
        if (!dropped_here) others_ms[static_cast<size_t>(t)].push_back(took);
        std::lock_guard<std::mutex> lock(mu);
        if (!st.ok()) {
          if (!failure) failure = st.error();
          return;
        }
        queued += element + 1;
        if (++done == run.checkpoint) mid = snapshot(run.checkpoint);
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failure) return *failure;
  const CapFigures end = snapshot(run.adds);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all, others;
  for (const auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  for (const auto& v : others_ms) others.insert(others.end(), v.begin(), v.end());
  std::sort(all.rbegin(), all.rend());
  std::sort(others.rbegin(), others.rend());

  const std::string how = run.pace > 0
                              ? std::to_string(run.pace) + " at the start of every second"
                              : "back to back from " + std::to_string(run.threads) + " threads";
  table.Add("queue at the start: one result short of the cap of " +
                Fixed(static_cast<double>(run.cap) / (1 << 20), 0) + " MiB",
            std::to_string(prefill) + " results of " + std::to_string(element) + " B");
  for (const CapFigures& f : {mid, end}) {
    if (f.adds == 0) continue;
    const std::string at = std::to_string(f.adds) + " Adds (" + how + ")";
    const double q = static_cast<double>(f.queued);
    table.Add(at + ": drops by the cap; bytes queued",
              std::to_string(f.drops) + "; " + Fixed(q / (1 << 20), 2) + " MiB");
    const double ratio = static_cast<double>(f.cache_bytes) / q;
    if (f.adds == run.checkpoint) {
      table.Add(at + ": bytes written per byte queued, as the cache counts them (BytesWritten)",
                Fixed(ratio, 2) + " x", "at most 2 x", ratio <= 2 ? "met" : "missed");
    } else {
      // The window begins with a drop, whose rewrite is of results queued before it: over a
      // window that ends just after a later drop, that one rewrite more than the cycles of
      // appends can pay for shows. The ratio over whole cycles is the one below.
      table.Add(at + ": bytes written per byte queued, as the cache counts them (BytesWritten; "
                     "from the start at the cap, a drop first)",
                Fixed(ratio, 2) + " x");
    }
    table.Add(at + ": bytes written per byte queued, write_bytes of /proc/self/io (whole 4 KiB "
                   "pages: every durable append writes at least one)",
              Fixed(static_cast<double>(f.io_bytes) / q, 2) + " x");
  }
  if (at_drops.size() >= 2) {
    // From one drop to the last: whole cycles of appends and the rewrite that ends each, without
    // the first drop, which rewrote what was queued before the Adds began.
    const CapFigures& a = at_drops.front();
    const CapFigures& b = at_drops.back();
    const double q = static_cast<double>(b.queued - a.queued);
    const double ratio = static_cast<double>(b.cache_bytes - a.cache_bytes) / q;
    table.Add("from the first drop to the last (" + std::to_string(at_drops.size() - 1) +
                  " whole cycles of appends and a drop): bytes written per byte queued "
                  "(BytesWritten; write_bytes)",
              Fixed(ratio, 2) + " x; " +
                  Fixed(static_cast<double>(b.io_bytes - a.io_bytes) / q, 2) + " x",
              "at most 2 x", ratio <= 2 ? "met" : "missed");
  }
  std::string longest;
  for (size_t i = 0; i < all.size() && i < 5; i++) {
    longest += (longest.empty() ? "" : ", ") + Fixed(all[i], 1);
  }
  table.Add(std::to_string(run.adds) +
                " Adds: the longest (every thread, the one that rewrites "
                "the file included)",
            Fixed(all.empty() ? 0 : all.front(), 1) + " ms", "at most 1000 ms",
            !all.empty() && all.front() <= 1000 ? "met" : "missed");
  table.Add(std::to_string(run.adds) +
                " Adds: the longest of those that did not drop themselves (another thread's "
                "Add while one rewrites the file)",
            Fixed(others.empty() ? 0 : others.front(), 1) + " ms", "under 100 ms",
            !others.empty() && others.front() < 100 ? "met" : "missed");
  table.Add(std::to_string(run.adds) + " Adds: the five longest; p99; p50",
            longest + " ms; " + Fixed(Percentile(all, 99), 2) + " ms; " +
                Fixed(Percentile(all, 50), 2) + " ms");
  table.Add(std::to_string(run.adds) + " Adds: wall time", Fixed(seconds, 1) + " s");
  (void)RemoveFile(path);
  return Status::Ok();
}

}  // namespace
}  // namespace kestrovan::bench

int main(int argc, char** argv) {
  using namespace kestrovan;
  std::string dir = "build/bench/work/cache", table_path;
  int adds = 1000;
  std::vector<int64_t> sizes = {10, 1000, 100000, 1000000};
  bench::CapRun cap;
  bool at_cap = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--dir") {
      dir = v;
    } else if (a == "--table") {
      table_path = v;
    } else if (a == "--adds") {
      adds = atoi(v.c_str());
    } else if (a == "--cap") {
      at_cap = true;
      cap.cap = atoll(v.c_str());
    } else if (a == "--cap-adds") {
      cap.adds = atoi(v.c_str());
    } else if (a == "--checkpoint") {
      cap.checkpoint = atoi(v.c_str());
    } else if (a == "--threads") {
      cap.threads = atoi(v.c_str());
    } else if (a == "--pace") {
      cap.pace = atoi(v.c_str());
    } else if (a == "--sizes") {
      sizes.clear();
      for (size_t p = 0; p < v.size();) {
        size_t comma = v.find(',', p);
        sizes.push_back(atoll(v.substr(p, comma - p).c_str()));
        p = comma == std::string::npos ? v.size() : comma + 1;
      }
    } else {
      fprintf(stderr,
              "usage: cache_bench [--dir DIR] [--table PATH] [--adds N] [--sizes A,B]\n"
              "       cache_bench --cap BYTES [--cap-adds N] [--checkpoint N] [--threads N]\n"
              "                   [--pace N] [--dir DIR] [--table PATH]\n");
      return 2;
    }
  }
  if (adds < 1 || sizes.empty() || cap.cap < 1 || cap.adds < 1 || cap.threads < 1) return 2;
  if (cap.pace > 0) cap.threads = std::max(cap.threads, cap.pace);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    fprintf(stderr, "cache_bench: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  printf(at_cap ? "== cache-cap\n" : "== cache\n");
  bench::Table table(at_cap ? "cache-cap" : "cache");
  Status st = at_cap ? bench::RunCap(dir, cap, table) : bench::Run(dir, sizes, adds, table);
  if (!st.ok()) {
    fprintf(stderr, "cache_bench: %s\n", st.error().message().c_str());
    table.Add("scenario failed", st.error().message(), "", "failed");
  }
  if (!table_path.empty()) {
    if (Status w = WriteFileTruncate(table_path, table.rows(), 0644); !w.ok()) {
      fprintf(stderr, "cache_bench: %s\n", w.error().message().c_str());
      return 1;
    }
  }
  return st.ok() ? 0 : 1;
}
