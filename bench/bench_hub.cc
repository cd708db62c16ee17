// bench_hub: the hub side of the end-to-end benchmarks. It starts the release satellite itself
// (so it knows its pid and start time), plays the hub, and measures the satellite from /proc.
//
//   bench_hub --scenario NAME [--satellite PATH] [--before PATH] [--echo-client PATH]
//             [--govc-dir DIR] [--work DIR] [--out DIR] [--fleet-size N]
//
// Scenarios: startup, idle, idle-long, dispatch, reconnect, flood-large, flood-unknown, flush,
// flush-delay, flush-drop, flush-hole, flush-refused, flush-slow, outage, outage-cap, ping,
// schedules, snmp, traceroute, vmware, custom, trust, dial, fleet and fleet-drop (N satellites at
// once, 200 by default).
// Paths are relative to the working directory (run it from the repository root). Each run prints
// its figures and writes them to OUT/NAME.tsv; the satellite's log and scratch files stay in
// WORK/NAME. With --before (an earlier release binary), dispatch, flush, flush-delay, reconnect
// and flood-large also run that binary, alternating with the satellite, and report both;
// fleet-drop runs a fleet of each, one after the other.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "bench/driver.h"
#include "common/platform/files.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

// Rounds to the given number of decimals, so Fixed(2.346, 2) gives "2.35". snprintf is bounded by
// the buffer, so a longer text is cut at 63 characters.
std::string Fixed(double v, int decimals) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Takes KiB, not bytes: 1536 gives "1.50 MiB".
std::string MiB(long kib) { return Fixed(static_cast<double>(kib) / 1024.0, 2) + " MiB"; }

// Prints the figure at once and keeps it for Write. An empty target or verdict is left out of the
// printed line but still stored. The printing has to come first, because the strings are moved
// into figures_ afterwards.
void Report::Add(std::string name, std::string measured, std::string target, std::string verdict) {
  printf("  %-70s %s%s%s\n", name.c_str(), measured.c_str(),
         target.empty() ? "" : ("   (target " + target + ")").c_str(),
         verdict.empty() ? "" : (" " + verdict).c_str());
  // Stdout is fully buffered when it goes to a pipe or file; the flush shows each figure as soon
  // as it is measured.
  fflush(stdout);
  figures_.push_back(
      Figure{std::move(name), std::move(measured), std::move(target), std::move(verdict)});
}

// A value equal to the limit is met in both directions. The comparison uses the unrounded value:
// 9.996 against at least 10 with 2 decimals prints "10.00" and is still "missed".
void Report::AddChecked(std::string name, double value, std::string_view unit, double limit,
                        bool at_least, int decimals) {
  bool met = at_least ? value >= limit : value <= limit;
  std::string measured = Fixed(value, decimals);
  std::string target = at_least ? ">= " : "<= ";
  target += Fixed(limit, decimals);
  if (!unit.empty()) {
    measured.append(" ").append(unit);
    target.append(" ").append(unit);
  }
  Add(std::move(name), std::move(measured), std::move(target), met ? "met" : "missed");
}

// Builds one row per figure with six tab-separated columns: scenario, name, measured, target,
// verdict, command. Empty fields keep their tabs, so a column's position never shifts.
Status Report::Write() const {
  std::string text;
  // A tab or newline inside a field would add a column or split the row, so each becomes a space.
  // The lambda works on a copy and leaves the stored figures unchanged.
  auto clean = [](std::string s) {
    for (char& c : s) {
      if (c == '\t' || c == '\n') c = ' ';
    }
    return s;
  };
  for (const Figure& f : figures_) {
    text += clean(opts_.scenario) + "\t" + clean(f.name) + "\t" + clean(f.measured) + "\t" +
            clean(f.target) + "\t" + clean(f.verdict) + "\t" + clean(opts_.command) + "\n";
  }
  if (Status st = MakeDirs(opts_.out); !st.ok()) return st;
  return WriteFileTruncate(opts_.out + "/" + opts_.scenario + ".tsv", text, 0644);
}

