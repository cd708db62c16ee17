// Scenarios of the jobs: the overhead of one job over its tool alone, many jobs at once, and the
// memory of the satellite while a job moves large amounts of data.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/client/jobs/probes.h"
#include "bench/driver.h"
#include "common/metrics/snmp.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/support/snmpd.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

namespace {

using Check = std::function<Status(const json::Value& result)>;

// A satellite connected to a fresh bench server.
struct Rig {
  // Members are destroyed in reverse order, so the satellite's handle goes before the server it is
  // connected to. Keep the server declared first.
  WsServer server;
  std::unique_ptr<Process> sat;
  std::string dir;
};

// Fills the rig step by step and returns at the first failure, so a caller may use the rig only
// after an ok status. `extra_env` reaches the satellite only when `config_json` is empty; with a
// config of its own the satellite is started without it.
Status StartRig(const Options& opts, const std::string& name, Rig* rig,
                const std::vector<std::string>& extra_env = {},
                const std::string& config_json = "") {
  Expected<std::string> dir = FreshDir(opts, name);
  if (!dir.ok()) return dir.error();
  rig->dir = *dir;
  // The server has to listen before the satellite is started, because its URL goes into the
  // satellite's start.
  if (Status st = rig->server.Start(); !st.ok()) return st;
  Expected<std::unique_ptr<Process>> sat =
      config_json.empty() ? StartSatellite(opts, rig->dir, rig->server.URL(), extra_env)
                          : StartSatelliteWithConfig(opts, rig->dir, config_json);
  if (!sat.ok()) return sat.error();
  rig->sat = std::move(*sat);
  // Jobs need a connected peer, so the rig does not count as ready until one has arrived; ten
  // seconds without one is an error that points at the satellite's log.
  if (!rig->server.WaitForPeer(1, 10s)) {
    return Error::New("the satellite did not connect (see " + rig->dir + "/satellite.log)");
  }
  return Status::Ok();
}

// One job through the satellite: its round trip, after checking its result.
Expected<double> TimedJob(WsServer& server, const std::string& method, const std::string& params,
                          Clock::duration timeout, const Check& check) {
  // The time returned is the one recorded in the answer, so unpacking the result and running
  // `check` add nothing to it. A job with a wrong result gives an error instead of a time, which
  // keeps failed runs out of the medians.
  auto pending = server.Begin(method, params);
  if (!pending.ok()) return pending.error();
  auto answer = server.Await(*pending, timeout);
  if (!answer.ok()) return answer.error();
  Expected<json::Value> result = ResultOf(answer->message);
  if (!result.ok()) return result.error();
  if (Status st = check(*result); !st.ok()) return st.error();
  return answer->round_trip_ms;
}

// The tool alone, started by the driver with the runner the satellite uses.
Expected<double> TimedTool(const ChildSpec& child, Clock::duration timeout) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  Clock::time_point t0 = Clock::now();
  Expected<ChildResult> r = RunChild(ctx, child);
  // The clock is read before `cancel`, so releasing the context is not part of the measured time.
  Clock::time_point t1 = Clock::now();
  cancel();
  if (!r.ok()) return r.error();
  // A tool that ran but failed is an error too: its time would not be comparable with that of a
  // job that did the work. The message keeps at most 300 bytes of its output.
  if (!r->success()) {
    return Error::New(child.argv[0] + " alone: " + r->StatusText() + ": " + r->out.substr(0, 300));
  }
  return Millis(t1 - t0);
}

