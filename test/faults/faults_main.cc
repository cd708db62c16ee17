// The fault and load runner: drives the satellite binary through hub trouble, a storm of job
// requests under a low open-file limit and a full disk, all on loopback, and prints one table of
// figures (also written as Markdown). Exits 0 when every check held.
//
//   faults_runner [--satellite PATH] [--out FILE] [--only NAME[,NAME...]]
//
// The hub scenarios and the full disk run side by side (one of them waits out the satellite's
// 60-second read deadline); the request storm runs alone so that it has the machine to itself.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "common/platform/files.h"
#include "test/faults/scenarios.h"

namespace kestrovan::faults {
namespace {

// One row of the scenario list. The name serves as the word matched against --only and as the
// label of the progress lines. An entry with alone set starts only after the side-by-side threads
// have been joined.
struct Entry {
  const char* name;
  Figures (*run)(const Options&);
  bool alone;
};

// The order here is also the order of the table rows, except that entries with alone set come
// after the others wherever they stand in the list.
const Entry kScenarios[] = {
    {"restarts", HubRestarts, false},       {"mid-flush", HubDropsMidFlush, false},
    {"no-ping", HubStopsPinging, false},    {"garbage", HubSendsGarbage, false},
    {"refusals", HubRefusesUpgrade, false}, {"disk-full", DiskFull, false},
    {"1000-jobs", ThousandRequests, true},
};

std::string Pair(int a, int b) { return std::to_string(a) + " → " + std::to_string(b); }

// The header, the alignment line and each row must keep the same 15 columns in the same order,
// since the cells are matched by position only. A column added in one place has to be added in all
// three.
std::string Table(const std::vector<Figures>& all) {
  std::string t =
      "| Scenario | Hub sent | Satellite sent | Runs | Queued | Not cached | Delivered | Dup. | "
      "Lost | Connections | Descriptors | Threads | Children | Time (s) | Result |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|---:|---|\n";
  for (const auto& f : all) {
    char secs[32];
    // Rounded to whole seconds, so 61.4 is shown as 61.
    snprintf(secs, sizeof(secs), "%.0f", f.seconds);
    t += "| " + f.scenario + " | " + std::to_string(f.hub_sent) + " | " +
         std::to_string(f.sat_sent) + " | " + std::to_string(f.produced) + " | " +
         std::to_string(f.queued) + " | " + std::to_string(f.not_cached) + " | " +
         std::to_string(f.delivered) + " | " + std::to_string(f.duplicates) + " | " +
         std::to_string(f.lost) + " | " + std::to_string(f.connections) + " | " +
         Pair(f.before.fds, f.after.fds) + " | " + Pair(f.before.threads, f.after.threads) + " | " +
         Pair(f.before.children, f.after.children) + " | " + secs + " | " +
         (f.failures.empty() ? "pass" : "FAIL") + " |\n";
  }
  return t;
}

std::string Details(const std::vector<Figures>& all) {
  std::string d =
      "\nHub sent: requests and bad messages the hub side sent, broken wire pieces included. "
      "Satellite sent: messages the hubs received. Runs: scheduled runs started; Queued: those "
      "whose result went into the cache; Delivered: distinct results the hubs received; Dup.: "
      "results received again (delivery is at least once); Lost: results of the tasks that are "
      "unique per run (stamp, once-stamp, blob) queued but never received. Descriptors, threads "
      "and children of the satellite: before the scenario → after it.\n";
  for (const auto& f : all) {
    d += "\n**" + f.scenario + "**\n";
    for (const auto& x : f.details) d += "- " + x + "\n";
    for (const auto& x : f.failures) d += "- FAILED: " + x + "\n";
  }
  return d;
}

// Returns 0 when no scenario recorded a failure, 1 when one did or the summary could not be
// written, and 2 for bad arguments or a satellite binary that cannot be executed.
int Main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the argument after the current option and moves i onto it, so that the loop's own i++
    // then steps past the value. An option that comes last has no value and ends the program with
    // status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--satellite") {
      opts.satellite = value();
    } else if (a == "--out") {
      opts.out = value();
    } else if (a == "--only") {
      std::string list = value();
      size_t start = 0;
      // For "restarts,garbage" the first pass finds the comma at 8 and inserts "restarts"; the
      // second starts at 9, finds none, and the huge length npos - 9 makes substr take the rest,
      // "garbage".
      for (;;) {
        size_t comma = list.find(',', start);
        opts.only.insert(list.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      fprintf(
          stderr,
          "usage: %s [--satellite PATH] [--out FILE] [--only NAME[,NAME...]]\nscenarios:", argv[0]);
      for (const auto& s : kScenarios) fprintf(stderr, " %s", s.name);
      fprintf(stderr, "\n");
      return 2;
    }
  }
  if (access(opts.satellite.c_str(), X_OK) != 0) {
    fprintf(stderr, "satellite binary %s: %s\n", opts.satellite.c_str(), strerror(errno));
    return 2;
  }
  // An absolute path means the same file whatever folder the satellite is started in:
  // "build/satellite" run from /src becomes "/src/build/satellite". If getcwd fails, the path
  // stays as given.
  if (opts.satellite.find('/') != 0) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) opts.satellite = std::string(cwd) + "/" + opts.satellite;
  }
  // A hub write to a satellite that has gone must not end the runner.
  signal(SIGPIPE, SIG_IGN);

  std::vector<const Entry*> side_by_side, alone;
  for (const auto& s : kScenarios) {
    if (!opts.only.empty() && !opts.only.count(s.name)) continue;
    (s.alone ? alone : side_by_side).push_back(&s);
  }
  // Sized once, before any thread starts: the threads hold pointers to its elements, which growing
  // the vector would invalidate.
  std::vector<Figures> results(side_by_side.size() + alone.size());
  auto run = [&](const Entry* e, Figures* out) {
    Say(e->name, "start");
    auto start = Clock::now();
    *out = e->run(opts);
    // Set after the scenario returns, because the assignment above replaces the whole Figures, its
    // seconds included.
    out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Say(e->name, out->failures.empty() ? "pass" : "FAIL");
  };
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < side_by_side.size(); i++) {
      // Every thread writes only its own element of results and reads opts through a const
      // reference, so no lock is needed here. The join below must come before results is read.
      threads.emplace_back(run, side_by_side[i], &results[i]);
    }
    for (auto& t : threads) t.join();
  }
  for (size_t i = 0; i < alone.size(); i++) run(alone[i], &results[side_by_side.size() + i]);

  bool ok = true;
  for (const auto& f : results) ok = ok && f.failures.empty();
  std::string summary = "# Fault and load scenarios\n\nSatellite: `" + opts.satellite + "`\n\n" +
                        Table(results) + Details(results);
  printf("\n%s\n", summary.c_str());
  // The folders of the summary file, made as needed.
  for (size_t slash = opts.out.find('/', 1); slash != std::string::npos;
       slash = opts.out.find('/', slash + 1)) {
    // For "out/a/b.md" this makes "out", then "out/a". The search starts at 1 so that a leading
    // slash does not give an empty name. The return value is ignored because a folder that already
    // exists is an error to mkdir; a folder that is really missing shows up when the file is
    // written.
    mkdir(opts.out.substr(0, slash).c_str(), 0755);
  }
  if (Status st = WriteFileTruncate(opts.out, summary, 0644); !st.ok()) {
    fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  printf("Summary written to %s\n", opts.out.c_str());
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kestrovan::faults

int main(int argc, char** argv) { return kestrovan::faults::Main(argc, argv); }