// Only joins the path to the working directory; "." and ".." parts stay as they are. If getcwd
// fails, the path comes back still relative.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return path;
  return std::string(buf) + "/" + path;
}

// Deletes whatever an earlier run left under this name, so the name must not belong to a directory
// still in use. The returned path is absolute and stays valid for a process with another working
// directory.
Expected<std::string> FreshDir(const Options& opts, const std::string& name) {
  std::string dir = Absolute(opts.work + "/" + name);
  if (Status st = RemoveAll(dir); !st.ok()) return st.error();
  if (Status st = MakeDirs(dir); !st.ok()) return st.error();
  return dir;
}

// Configures the satellite by flags alone, with extra_args after the fixed ones. The caller owns
// the returned process.
Expected<std::unique_ptr<Process>> StartSatellite(const Options& opts, const std::string& dir,
                                                  const std::string& hub_url,
                                                  const std::vector<std::string>& extra_env,
                                                  const std::vector<std::string>& extra_args) {
  ProcessSpec launch;
  // The process gets dir as its working directory, so a path relative to the hub's directory has
  // to be resolved here.
  launch.binary = Absolute(opts.satellite);
  launch.args = {"-hub", hub_url,           "-token", "bench-token",
                 "-id",  "bench-satellite", "-key",   "kestrovan-satellite.key"};
  launch.args.insert(launch.args.end(), extra_args.begin(), extra_args.end());
  launch.workdir = dir;
  launch.log_path = dir + "/satellite.log";
  launch.extra_env = extra_env;
  return Process::Start(launch);
}

// Takes its settings from config_json instead of flags. The file has to be written before the
// start, and its relative name works because dir is also the working directory.
Expected<std::unique_ptr<Process>> StartSatelliteWithConfig(const Options& opts,
                                                            const std::string& dir,
                                                            const std::string& config_json) {
  if (Status st = WriteFileTruncate(dir + "/config.json", config_json, 0600); !st.ok()) {
    return st.error();
  }
  ProcessSpec launch;
  launch.binary = Absolute(opts.satellite);
  launch.args = {"-config", "config.json"};
  launch.workdir = dir;
  launch.log_path = dir + "/satellite.log";
  return Process::Start(launch);
}

// A non-object or a missing key yields a shared null value, so lookups can be nested without
// checks between them. Otherwise the reference points into v and is valid only as long as v is.
const json::Value& Member(const json::Value& v, const std::string& key) {
  static const json::Value kNull;
  if (v.kind != json::Kind::kObject) return kNull;
  auto it = v.object.find(key);
  return it == v.object.end() ? kNull : it->second;
}

// A null "error" counts as no error, so {"error":null,"result":5} gives 5. A non-null error wins
// even if a result is present, and a null or missing result is a failure too.
Expected<json::Value> ResultOf(const std::string& answer) {
  Expected<json::Value> v = json::Parse(answer);
  if (!v.ok()) return v.error().Wrap("answer is not JSON");
  const json::Value& err = Member(*v, "error");
  if (!err.is_null()) return Error::New("job failed: " + json::TextForm(err));
  const json::Value& result = Member(*v, "result");
  if (result.is_null()) return Error::New("answer without result: " + answer.substr(0, 200));
  // This copies the value out, which is needed because result refers into the local v.
  return result;
}

void AddMachineLoad(Report& report) {
  MachineLoad load = SampleMachineLoad();
  report.Add("machine busy over 1 s before the scenario (other processes; load average)",
             Fixed(load.busy_percent, 0) + "% of all cores; " + load.loadavg);
}

}  // namespace kestrovan::bench