// Interleaved runs of the tool alone and of the job, after a few of each for warm-up; reports
// both medians and the overhead.
Status MeasureOverhead(Report& report, WsServer& server, const std::string& label,
                       const ChildSpec& tool, const std::string& method, const std::string& params,
                       int runs, double target_ms, const Check& check) {
  // The warm-up comes on top of `runs`: with runs = 30 the loop makes 33 pairs and drops the first
  // 3. A failure during the warm-up still ends the measurement.
  constexpr int kWarmup = 3;
  std::vector<double> tool_ms, job_ms, diffs;
  // Tool and job alternate within each pass, so a slow spell of the machine weighs on both sides,
  // and the two times of a pass can be subtracted as a pair.
  for (int i = 0; i < kWarmup + runs; i++) {
    Expected<double> t = TimedTool(tool, 60s);
    if (!t.ok()) return t.error();
    Expected<double> j = TimedJob(server, method, params, 60s, check);
    if (!j.ok()) return j.error().Wrap(method + " job");
    if (i < kWarmup) continue;
    tool_ms.push_back(*t);
    job_ms.push_back(*j);
    diffs.push_back(*j - *t);
  }
  std::string n = std::to_string(runs);
  std::string cmd;
  for (const std::string& a : tool.argv) cmd += (cmd.empty() ? "" : " ") + a;
  report.Add(label + ": tool alone, `" + cmd + "` (median of " + n + ")",
             Fixed(Median(tool_ms), 2) + " ms");
  report.Add(label + ": job round trip through the satellite (median of " + n + ")",
             Fixed(Median(job_ms), 2) + " ms");
  // A target of 0 means there is none: the overhead is then reported as a plain figure with no
  // verdict.
  if (target_ms > 0) {
    report.AddChecked(label + ": overhead, job median minus tool median",
                      Median(job_ms) - Median(tool_ms), "ms", target_ms);
  } else {
    report.Add(label + ": overhead, job median minus tool median",
               Fixed(Median(job_ms) - Median(tool_ms), 2) + " ms");
  }
  // This can differ from the difference of the medians above. With tool times 1, 2, 9 and job
  // times 4, 3, 10 the medians are 2 and 4, a difference of 2, while the pairs differ by 3, 1, 1,
  // whose median is 1. The percentiles show how far single pairs stray.
  report.Add(label + ": overhead, median of the paired differences (p10 / p90)",
             Fixed(Median(diffs), 2) + " ms (" + Fixed(Percentile(diffs, 10), 2) + " / " +
                 Fixed(Percentile(diffs, 90), 2) + ")");
  return Status::Ok();
}

// Outcome of one burst. `ok` counts the answers that passed the check, and `first_error` belongs
// to the earliest failed request in sending order, which need not be the first to fail in time.
struct Burst {
  int ok = 0;
  std::string first_error;
  double wall_s = 0;
  MemoryFigures mem;
  long max_threads = 0;
};

// Sends n identical jobs at once and waits for every answer; the satellite's peak resident
// memory comes from VmHWM (reset just before), its thread count from sampling.
Expected<Burst> RunBurst(WsServer& server, Process& sat, const std::string& method,
                         const std::string& params, int n, Clock::duration timeout,
                         const Check& check) {
  // Without the reset the peak would still carry whatever earlier jobs on the same satellite had
  // reached.
  if (Status st = sat.ResetPeak(); !st.ok()) return st.error();
  std::atomic<bool> sampling{true};
  std::atomic<long> max_threads{0};
  // The thread uses this function's locals by reference, and destroying a joinable std::thread
  // ends the program, so each return below first clears `sampling` and joins. It is the sole
  // writer of `max_threads`, so comparing and then storing loses no update. A rise in threads
  // shorter than the 5 ms between samples can go unseen.
  std::thread sampler([&] {
    while (sampling) {
      Expected<MemoryFigures> m = sat.Memory();
      if (m.ok() && m->threads > max_threads) max_threads = m->threads;
      std::this_thread::sleep_for(5ms);
    }
  });
  Burst b;
  // The clock starts before the first request goes out, so the time to send all n is part of
  // `wall_s`.
  Clock::time_point t0 = Clock::now();
  std::vector<std::shared_ptr<WsServer::Pending>> pending;
  // All requests are sent before the first wait; waiting inside this loop would run the jobs one
  // after another.
  for (int i = 0; i < n; i++) {
    auto p = server.Begin(method, params);
    if (!p.ok()) {
      sampling = false;
      sampler.join();
      return p.error();
    }
    pending.push_back(*p);
  }
  for (auto& p : pending) {
    // The timeout covers the whole burst, not each job. With 120 s, an answer awaited 118 s after
    // the start gets 2 s. Once the time is used up, each remaining wait is 1 ms instead of zero or
    // negative, so the loop ends soon even with many answers outstanding.
    auto remaining = timeout - (Clock::now() - t0);
    auto answer = server.Await(p, std::max<Clock::duration>(remaining, 1ms));
    // A job that fails, times out or gives a wrong result is recorded and the loop goes on, so one
    // bad answer does not hide how the others did.
    Status st = answer.ok() ? Status::Ok() : Status(answer.error());
    if (st.ok()) {
      Expected<json::Value> result = ResultOf(answer->message);
      st = result.ok() ? check(*result) : Status(result.error());
    }
    if (st.ok()) {
      b.ok++;
    } else if (b.first_error.empty()) {
      b.first_error = st.error().message();
    }
  }
  b.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  sampling = false;
  sampler.join();
  // Reading once after the last answer is enough for the memory, since VmHWM is a high-water mark
  // that stays up when usage falls. The satellite must still be running at this point.
  Expected<MemoryFigures> mem = sat.Memory();
  if (!mem.ok()) return mem.error();
  b.mem = *mem;
  b.max_threads = max_threads;
  return b;
}

