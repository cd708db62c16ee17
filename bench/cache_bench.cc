// Cost of the result cache's operations against the length of the queue: the latency of one
// durable Add (p50 and p99 over a few hundred) and the bytes it writes to storage (write_bytes
// of /proc/self/io), at 10, 1,000, 100,000 and 1,000,000 queued entries; the first operation
// on a file (it reads the whole file once), the streaming read of the queue, and one round of
// removal from the front. Entries are scheduled ping results (sample_result.h).
//
//   cache_bench [--dir DIR] [--table PATH] [--adds N] [--sizes 10,1000,...]
//
// The queue files go to DIR (default build/bench/work/cache, on the disk the satellite would
// use; a memory file system would report no writes at all).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/cache/disk_cache.h"
#include "bench/sample_result.h"
#include "common/base/context.h"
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
  void Add(const std::string& figure, const std::string& measured, const std::string& target = "",
           const std::string& verdict = "") {
    printf("  %-72s %s%s%s\n", figure.c_str(), measured.c_str(),
           target.empty() ? "" : ("  (target " + target + ": " + verdict + ")").c_str(), "");
    fflush(stdout);
    rows_ +=
        "cache\t" + figure + "\t" + measured + "\t" + target + "\t" + verdict + "\tcache_bench\n";
  }
  const std::string& rows() const { return rows_; }

 private:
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

}  // namespace
}  // namespace kestrovan::bench

int main(int argc, char** argv) {
  using namespace kestrovan;
  std::string dir = "build/bench/work/cache", table_path;
  int adds = 1000;
  std::vector<int64_t> sizes = {10, 1000, 100000, 1000000};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--dir") {
      dir = v;
    } else if (a == "--table") {
      table_path = v;
    } else if (a == "--adds") {
      adds = atoi(v.c_str());
    } else if (a == "--sizes") {
      sizes.clear();
      for (size_t p = 0; p < v.size();) {
        size_t comma = v.find(',', p);
        sizes.push_back(atoll(v.substr(p, comma - p).c_str()));
        p = comma == std::string::npos ? v.size() : comma + 1;
      }
    } else {
      fprintf(stderr, "usage: cache_bench [--dir DIR] [--table PATH] [--adds N] [--sizes A,B]\n");
      return 2;
    }
  }
  if (adds < 1 || sizes.empty()) return 2;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    fprintf(stderr, "cache_bench: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  printf("== cache\n");
  bench::Table table;
  Status st = bench::Run(dir, sizes, adds, table);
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