namespace {

using namespace kestrovan;
using namespace kestrovan::bench;

void Usage() {
  fputs(
      "usage: bench_hub --scenario NAME [--satellite PATH] [--before PATH]\n"
      "                 [--echo-client PATH] [--govc-dir DIR] [--work DIR] [--out DIR]\n"
      "                 [--fleet-size N]\n"
      "scenarios: startup idle idle-long dispatch reconnect flood-large flood-unknown flush\n"
      "           flush-delay flush-drop flush-hole flush-refused flush-slow outage outage-cap\n"
      "           ping schedules snmp traceroute vmware custom trust dial fleet fleet-drop\n",
      stderr);
}

// "build/bench/bench_hub" gives "build/bench", and a bare "bench_hub" gives ".".
std::string DirOfProgram(const char* argv0) {
  std::string p = argv0;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace

// Exits with 2 for bad arguments, and with 1 for a missing binary, a failed scenario or an
// unwritten report. A missed target alone does not change the exit status.
int main(int argc, char** argv) {
  // Without this, writing to a connection whose other end has gone would kill the hub; now the
  // write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  Options opts;
  // Set before the flags are read, so that --echo-client can replace it.
  opts.echo_client = DirOfProgram(argv[0]) + "/echo_client";
  std::string command = "bench_hub";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Every flag takes a value, so a last argument without one is a usage error.
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    std::string v = argv[++i];
    command += " " + a + " " + v;
    if (a == "--scenario") {
      opts.scenario = v;
    } else if (a == "--satellite") {
      opts.satellite = v;
    } else if (a == "--before") {
      opts.before = v;
    } else if (a == "--echo-client") {
      opts.echo_client = v;
    } else if (a == "--govc-dir") {
      opts.govc_dir = v;
    } else if (a == "--work") {
      opts.work = v;
    } else if (a == "--out") {
      opts.out = v;
    } else if (a == "--fleet-size") {
      opts.fleet_size = atoi(v.c_str());
    } else {
      Usage();
      return 2;
    }
  }
  opts.command = command;

  using Runner = Status (*)(const Options&, Report&);
  // The table decides which names are accepted; a new scenario needs an entry here and a mention
  // in Usage.
  const std::map<std::string, Runner> scenarios = {
      {"startup", RunStartup},
      {"idle", RunIdle},
      {"dispatch", RunDispatch},
      {"idle-long", RunIdleLong},
      {"flush", RunFlush},
      {"ping", RunPing},
      {"snmp", RunSnmp},
      {"traceroute", RunTraceroute},
      {"vmware", RunVmware},
      {"custom", RunCustom},
      {"flush-drop", RunFlushDrop},
      {"outage", RunOutage},
      {"schedules", RunSchedules},
      {"reconnect", RunReconnect},
      {"flood-large", RunFloodLarge},
      {"flood-unknown", RunFloodUnknown},
      {"flush-delay", RunFlushDelay},
      {"outage-cap", RunOutageCap},
      {"flush-hole", RunFlushHole},
      {"flush-refused", RunFlushRefused},
      {"flush-slow", RunFlushSlow},
      {"trust", RunTrust},
      {"dial", RunDial},
      {"fleet", RunFleet},
      {"fleet-drop", RunFleetDrop},
  };
  auto it = scenarios.find(opts.scenario);
  if (it == scenarios.end()) {
    Usage();
    return 2;
  }
  if (access(opts.satellite.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_hub: no satellite binary at %s (build it with make build)\n",
            opts.satellite.c_str());
    return 1;
  }
  // An empty path means no comparison was asked for, so only a given one is checked.
  if (!opts.before.empty() && access(opts.before.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_hub: no earlier satellite binary at %s (bench/build-before.sh)\n",
            opts.before.c_str());
    return 1;
  }

  printf("== %s\n", opts.scenario.c_str());
  fflush(stdout);
  Report report(opts);
  // Sampled before the scenario starts, so that its own work does not count as load from other
  // processes.
  AddMachineLoad(report);
  Status st = it->second(opts, report);
  // A failure becomes a row of its own, and the figures gathered before it are still written
  // below.
  if (!st.ok()) report.Add("scenario failed", st.error().message(), "", "failed");
  if (Status w = report.Write(); !w.ok()) {
    fprintf(stderr, "bench_hub: %s\n", w.error().message().c_str());
    return 1;
  }
  return st.ok() ? 0 : 1;
}