// The verdict is "met" only when all n answers passed; a single failure makes it "missed" and puts
// its message beside the count.
void AddBurst(Report& report, const std::string& label, int n, const Burst& b) {
  report.Add(label + ": answered correctly",
             std::to_string(b.ok) + " of " + std::to_string(n) +
                 (b.first_error.empty() ? "" : " (first failure: " + b.first_error + ")"),
             "all", b.ok == n ? "met" : "missed");
  report.Add(label + ": time from the first request to the last answer", Fixed(b.wall_s, 2) + " s");
  report.Add(label + ": satellite peak resident memory (VmHWM); most threads seen",
             MiB(b.mem.peak_kib) + "; " + std::to_string(b.max_threads));
}

// `count` must equal the count in the job's parameters: as many packets have to be sent and
// received, with no loss. The comparisons are exact, which is sound for doubles holding small
// whole numbers.
Status CheckPing(const json::Value& r, double count) {
  double sent = Member(r, "packets_sent").number;
  double received = Member(r, "packets_received").number;
  if (sent != count || received != count || Member(r, "packet_loss_percentage").number != 0) {
    return Error::New("unexpected ping result " + json::TextForm(r));
  }
  return Status::Ok();
}

}  // namespace

Status RunPing(const Options& opts, Report& report) {
  Rig rig;
  if (Status st = StartRig(opts, "ping", &rig); !st.ok()) return st;
  Expected<std::string> ping = LookPath("ping");
  if (!ping.ok()) return ping.error();
  ChildSpec tool;
  // The path says which program to run, while argv[0] keeps the short name, which is what the
  // report prints as the command.
  tool.path = *ping;
  tool.argv = {"ping", "-c", "1", "-W", "1", "127.0.0.1"};
  // The job's parameters ask for the same work as the tool's arguments: count 1 for -c 1, timeout
  // 1 for -W 1. Change them together, or the overhead compares different things. 30 pairs are
  // counted, against a target of 3 ms.
  Status st = MeasureOverhead(report, rig.server, "ping 127.0.0.1", tool, "ping",
                              R"({"host":"127.0.0.1","count":1,"timeout":1})", 30, 3,
                              [](const json::Value& r) { return CheckPing(r, 1); });
  if (!st.ok()) return st;

  // More than the job pool runs at once (256 by default): the rest wait their turn.
  constexpr int kJobs = 1000;
  // Each ping's deadline (15 s) starts when its turn comes; two cores take a while for a thousand
  // tool processes.
  Expected<Burst> b =
      RunBurst(rig.server, *rig.sat, "ping", R"({"host":"127.0.0.1","count":1,"timeout":15})",
               kJobs, 120s, [](const json::Value& r) { return CheckPing(r, 1); });
  // An error here means that the burst could not be run or measured. Pings that failed are in the
  // counts instead and show up as "missed" in the report.
  if (!b.ok()) return b.error();
  AddBurst(report, "1,000 simultaneous ping jobs (-c 1 -W 15 127.0.0.1)", kJobs, *b);
  return Status::Ok();
}

