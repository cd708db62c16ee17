// Cost of the result cache's operations against the length of the queue. Every operation reads
// the whole file and every change rewrites it (new file, fsync, rename), so the figures depend
// on the disk under $TMPDIR (or /tmp). Entries are scheduled ping results (sample_result.h).
//
// Before each timed Add or RemoveOldest the file is put back to exactly N entries, outside the
// timing, so every iteration sees the same queue length.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cache/disk_cache.h"
#include "bench/sample_result.h"
#include "common/platform/files.h"

namespace kestrovan::bench {
namespace {

MetricSubmission Entry(int i) {
  static const std::string result = SamplePingResultJSON();
  MetricSubmission m;
  m.TaskID = "sched-ping-" + std::to_string(i % 10);
  m.AgentID = "bench-satellite";
  m.Method = "ping";
  m.Timestamp = 1700000000 + i;
  m.Result = result;
  return m;
}

// The encoded queue of n entries, made once per length.
const std::string& QueueText(int n) {
  static std::map<int, std::string> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  std::vector<MetricSubmission> list;
  list.reserve(n);
  for (int i = 0; i < n; i++) list.push_back(Entry(i));
  return made[n] = EncodeSubmissions(list);
}

// A private folder for the cache file, removed at exit.
const std::string& Folder() {
  static const std::string dir = [] {
    Expected<std::string> d = MakeTempDir("kestrovan-cache-bench-*");
    if (!d.ok()) {
      fprintf(stderr, "cache_bench: %s\n", d.error().message().c_str());
      std::exit(1);
    }
    return *d;
  }();
  return dir;
}

struct Fixture {
  explicit Fixture(benchmark::State& state)
      : n(static_cast<int>(state.range(0))),
        path(Folder() + "/kestrovan-satellite-cache.json"),
        cache(path) {
    state.SetLabel(std::to_string(QueueText(n).size() / 1024) + " KiB file");
  }
  ~Fixture() { (void)RemoveFile(path); }
  bool Restore(benchmark::State& state) {
    Status st = WriteFileTruncate(path, QueueText(n), 0600);
    if (!st.ok()) state.SkipWithError(st.error().message().c_str());
    return st.ok();
  }
  int n;
  std::string path;
  DiskCache cache;
};

void BM_Add(benchmark::State& state) {
  Fixture f(state);
  const MetricSubmission entry = Entry(f.n);
  for (auto _ : state) {
    state.PauseTiming();
    bool ok = f.Restore(state);
    state.ResumeTiming();
    if (!ok) break;
    if (Status st = f.cache.Add(entry); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}

void BM_PopAll(benchmark::State& state) {
  Fixture f(state);
  if (!f.Restore(state)) return;
  for (auto _ : state) {
    auto list = f.cache.PopAll();
    if (!list.ok() || static_cast<int>(list->size()) != f.n) {
      state.SkipWithError("PopAll did not return the queue");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
}

// The front entry removed: the rest of the queue is rewritten.
void BM_RemoveOldest1(benchmark::State& state) {
  Fixture f(state);
  for (auto _ : state) {
    state.PauseTiming();
    bool ok = f.Restore(state);
    state.ResumeTiming();
    if (!ok) break;
    if (Status st = f.cache.RemoveOldest(1); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}

// The whole queue removed, as after a complete flush pass: the file is read, then deleted.
void BM_RemoveOldestAll(benchmark::State& state) {
  Fixture f(state);
  for (auto _ : state) {
    state.PauseTiming();
    bool ok = f.Restore(state);
    state.ResumeTiming();
    if (!ok) break;
    if (Status st = f.cache.RemoveOldest(f.n); !st.ok()) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
}

// Five runs of each, reported by their median (other people use this machine too). A run of a
// short queue lasts a fifth of a second; a run of the longest queue is one operation, which
// bounds the whole (each one there moves tens of megabytes).
void Runs(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

#define CACHE_BENCHMARK(fn)                                     \
  BENCHMARK(fn)->Apply(Runs)->Arg(10)->Arg(1000)->MinTime(0.2); \
  BENCHMARK(fn)->Apply(Runs)->Arg(100000)->Iterations(1)

CACHE_BENCHMARK(BM_Add);
CACHE_BENCHMARK(BM_PopAll);
CACHE_BENCHMARK(BM_RemoveOldest1);
CACHE_BENCHMARK(BM_RemoveOldestAll);

// The console report, plus one row per benchmark for the table of figures (tab-separated:
// scenario, figure, measured, target, verdict, command).
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    const Run* median = nullptr;
    const Run* mean = nullptr;
    const Run* stddev = nullptr;
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate) continue;
      if (r.aggregate_name == "median") median = &r;
      if (r.aggregate_name == "mean") mean = &r;
      if (r.aggregate_name == "stddev") stddev = &r;
    }
    if (median == nullptr) return;
    const Run& r = *median;
    std::string op = r.run_name.function_name.substr(3);  // without "BM_"
    if (op == "RemoveOldest1") op = "RemoveOldest(1)";
    if (op == "RemoveOldestAll") op = "RemoveOldest(all)";
    double cv = mean && stddev && mean->GetAdjustedRealTime() > 0
                    ? 100.0 * stddev->GetAdjustedRealTime() / mean->GetAdjustedRealTime()
                    : 0;
    char measured[160];
    snprintf(measured, sizeof measured, "%.3f %s (median of %lld runs; stddev %.0f%% of the mean)",
             r.GetAdjustedRealTime(), benchmark::GetTimeUnitString(r.time_unit),
             static_cast<long long>(r.repetitions), cv);
    rows_ += "cache\tDiskCache " + op + " at " + r.run_name.args + " entries (" + r.report_label +
             ")\t" + (r.error_occurred ? r.error_message : std::string(measured)) + "\t\t" +
             (r.error_occurred ? "failed" : "") + "\tcache_bench --benchmark_filter=^" +
             r.run_name.function_name + "/" + r.run_name.args + "/\n";
  }
  const std::string& rows() const { return rows_; }

 private:
  std::string rows_;
};

}  // namespace
}  // namespace kestrovan::bench

// cache_bench [--table PATH] [Google Benchmark flags]: with --table, the figures are also
// written to PATH as rows of the benchmark table.
int main(int argc, char** argv) {
  std::string table;
  std::vector<char*> args;
  for (int i = 0; i < argc; i++) {
    if (std::string_view(argv[i]) == "--table" && i + 1 < argc) {
      table = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  kestrovan::bench::TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  (void)kestrovan::RemoveAll(kestrovan::bench::Folder());
  if (!table.empty()) {
    kestrovan::Status st = kestrovan::WriteFileTruncate(table, reporter.rows(), 0644);
    if (!st.ok()) {
      fprintf(stderr, "cache_bench: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