// 10,000 schedules every 60 s: every run of a minute falls due at once, then the satellite
// idles until the next. The runs read a small file (a file_read command): the figure is the
// cost of holding ten thousand schedules, not of ten thousand tool processes a minute (which
// alone keep two cores busy for longer than the minute). Threads and memory over two minutes.
Status RunSchedules(const Options& opts, Report& report) {
  constexpr int kSchedules = 10000;
  Expected<std::string> dir = FreshDir(opts, "schedules");
  if (!dir.ok()) return dir.error();
  std::string list = "[";
  for (int i = 0; i < kSchedules; i++) {
    if (i > 0) list += ",";
    // Gives the ids s0 to s9999, so no two schedules share one. The method is the command `read`
    // defined in the config below, and the path is the same text as its allow-list entry.
    list += R"({"id":"s)" + std::to_string(i) +
            R"(","interval_seconds":60,"method":"read","params":{"path":"small.txt"}})";
  }
  list += "]";
  // Both files are in the directory before the satellite is started there, so they are present
  // from its first moment.
  if (Status st = WriteFileTruncate(*dir + "/kestrovan-satellite-schedules.json", list, 0600);
      !st.ok()) {
    return st;
  }
  if (Status st = WriteFileTruncate(*dir + "/small.txt", "a small file\n", 0600); !st.ok()) {
    return st;
  }
  // Declared before the satellite so that it is destroyed after it, and started first because the
  // config needs its URL.
  WsServer server;
  if (Status st = server.Start(); !st.ok()) return st;
  auto sat = StartSatelliteWithConfig(
      opts, *dir,
      R"({"hub_url":")" + server.URL() +
          R"(","agent_id":"bench-schedules","commands":{"read":{"type":"file_read",)"
          R"("allowed_paths":["small.txt"]}}})");
  if (!sat.ok()) return sat.error();
  // Samples every half second. Idle: just before the second and the third minute's runs (at
  // 58 s and 118 s), long after the first minute's are over.
  long idle_threads = 0, idle_rss = 0, max_threads = 0, max_rss = 0;
  // The times count from the start of the satellite's process, not from the start of this loop, so
  // a slow start of the driver does not shift the idle samples towards the runs.
  const Clock::time_point start = (*sat)->started();
  const Clock::time_point idle_at[] = {start + 58s, start + 118s};
  size_t next_idle = 0;
  // Five seconds past the second minute, so that the runs which fall due at 120 s can show in the
  // maxima as well.
  while (Clock::now() < start + 125s) {
    Expected<MemoryFigures> m = (*sat)->Memory();
    // A failed read of the figures is taken to mean that the process is gone, and there is nothing
    // left to measure.
    if (!m.ok()) return m.error().Wrap("the satellite ended");
    max_threads = std::max(max_threads, m->threads);
    max_rss = std::max(max_rss, m->rss_kib);
    // Takes the first sample at or after each mark. With half a second between samples that is
    // normally about 58.0 to 58.5 s, ahead of the runs at 60 s. Testing `next_idle < 2` first
    // keeps the index inside the array after both marks are used.
    if (next_idle < 2 && Clock::now() >= idle_at[next_idle]) {
      idle_threads = std::max(idle_threads, m->threads);
      idle_rss = std::max(idle_rss, m->rss_kib);
      next_idle++;
    }
    std::this_thread::sleep_for(500ms);
  }
  // Read before the satellite is stopped, so the count covers the log as it stands when the loop
  // ends. An unreadable log gives a count of 0 and does not fail the scenario.
  Expected<std::string> log_text = ReadFile(*dir + "/satellite.log");
  const std::string log = log_text.ok() ? *log_text : "";
  size_t runs = 0;
  // Moving one character past the start of each match makes the next search find the following
  // one; without it the loop would find the same match forever.
  for (size_t at = 0; (at = log.find("Executing scheduled task", at)) != std::string::npos; at++) {
    runs++;
  }
  (void)(*sat)->Stop(10s);
  report.Add("10,000 schedules at 60 s: runs in the first two minutes", std::to_string(runs));
  report.AddChecked("10,000 schedules at 60 s: threads while idle (at 58 s and 118 s, the more)",
                    static_cast<double>(idle_threads), "", 20, false, 0);
  // The figure is in KiB and the target in MiB, hence the division: 49152 KiB would be exactly 48
  // MiB.
  report.AddChecked("10,000 schedules at 60 s: resident memory while idle (the more of the two)",
                    static_cast<double>(idle_rss) / 1024, "MiB", 48);
  report.Add("10,000 schedules at 60 s: most threads; most resident memory (the runs of a minute)",
             std::to_string(max_threads) + "; " + MiB(max_rss));
  return Status::Ok();
}

Status RunSnmp(const Options& opts, Report& report) {
  // Declared before the rig, so the daemon outlives the satellite's handle and is there for all
  // its queries.
  Expected<std::unique_ptr<PrivateSnmpd>> snmpd = PrivateSnmpd::Start();
  if (!snmpd.ok()) return snmpd.error().Wrap("private snmpd");
  Rig rig;
  if (Status st = StartRig(opts, "snmp", &rig); !st.ok()) return st;
  const std::string target = (*snmpd)->target();
  const std::string community(PrivateSnmpd::kCommunity);
  const std::string sys_name(PrivateSnmpd::kSysName);

  // The tool alone, run the way the satellite runs it: the secrets in a private snmp.conf found
  // through SNMPCONFPATH, the rest of BuildCLIArgs on the command line.
  SNMPParams params;
  params.Version = "2c";
  params.Target = target;
  params.Community = community;
  params.OID = std::string(PrivateSnmpd::kSysNameOID);
  params.Timeout = 5;
  // The arguments are built from the parameters only after these have passed validation.
  if (Status st = params.Validate(); !st.ok()) return st;
  // Divides the arguments in two: the text for a configuration file, which holds the secrets, and
  // the rest, which may be seen on a command line.
  Expected<snmp_internal::SecretSplit> split = snmp_internal::SplitSecrets(params.BuildCLIArgs());
  if (!split.ok()) return split.error();
  Expected<std::string> conf_dir = MakeTempDir("kestrovan-bench-snmp-*");
  if (!conf_dir.ok()) return conf_dir.error();
  // Removes the directory with the community in it on every way out of the function. It has to
  // live until the measurement is over, because each run of the tool reads snmp.conf again.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)RemoveAll(dir); }
  } cleanup{*conf_dir};
  if (Status st = WriteFileTruncate(*conf_dir + "/snmp.conf", split->conf, 0600); !st.ok()) {
    return st;
  }
  Expected<std::string> snmpget = LookPath("snmpget");
  if (!snmpget.ok()) return snmpget.error();
  ChildSpec tool;
  tool.path = *snmpget;
  tool.argv = {"snmpget"};
  tool.argv.insert(tool.argv.end(), split->args.begin(), split->args.end());
  // The variable replaces the default search path of the Net-SNMP tools, so the default
  // directories are listed too, with the private one after them.
  tool.extra_env = {"SNMPCONFPATH=" + snmp_internal::DefaultConfPath() + ":" + *conf_dir};

  // Serves both the get and the walks: one entry whose value contains the name is enough, wherever
  // it stands in the list. A substring is looked for, so text around the name in the value does no
  // harm.
  auto has_sys_name = [sys_name](const json::Value& r) -> Status {
    for (const json::Value& e : Member(r, "entries").array) {
      if (Member(e, "value").string.find(sys_name) != std::string::npos) return Status::Ok();
    }
    return Error::New("no sysName in " + json::TextForm(r).substr(0, 300));
  };
  // The values are joined into the JSON without escaping, so they must not contain quotes or
  // backslashes. The timeout of 5 matches `params.Timeout`, which keeps job and tool alike.
  std::string get_params = R"({"version":"2c","target":")" + target + R"(","community":")" +
                           community + R"(","oid":")" + std::string(PrivateSnmpd::kSysNameOID) +
                           R"(","timeout":5})";
  Status st = MeasureOverhead(
      report, rig.server,
      "SNMP v2c get of sysName (community in a private snmp.conf, as the satellite passes it)",
      tool, "snmpget", get_params, 20, 0, has_sys_name);
  if (!st.ok()) return st;

  constexpr int kWalks = 100;
  std::string walk_params = R"({"version":"2c","target":")" + target + R"(","community":")" +
                            community + R"(","oid":")" + std::string(PrivateSnmpd::kSystemSubtree) +
                            R"(","timeout":10})";
  Expected<Burst> b =
      RunBurst(rig.server, *rig.sat, "snmpwalk", walk_params, kWalks, 120s, has_sys_name);
  if (!b.ok()) return b.error();
  AddBurst(report, "100 concurrent SNMP v2c walks of the system group", kWalks, *b);
  return Status::Ok();
}

Status RunTraceroute(const Options& opts, Report& report) {
  Rig rig;
  if (Status st = StartRig(opts, "traceroute", &rig); !st.ok()) return st;
  Expected<std::string> traceroute = LookPath("traceroute");
  if (!traceroute.ok()) return traceroute.error();
  ChildSpec tool;
  tool.path = *traceroute;
  // The satellite's defaults: a wait of 5 s and at most 30 hops.
  tool.argv = {"traceroute", "-w", "5", "-m", "30", "127.0.0.1"};
  // The job names just the host, so the satellite's defaults apply, and the tool's arguments have
  // to follow them. 15 pairs are counted and the 0 means no target.
  return MeasureOverhead(report, rig.server, "traceroute 127.0.0.1", tool, "traceroute",
                         R"({"host":"127.0.0.1"})", 15, 0, [](const json::Value& r) -> Status {
                           if (Member(r, "hops").array.empty()) {
                             return Error::New("no hops in " + json::TextForm(r));
                           }
                           return Status::Ok();
                         });
}

Status RunVmware(const Options& opts, Report& report) {
  constexpr int kMachines = 1000;
  // A relative entry in PATH would be looked up from the satellite's working directory, not from
  // the driver's.
  std::string govc_dir = Absolute(opts.govc_dir);
  // Checked up front because PATH is searched in order: without the fake in its directory, a real
  // govc further along could be run instead.
  if (access((govc_dir + "/govc").c_str(), X_OK) != 0) {
    return Error::New("no executable fake govc in " + govc_dir);
  }
  // The log needs a directory of its own, since its path goes into the satellite's environment
  // before `StartRig` has created the rig's directory.
  Expected<std::string> dir = FreshDir(opts, "vmware-log");
  if (!dir.ok()) return dir.error();
  const std::string log = *dir + "/govc.log";
  const char* path = getenv("PATH");
  Rig rig;
  Status st = StartRig(opts, "vmware", &rig,
                       {"PATH=" + govc_dir + ":" + (path ? path : "/usr/bin:/bin"),
                        "FAKE_GOVC_VMS=" + std::to_string(kMachines), "FAKE_GOVC_LOG=" + log});
  if (!st.ok()) return st;

  // Counts the vm.info calls in the whole log, which grows from run to run, so the caller
  // subtracts the count from before. A log that cannot be read, such as one not yet created,
  // counts as 0. Stepping on by one character lets the newline that ends one match begin the next.
  auto vm_info_runs = [&]() -> int {
    Expected<std::string> text = ReadFile(log);
    if (!text.ok()) return 0;
    int n = 0;
    for (size_t at = 0; (at = text->find("\narg vm.info\n", at)) != std::string::npos; at++) n++;
    return n;
  };
  const std::string params =
      R"({"host":"vcenter.bench.example","username":"bench","password":"bench-pass","timeout":120})";
  constexpr int kRuns = 5;
  std::vector<double> times;
  long peak = 0;
  int wrong_batches = 0;
  for (int i = 0; i < kRuns; i++) {
    // Resetting before each discovery makes each peak that run's own; the largest of them is kept
    // for the report.
    if (Status rs = rig.sat->ResetPeak(); !rs.ok()) return rs;
    int before = vm_info_runs();
    // The driver waits 150 s, longer than the 120 s given to the job, so that a timeout in the
    // satellite can come back as its own error.
    Expected<double> t =
        TimedJob(rig.server, "vmware_list_vms", params, 150s, [](const json::Value& r) -> Status {
          if (Member(r, "vms").array.size() != kMachines) {
            return Error::New("expected 1000 machines, got " +
                              std::to_string(Member(r, "vms").array.size()));
          }
          return Status::Ok();
        });
    if (!t.ok()) return t.error().Wrap("vmware_list_vms job");
    // One vm.info run is expected for every 50 machines: 1000 / 50 = 20. The 20 and the 1,000 in
    // the report's labels, and the 1000 in the error above, are plain text and must follow any
    // change of `kMachines`.
    if (vm_info_runs() - before != kMachines / 50) wrong_batches++;
    times.push_back(*t);
    Expected<MemoryFigures> mem = rig.sat->Memory();
    if (mem.ok()) peak = std::max(peak, mem->peak_kib);
  }
  report.Add(
      "VMware discovery of 1,000 machines through the fake govc: job round trip (median of " +
          std::to_string(kRuns) + ")",
      Fixed(Median(times) / 1000.0, 3) + " s (min " + Fixed(Percentile(times, 1) / 1000.0, 3) +
          ", max " + Fixed(Percentile(times, 100) / 1000.0, 3) + ")");
  report.Add("VMware discovery: discoveries with exactly 20 vm.info runs",
             std::to_string(kRuns - wrong_batches) + " of " + std::to_string(kRuns), "all",
             wrong_batches == 0 ? "met" : "missed");
  report.Add("VMware discovery: satellite peak resident memory (VmHWM, largest of the runs)",
             MiB(peak));
  return Status::Ok();
}

namespace {

// A file of `size` bytes whose first `head` bytes are lines of text and the rest a hole.
Status MakeSparseFile(const std::string& path, off_t size, size_t head) {
  std::string text;
  const std::string line = "2024-01-01T00:00:00Z bench log line with some ordinary text in it\n";
  while (text.size() < head) text += line;
  // The loop adds whole lines and so may overshoot; the cut brings the text to exactly `head`
  // bytes, perhaps in mid-line. With head = 0 the text stays empty and the file is all hole.
  text.resize(head);
  if (Status st = WriteFileTruncate(path, text, 0644); !st.ok()) return st;
  // Extends the file past its text. The added range reads as zeros but takes almost no disk space,
  // so a 1 GiB file is quick to make. It must follow the write, which sets the file's length anew.
  if (truncate(path.c_str(), size) != 0) return Error::Sys("truncate", path, errno);
  return Status::Ok();
}

}  // namespace

Status RunCustom(const Options& opts, Report& report) {
  constexpr off_t kGiB = off_t{1} << 30;
  Expected<std::string> files = FreshDir(opts, "custom-files");
  if (!files.ok()) return files.error();
  // The head of 1 << 20 = 1048576 bytes equals `max_bytes` of `bench_read`, so a limited read of
  // this file gets nothing but text, and one of zeros.bin nothing but NUL bytes.
  if (Status st = MakeSparseFile(*files + "/text-head.log", kGiB, 1 << 20); !st.ok()) return st;
  if (Status st = MakeSparseFile(*files + "/zeros.bin", kGiB, 0); !st.ok()) return st;

  // HUB and FILES are placeholders filled in below. The two programs set no output limit, so the
  // default applies, and the sizes expected by the checks rest on it.
  std::string config =
      R"({"hub_url":"HUB","agent_id":"bench-satellite","auth_token":"bench-token",)"
      R"("private_key_path":"kestrovan-satellite.key","commands":{)"
      R"("bench_output":{"executable":"/bin/sh","args":["-c",)"
      R"("yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde | head -c 1073741824"],)"
      R"("timeout_seconds":120},)"
      R"("bench_zeros":{"executable":"/bin/sh","args":["-c","head -c 1073741824 /dev/zero"],)"
      R"("timeout_seconds":120},)"
      R"("bench_read":{"type":"file_read","allowed_paths":["FILES/*"],)"
      R"("max_bytes":1048576}}})";
  Rig rig;
  // The hub URL is known only once the server listens: start it first, then write the config.
  Expected<std::string> dir = FreshDir(opts, "custom");
  if (!dir.ok()) return dir.error();
  rig.dir = *dir;
  if (Status st = rig.server.Start(); !st.ok()) return st;
  // The search is case-sensitive, so it passes over "hub_url" and hits the placeholder. Both
  // placeholders must stay in the template: `replace` throws when `find` comes back empty-handed.
  config.replace(config.find("HUB"), 3, rig.server.URL());
  config.replace(config.find("FILES"), 5, *files);
  Expected<std::unique_ptr<Process>> sat = StartSatelliteWithConfig(opts, rig.dir, config);
  if (!sat.ok()) return sat.error();
  rig.sat = std::move(*sat);
  if (!rig.server.WaitForPeer(1, 10s)) {
    return Error::New("the satellite did not connect (see " + rig.dir + "/satellite.log)");
  }
  Expected<MemoryFigures> before = rig.sat->Memory();
  if (!before.ok()) return before.error();
  report.Add("custom commands: satellite resident memory when connected, before the jobs",
             MiB(before->rss_kib));

  // One job with its check; a `target_mib` of 0 means that the peak is reported without a target.
  struct Job {
    std::string label, method, params;
    double target_mib;
    Check check;
  };
  // The path is quoted by the JSON helper, so special characters in the directory's name are
  // escaped. It starts with the same directory that replaces FILES in the allow list.
  auto read_params = [&](const std::string& name) {
    std::string p = "{\"path\":";
    json::AppendQuoted(p, *files + "/" + name);
    return p + "}";
  };
  const std::vector<Job> jobs = {
      {"program writing 1 GiB to standard output (default limit 512 KiB)", "bench_output", "{}", 16,
       [](const json::Value& r) -> Status {
         // Expects 512 KiB of output plus the 15-byte marker, 524288 + 15 = 524303 bytes. The size
         // is tested before `compare`, so `out.size() - 15` cannot wrap around on a short output.
         const std::string& out = Member(r, "stdout").string;
         if (Member(r, "exit_code").number != 0 || out.size() != 524288 + 15 ||
             out.compare(out.size() - 15, 15, "\n...[truncated]") != 0) {
           return Error::New("unexpected result: exit_code " +
                             json::TextForm(Member(r, "exit_code")) + ", stdout of " +
                             std::to_string(out.size()) + " bytes");
         }
         return Status::Ok();
       }},
      {"program writing 1 GiB of NUL bytes (default limit 512 KiB; the answer escapes each NUL)",
       "bench_zeros", "{}", 16,
       [](const json::Value& r) -> Status {
         // JSON writes a NUL as a six-character escape, so the 524288 bytes kept become about 3
         // MiB in the answer. The size test comes first, so `out[0]` is read only when there is
         // output.
         const std::string& out = Member(r, "stdout").string;
         if (Member(r, "exit_code").number != 0 || out.size() != 524288 + 15 || out[0] != '\0') {
           return Error::New("unexpected result: exit_code " +
                             json::TextForm(Member(r, "exit_code")) + ", stdout of " +
                             std::to_string(out.size()) + " bytes");
         }
         return Status::Ok();
       }},
      {"file read of a 1 GiB file, max_bytes 1 MiB (1 MiB of text, then a hole)", "bench_read",
       read_params("text-head.log"), 0,
       [](const json::Value& r) -> Status {
         // The read must stop at the limit of 1048576 bytes and say so, while still reporting the
         // full size of 1 GiB; a double holds both numbers exactly.
         if (Member(r, "read_bytes").number != 1048576 || !Member(r, "truncated").boolean ||
             Member(r, "size_bytes").number != 1073741824.0) {
           return Error::New("unexpected file read result " + json::TextForm(r).substr(0, 200));
         }
         return Status::Ok();
       }},
      {"file read of a 1 GiB sparse file of zeros, max_bytes 1 MiB (answer escapes each NUL)",
       "bench_read", read_params("zeros.bin"), 0,
       [](const json::Value& r) -> Status {
         if (Member(r, "read_bytes").number != 1048576 || !Member(r, "truncated").boolean) {
           return Error::New("unexpected file read result " + json::TextForm(r).substr(0, 200));
         }
         return Status::Ok();
       }},
  };
  for (const Job& job : jobs) {
    // The jobs share one satellite, and a reset brings the mark down to what is resident at that
    // moment, not to zero. Memory kept from an earlier job therefore counts in a later job's peak,
    // and the order of the list matters.
    if (Status st = rig.sat->ResetPeak(); !st.ok()) return st;
    Expected<double> t = TimedJob(rig.server, job.method, job.params, 150s, job.check);
    if (!t.ok()) return t.error().Wrap(job.label);
    Expected<MemoryFigures> mem = rig.sat->Memory();
    if (!mem.ok()) return mem.error();
    std::string label = job.label + ": satellite peak resident memory (VmHWM)";
    if (job.target_mib > 0) {
      report.AddChecked(label, static_cast<double>(mem->peak_kib) / 1024.0, "MiB", job.target_mib);
    } else {
      report.Add(label, MiB(mem->peak_kib));
    }
    report.Add(job.label + ": job round trip", Fixed(*t / 1000.0, 2) + " s");
  }
  (void)rig.sat->Stop(10s);
  (void)RemoveAll(*files);
  return Status::Ok();
}

}  // namespace kestrovan::bench
