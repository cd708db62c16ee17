// Scenarios of the hub link: start-up, the idle footprint and request dispatch under load.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/driver.h"
#include "bench/sample_result.h"
#include "common/metrics/schedule.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "tools/hub/hub.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

// Time from the spawn of the satellite to the hub having read its whole upgrade request; ten
// first starts (a new key pair is generated) and ten later starts (the key is loaded).
Status RunStartup(const Options& opts, Report& report) {
  WsServer server;
  if (Status st = server.Start(); !st.ok()) return st;
  constexpr int kRuns = 10;
  std::vector<double> first_start, later_start, first_accept, later_accept;
  int bad_exits = 0;
  for (int i = 0; i < kRuns; i++) {
    // One folder per outer iteration, shared by its two rounds: round 0 starts in an empty folder
    // and leaves its key there, round 1 starts the satellite again on the same folder and finds
    // it. A fresh folder per round would turn the later starts into first starts.
    Expected<std::string> dir = FreshDir(opts, "startup/run-" + std::to_string(i));
    if (!dir.ok()) return dir.error();
    for (int round = 0; round < 2; round++) {
      // The number of the expected peer is fixed before the spawn. Read afterwards, the count
      // could already include the new satellite, and the wait would then be for a peer that never
      // comes.
      uint64_t number = server.PeerCount() + 1;
      auto sat = StartSatellite(opts, *dir, server.URL());
      if (!sat.ok()) return sat.error();
      std::optional<PeerInfo> peer = server.WaitForPeer(number, 10s);
      if (!peer) return Failed("the satellite did not connect within 10 s", *dir);
      // Both times are measured from the same origin, the start of the process, so the accept time
      // is a part of the request time and the difference between them is what passes between the
      // connection and the complete request.
      double request_ms = Millis(peer->request_read - (*sat)->started());
      double accept_ms = Millis(peer->accepted - (*sat)->started());
      (round == 0 ? first_start : later_start).push_back(request_ms);
      (round == 0 ? first_accept : later_accept).push_back(accept_ms);
      // A failed stop and a non-zero exit status are counted alike and do not end the scenario.
      // The timings of such a run were pushed above and stay in the medians; the count is reported
      // out of 2 x 10 = 20 runs.
      Expected<int> exit = (*sat)->Stop(10s);
      if (!exit.ok() || *exit != 0) bad_exits++;
      // The next round starts once the server has seen this peer leave, or after 5 s at the
      // latest, so that two satellites do not normally overlap.
      server.WaitNoPeer(5s);
    }
  }
  auto spread = [](const std::vector<double>& v) {
    return "min " + Fixed(Percentile(v, 1), 1) + ", max " + Fixed(Percentile(v, 100), 1) + " ms";
  };
  report.AddChecked("start to upgrade request read, key loaded (median of 10)", Median(later_start),
                    "ms", 50, false, 1);
  report.Add("  spread, key loaded", spread(later_start));
  report.AddChecked("start to upgrade request read, first start: key pair generated (median of 10)",
                    Median(first_start), "ms", 50, false, 1);
  report.Add("  spread, first start", spread(first_start));
  report.Add("start to TCP connection accepted, key loaded (median of 10)",
             Fixed(Median(later_accept), 1) + " ms");
  report.Add("runs that did not end with exit status 0 after SIGTERM",
             std::to_string(bad_exits) + " of " + std::to_string(2 * kRuns), "0",
             bad_exits == 0 ? "met" : "missed");
  return Status::Ok();
}

namespace {

// What MeasureIdle brings back from one run. The memory fields are snapshots taken after the
// window, the two CPU fields are differences across it, and `window` is the measured length they
// have to be divided by, not the nominal one.
struct IdleFigures {
  MemoryFigures mem;
  // This and `uss_kib` stay 0 when their reading fails, which does not fail the run; a 0 in the
  // table therefore means "not read".
  long pss_kib = 0;
  long uss_kib = 0;
  std::string largest;   // the mappings with the most resident memory
  // The kernel counts these times in clock ticks, commonly 10 ms each, so a short window gives a
  // coarse figure: 0.1% of one core over 60 s is 60 ms, or about six ticks. The schedstat figure
  // below has a much finer unit.
  double cpu_stat = 0;   // seconds, /proc/PID/stat
  double cpu_sched = 0;  // seconds, schedstat of the live threads
  double window = 0;     // seconds
  // Counted from the start of the hub, so pongs that arrive before the window opens are included.
  int pongs = 0;
  // Taken from the hub's list of connections, while `still_open` comes from its count of open
  // ones. RunIdle needs both: after a drop and a reconnect one connection is open again, and only
  // the length of the list tells that there were two.
  size_t connections = 0;
  bool still_open = false;
};

// Runs one satellite connected to the bundled hub for `window` and measures it.
Expected<IdleFigures> MeasureIdle(const Options& opts, const std::string& dir, HubOptions hub_opts,
                                  Clock::duration window,
                                  const std::vector<std::string>& extra_args) {
  // Declared before the hub because the callback below holds a reference to it: locals are
  // destroyed in reverse order, so the counter outlives the hub on each return path. It is atomic
  // so that the callback may run on another thread than the one that loads it.
  std::atomic<int> pongs{0};
  hub_opts.on_event = [&](const std::string& line) {
    if (line.rfind("pong from", 0) == 0) pongs++;
  };
  // The hub precedes the satellite here too, so on an early return the satellite's handle is
  // destroyed while the hub still exists.
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st.error();
  auto sat = StartSatellite(opts, dir, hub.URL(), {}, extra_args);
  if (!sat.ok()) return sat.error();
  if (!hub.WaitFor([&] { return hub.OpenConnections() == 1; }, 10s)) {
    return Failed("the satellite did not connect to the bundled hub within 10 s", dir);
  }
  // Let the start-up work settle before the window opens.
  std::this_thread::sleep_for(1s);
  // The first CPU readings come just before t0 and the second ones just before t1, so the time
  // spent on reading is nearly the same at both ends and hardly shifts the ratio of CPU time to
  // window.
  Expected<double> cpu0 = (*sat)->CpuSeconds();
  Expected<double> sched0 = (*sat)->SchedCpuSeconds();
  Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(window);
  Expected<double> cpu1 = (*sat)->CpuSeconds();
  Expected<double> sched1 = (*sat)->SchedCpuSeconds();
  Clock::time_point t1 = Clock::now();
  Expected<MemoryFigures> mem = (*sat)->Memory();
  // These readings are required, since a missing one would leave nothing to subtract or report. A
  // process that died in the window shows up here as a failed reading, not as a footprint of zero.
  if (!cpu0.ok() || !cpu1.ok() || !sched0.ok() || !sched1.ok() || !mem.ok()) {
    return Failed("the satellite ended during the idle window", dir);
  }
  IdleFigures f;
  f.mem = *mem;
  // The remaining readings need the live process and the open connection, so they all come before
  // Stop. They are optional: a failure leaves the default of the field.
  Expected<long> pss = (*sat)->PssKib();
  if (pss.ok()) f.pss_kib = *pss;
  Expected<long> uss = (*sat)->UssKib();
  if (uss.ok()) f.uss_kib = *uss;
  Expected<std::string> largest = (*sat)->LargestMappings(5);
  if (largest.ok()) f.largest = *largest;
  f.window = Seconds(t1 - t0);
  f.cpu_stat = *cpu1 - *cpu0;
  f.cpu_sched = *sched1 - *sched0;
  // With a ping every 30 s, the second one falls 60 s after the connection. The settling second
  // puts this reading at about 61 s, which leaves the second pong time to arrive before it is
  // counted.
  f.pongs = pongs.load();
  f.connections = hub.Connections().size();
  f.still_open = hub.OpenConnections() == 1;
  (void)(*sat)->Stop(10s);
  hub.Stop();
  return f;
}

// The idle footprint of one binary: 60 s over ws, then (with a certificate) 30 s over wss.
struct IdleRuns {
  IdleFigures ws;
  std::optional<IdleFigures> wss;
};

Expected<IdleRuns> MeasureIdleRuns(const Options& opts, const std::string& dir,
                                   const HubOptions& hub_opts,
                                   const std::optional<HubOptions>& tls_opts) {
  // The two runs follow one another in the same folder, so the wss run starts with whatever the ws
  // run left there. `wss` ends up set exactly when `tls_opts` was given, because a failed wss run
  // fails the whole call; RunIdle relies on this to tell "skipped" from "failed".
  IdleRuns runs;
  Expected<IdleFigures> ws = MeasureIdle(opts, dir, hub_opts, 60s, {});
  if (!ws.ok()) return ws.error();
  runs.ws = *ws;
  if (tls_opts) {
    Expected<IdleFigures> wss = MeasureIdle(opts, dir, *tls_opts, 30s, {"-insecure"});
    if (!wss.ok()) return wss.error();
    runs.wss = *wss;
  }
  return runs;
}

// Adds a plus sign to growth only. A decrease gets its minus sign from the number itself, and zero
// is printed without a sign.
std::string SignedMiB(long kib) {
  std::string out(kib > 0 ? "+" : "");
  out += MiB(kib);
  return out;
}

// Three views of the same pages, in KiB: RSS counts shared pages in full, PSS divides them among
// the processes that map them, USS leaves them out. With 4000 KiB private and 2000 KiB shared by
// two processes, RSS is 6000, PSS 5000 and USS 4000.
struct Footprint {
  long rss_kib = 0, pss_kib = 0, uss_kib = 0;
};

std::string FootprintText(const Footprint& f) {
  return "RSS " + MiB(f.rss_kib) + ", PSS " + MiB(f.pss_kib) + ", USS " + MiB(f.uss_kib);
}

// All or nothing, unlike the optional readings in MeasureIdle: a zero put in for a failed reading
// would go into the medians and the difference as if it were a measurement. The caller replaces
// the error text with one that names the binary.
Expected<Footprint> FootprintOf(const Process& p) {
  Expected<MemoryFigures> mem = p.Memory();
  Expected<long> pss = p.PssKib();
  Expected<long> uss = p.UssKib();
  if (!mem.ok() || !pss.ok() || !uss.ok()) return Error::New("the process has ended");
  return Footprint{mem->rss_kib, *pss, *uss};
}

// The satellite and the earlier binary connected side by side to one hub for `window`, each in a
// folder of its own, and their footprints read at the same moments: both see the same other
// processes sharing the libraries (which move PSS and USS from one minute to the next), so the
// difference is the binaries' own. Three readings a second apart; the medians.
Expected<std::pair<Footprint, Footprint>> MeasureIdleSideBySide(
    const Options& opts, const std::string& name, HubOptions hub_opts, Clock::duration window,
    const std::vector<std::string>& extra_args) {
  Expected<std::string> dir = FreshDir(opts, name);
  Expected<std::string> before_dir = FreshDir(opts, name + "-before");
  if (!dir.ok()) return dir.error();
  if (!before_dir.ok()) return before_dir.error();
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st.error();
  auto sat = StartSatellite(opts, *dir, hub.URL(), {}, extra_args);
  if (!sat.ok()) return sat.error();
  // The earlier binary gets the caller's arguments as well, so that both run under the same flags
  // (such as -insecure over wss), and an id of its own on top of them.
  std::vector<std::string> before_args = extra_args;
  before_args.insert(before_args.end(), {"-id", "bench-satellite-before"});
  auto before = StartSatellite(BeforeOptions(opts), *before_dir, hub.URL(), {}, before_args);
  if (!before.ok()) return before.error();
  // Waits for both connections at once; a count of 1 cannot tell which of the two is missing, so
  // the message names neither.
  if (!hub.WaitFor([&] { return hub.OpenConnections() == 2; }, 10s)) {
    return Failed("the two satellites did not both connect within 10 s", *dir);
  }
  // One second to settle and then the window, in a single sleep. No CPU time is taken here, so
  // nothing has to be read at the opening of the window. The three readings fall at about 0, 1 and
  // 2 s after its end.
  std::this_thread::sleep_for(1s + window);
  // One vector per figure, in the order RSS, PSS, USS; the pushes and the `median` lambda below
  // both depend on this order.
  std::vector<double> mine[3], theirs[3];
  for (int i = 0; i < 3; i++) {
    if (i > 0) std::this_thread::sleep_for(1s);
    Expected<Footprint> a = FootprintOf(**sat);
    Expected<Footprint> b = FootprintOf(**before);
    if (!a.ok()) return Failed("the satellite ended during the idle window", *dir);
    if (!b.ok()) return Failed("the earlier binary ended during the idle window", *before_dir);
    // The arrays decay to pointers inside the pairs, so `v` points at the first vector of `mine`
    // or `theirs` and the pushes reach the originals, although `f` and the pair itself are copies.
    // Holding the vectors by value here would lose each reading.
    for (auto [f, v] : {std::pair{*a, mine}, std::pair{*b, theirs}}) {
      v[0].push_back(static_cast<double>(f.rss_kib));
      v[1].push_back(static_cast<double>(f.pss_kib));
      v[2].push_back(static_cast<double>(f.uss_kib));
    }
  }
  // Takes the median of each figure separately, so the RSS and the PSS returned may come from
  // different readings. Readings of 1000, 1010 and 1004 KiB give 1004, and a single outlier has no
  // effect.
  auto median = [](std::vector<double>* v) {
    return Footprint{std::lround(Median(v[0])), std::lround(Median(v[1])),
                     std::lround(Median(v[2]))};
  };
  (void)(*sat)->Stop(10s);
  (void)(*before)->Stop(10s);
  hub.Stop();
  // This binary first, the earlier one second; ReportSideBySide takes its arguments in the same
  // order, and swapping them would reverse the signs of the difference.
  return std::pair{median(mine), median(theirs)};
}

void ReportSideBySide(Report& report, const std::string& name, const Footprint& now,
                      const Footprint& then) {
  report.Add(name + ": earlier binary (--before), side by side", FootprintText(then));
  report.Add(name + ": this binary, side by side", FootprintText(now));
  // Subtracts in KiB and converts afterwards, so the difference is rounded once and may deviate in
  // the last digit from the difference of the two printed lines above.
  report.Add(name + ": this binary less the earlier",
             "RSS " + SignedMiB(now.rss_kib - then.rss_kib) + ", PSS " +
                 SignedMiB(now.pss_kib - then.pss_kib) + ", USS " +
                 SignedMiB(now.uss_kib - then.uss_kib));
}

}  // namespace

// The footprint of a satellite that only holds its connection: 60 s over ws against the bundled
// hub (which pings every 30 s), then 30 s over wss with a self-signed certificate. With an
// earlier binary (--before), the two run side by side over each transport, and the table shows
// both footprints and their difference.
Status RunIdle(const Options& opts, Report& report) {
  Expected<std::string> dir = FreshDir(opts, "idle");
  if (!dir.ok()) return dir.error();
  HubOptions hub_opts;
  hub_opts.token = "bench-token";
  hub_opts.require_signature = true;

  // wss: the hub's certificate is self-signed, so the satellite runs with -insecure.
  std::optional<HubOptions> tls_opts;
  // Holds the reason for leaving out wss. A missing openssl or a failed run of it sets this text
  // and leaves `tls_opts` empty, and the scenario goes on with ws alone instead of failing.
  std::string wss_skipped;
  if (Expected<std::string> path = LookPath("openssl"); !path.ok()) {
    wss_skipped = path.error().message();
  } else {
    ChildSpec openssl;
    openssl.path = *path;
    // -nodes leaves the private key without a passphrase, so nothing has to prompt for one. One
    // day of validity is ample for a run that lasts minutes.
    openssl.argv = {"openssl",  "req",
                    "-x509",    "-newkey",
                    "rsa:2048", "-nodes",
                    "-days",    "1",
                    "-subj",    "/CN=127.0.0.1",
                    "-keyout",  *dir + "/hub.key",
                    "-out",     *dir + "/hub.crt"};
    // The limit keeps a hanging openssl from blocking the benchmark; reaching it should end in the
    // same "could not make a certificate" branch as any other failure.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    Expected<ChildResult> made = RunChild(ctx, openssl);
    cancel();
    if (!made.ok() || !made->success()) {
      wss_skipped = "openssl could not make a certificate";
    } else {
      // Copied from the ws options, so the token and the signature requirement are the same over
      // both transports and the transport is what differs.
      tls_opts = hub_opts;
      tls_opts->tls_cert_file = *dir + "/hub.crt";
      tls_opts->tls_key_file = *dir + "/hub.key";
    }
  }

  Expected<IdleRuns> runs = MeasureIdleRuns(opts, *dir, hub_opts, tls_opts);
  if (!runs.ok()) return runs.error();
  const IdleFigures& ws = runs->ws;
  report.AddChecked("idle 60 s over ws: resident memory (VmRSS) at the end",
                    static_cast<double>(ws.mem.rss_kib) / 1024.0, "MiB", 6);
  report.Add("idle 60 s over ws: of which private (RssAnon) / mapped files (RssFile)",
             MiB(ws.mem.rss_anon_kib) + " / " + MiB(ws.mem.rss_file_kib));
  report.Add("idle 60 s over ws: largest resident mappings", ws.largest);
  report.Add("idle 60 s over ws: proportional set size (Pss: shared pages divided among users)",
             MiB(ws.pss_kib));
  report.Add("idle 60 s over ws: unique set size (USS: Private_Clean + Private_Dirty)",
             MiB(ws.uss_kib));
  report.Add("idle 60 s over ws: peak resident memory since start (VmHWM)", MiB(ws.mem.peak_kib));
  report.Add("idle 60 s over ws: threads", std::to_string(ws.mem.threads));
  // CPU seconds over measured seconds, as a percentage of one core: 0.03 s in a 60 s window is
  // 0.05%.
  report.AddChecked("idle 60 s over ws: CPU time, utime+stime of /proc/PID/stat, % of one core",
                    100.0 * ws.cpu_stat / ws.window, "%", 0.1, false, 3);
  report.Add("idle 60 s over ws: CPU time, schedstat of the threads",
             Fixed(ws.cpu_sched * 1000, 2) + " ms in " + Fixed(ws.window, 1) +
                 " s = " + Fixed(100.0 * ws.cpu_sched / ws.window, 4) + "% of one core");
  // Met only with two pongs or more, exactly one connection in the hub's list and that one still
  // open. A satellite that dropped out and came back would have two connections and miss, even
  // though it is connected at the end.
  report.Add("idle 60 s over ws: hub pings answered with pongs; connections made",
             std::to_string(ws.pongs) + " pongs; " + std::to_string(ws.connections) +
                 " connection" + (ws.still_open ? ", still open" : ", closed"),
             "2 pongs; 1 connection, still open",
             ws.pongs >= 2 && ws.connections == 1 && ws.still_open ? "met" : "missed");
  if (runs->wss) {
    const IdleFigures& wss = *runs->wss;
    report.AddChecked("idle 30 s over wss (-insecure): resident memory (VmRSS) at the end",
                      static_cast<double>(wss.mem.rss_kib) / 1024.0, "MiB", 6);
    report.Add("idle 30 s over wss: of which private (RssAnon) / mapped files (RssFile)",
               MiB(wss.mem.rss_anon_kib) + " / " + MiB(wss.mem.rss_file_kib));
    report.Add("idle 30 s over wss: proportional set size (Pss)", MiB(wss.pss_kib));
    report.Add("idle 30 s over wss: unique set size (USS: Private_Clean + Private_Dirty)",
               MiB(wss.uss_kib));
    report.AddChecked("idle 30 s over wss: CPU time, utime+stime, % of one core",
                      100.0 * wss.cpu_stat / wss.window, "%", 0.1, false, 3);
  } else {
    report.Add("idle over wss", "skipped: " + wss_skipped);
  }

  // The side-by-side part starts new processes in folders of their own and takes none of its
  // figures from the runs above, so the numbers of this binary appear twice and need not agree
  // exactly.
  if (opts.before.empty()) return Status::Ok();
  auto ws_pair = MeasureIdleSideBySide(opts, "idle-ws-pair", hub_opts, 60s, {});
  if (!ws_pair.ok()) return ws_pair.error();
  ReportSideBySide(report, "idle 60 s over ws", ws_pair->first, ws_pair->second);
  if (tls_opts) {
    auto wss_pair = MeasureIdleSideBySide(opts, "idle-wss-pair", *tls_opts, 30s, {"-insecure"});
    if (!wss_pair.ok()) return wss_pair.error();
    ReportSideBySide(report, "idle 30 s over wss", wss_pair->first, wss_pair->second);
  }
  return Status::Ok();
}

// Ten minutes idle over ws with what an operator turns on: the status file (rewritten every
// 20 s) and the service manager's watchdog (fed every 10 s, on a datagram socket of the driver).
// CPU over the whole window, and the resident memory after the first minute and at the end.
Status RunIdleLong(const Options& opts, Report& report) {
  Expected<std::string> dir = FreshDir(opts, "idle-long");
  if (!dir.ok()) return dir.error();
  const std::string sock_path = *dir + "/notify.sock";
  // Opened and bound before the satellite starts, because the satellite is told the path in its
  // environment and datagrams sent to a path that nobody has bound would be lost.
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Error::Sys("socket", "notify", errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` and not `>`: the copy below leaves out the terminating zero, and the zeroed `addr`
  // supplies it only if at least one byte of sun_path remains free.
  if (sock_path.size() >= sizeof(addr.sun_path)) {
    close(sock);
    return Error::New("the work folder's path is too long for a socket");
  }
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, since close() may overwrite errno before the error is built.
    int err = errno;
    close(sock);
    return Error::Sys("bind", sock_path, err);
  }
  std::atomic<bool> reading{true};
  std::atomic<int> watchdogs{0};
  std::thread reader([&] {
    // A receive timeout of 0.2 s. Without it recv() could block for good once the satellite has
    // stopped sending, and the thread would never look at `reading` again, so the join in Closer
    // would hang.
    timeval tv{0, 200000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[4096];
    while (reading) {
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      // A datagram counts only if its whole text is WATCHDOG=1; one that carries anything else is
      // read and dropped. A timeout gives n = -1 and simply leads to the next look at `reading`.
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == "WATCHDOG=1") watchdogs++;
    }
  });
  // Ends the reader on each return path from here on; destroying a std::thread that is still
  // joinable would terminate the program. The order matters: flag, join, then close, so that
  // recv() is never called on a descriptor that is closed or already reused. Being declared before
  // the hub and the satellite, it is also destroyed after them.
  struct Closer {
    std::atomic<bool>& reading;
    std::thread& reader;
    int sock;
    ~Closer() {
      reading = false;
      reader.join();
      close(sock);
    }
  } closer{reading, reader, sock};

  HubOptions hub_opts;
  hub_opts.token = "bench-token";
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st;
  // WATCHDOG_USEC is in microseconds: 20000000 is a limit of 20 s, and a notification every 10 s
  // is half of it.
  auto sat = StartSatellite(opts, *dir, hub.URL(),
                            {"NOTIFY_SOCKET=" + sock_path, "WATCHDOG_USEC=20000000"});
  if (!sat.ok()) return sat.error();
  if (!hub.WaitFor([&] { return hub.OpenConnections() == 1; }, 10s)) {
    return Failed("the satellite did not connect to the bundled hub within 10 s", *dir);
  }
  std::this_thread::sleep_for(1s);
  Expected<double> cpu0 = (*sat)->CpuSeconds();
  Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(60s);
  Expected<MemoryFigures> first = (*sat)->Memory();
  // An absolute deadline, so the time spent on the reading after the first minute is not added:
  // the window closes 600 s after t0, not 60 s plus a reading plus 540 s.
  std::this_thread::sleep_until(t0 + 600s);
  Expected<double> cpu1 = (*sat)->CpuSeconds();
  Expected<MemoryFigures> last = (*sat)->Memory();
  Clock::time_point t1 = Clock::now();
  if (!cpu0.ok() || !cpu1.ok() || !first.ok() || !last.ok()) {
    return Failed("the satellite ended during the idle window", *dir);
  }
  // Looked up while the satellite is still running, so that nothing it does on shutdown can affect
  // the result.
  Expected<FileInfo> status = Stat(*dir + "/kestrovan-satellite-status.json");
  (void)(*sat)->Stop(10s);
  hub.Stop();
  const double window = Seconds(t1 - t0);
  report.AddChecked("idle 10 min over ws, status file and watchdog on: CPU, % of one core",
                    100.0 * (*cpu1 - *cpu0) / window, "%", 0.1, false, 3);
  // Signed: memory given back after the first minute makes this negative. Measuring from the first
  // minute on keeps the growth of the start-up out of it.
  const double growth = static_cast<double>(last->rss_kib - first->rss_kib);
  report.AddChecked("idle 10 min: resident memory at the end minus after the first minute (" +
                        MiB(first->rss_kib) + " -> " + MiB(last->rss_kib) + ")",
                    growth, "KiB", 64, false, 0);
  // 600 s at one notification per 10 s make about 60; the check accepts 55 or more, which leaves
  // room for a few that are late or missing.
  report.Add("idle 10 min: watchdog notifications received (every 10 s); status file",
             std::to_string(watchdogs.load()) + "; " +
                 (status.ok() ? std::to_string(status->size) + " bytes" : "missing"),
             "about 60; present", watchdogs >= 55 && status.ok() ? "met" : "missed");
  return Status::Ok();
}

// Answered requests per second and round trips for an unknown method, from a load generator
// that keeps a window of requests outstanding; the same generator against the echo client gives
// the ceiling of the stack.
namespace {

struct LoadRun {
  LoadResult load;
  double peer_cpu_s = 0;    // CPU time of the peer (satellite or echo client) over the run
  double driver_cpu_s = 0;  // CPU time of this driver (the load generator) over the run
  long peer_switches = 0;   // context switches of the peer's threads over the run
  MemoryFigures peer_mem;   // after the run; the peak is that of the run
};

// RUSAGE_SELF covers all threads of this process but not its children, so the CPU time of the
// satellite or the echo client is not mixed in. 2 s and 500000 us come out as 2.5.
double DriverCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// `peer` serves only for the process figures; RunLoad is not told which peer to use. The caller
// must therefore have exactly this process connected to `server`, or the load and the figures
// would belong to different processes.
Expected<LoadRun> MeasureLoad(WsServer& server, Process& peer, int window,
                              const std::string& expect) {
  (void)peer.ResetPeak();
  LoadSpec load;
  load.window = window;
  load.expect = expect;
  // The readings before and after enclose the whole of RunLoad, warm-up included, which is why
  // CpuText adds the warm-up to the measured seconds. Failed readings leave 0 in the result; only
  // a failed load fails the run.
  Expected<double> peer0 = peer.CpuSeconds();
  Expected<long> switches0 = peer.ContextSwitches();
  double driver0 = DriverCpuSeconds();
  Expected<LoadResult> r = server.RunLoad(load);
  if (!r.ok()) return r.error();
  Expected<double> peer1 = peer.CpuSeconds();
  Expected<long> switches1 = peer.ContextSwitches();
  LoadRun run;
  if (switches0.ok() && switches1.ok()) run.peer_switches = *switches1 - *switches0;
  run.driver_cpu_s = DriverCpuSeconds() - driver0;
  if (peer0.ok() && peer1.ok()) run.peer_cpu_s = *peer1 - *peer0;
  Expected<MemoryFigures> mem = peer.Memory();
  if (mem.ok()) run.peer_mem = *mem;
  run.load = std::move(*r);
  return run;
}

// CPU per answer in microseconds, and as a share of one core over the whole run.
std::string CpuText(double cpu_s, const LoadResult& r) {
  // The warm-up comes from a default LoadSpec because MeasureLoad leaves that field alone; a run
  // with another warm-up would need it passed in. With 0.5 s of warm-up, 4 s measured, 0.9 s of
  // CPU time and 90000 answers, this gives 10.0 us/answer and 20% of one core.
  double whole = std::chrono::duration<double>(LoadSpec().warmup).count() + r.seconds;
  return Fixed(r.answered ? cpu_s / static_cast<double>(r.answered) * 1e6 : 0, 1) + " us/answer (" +
         Fixed(100.0 * cpu_s / whole, 0) + "% of one core)";
}

// Pools the runs of one binary at one window: the median rate, every round trip, and per-run
// means of the CPU time and context switches.
LoadRun Pool(const std::vector<LoadRun>& runs) {
  LoadRun p;
  std::vector<double> rates;
  for (const LoadRun& r : runs) {
    rates.push_back(r.load.rate);
    p.load.sent += r.load.sent;
    p.load.answered += r.load.answered;
    p.load.measured += r.load.measured;
    p.load.wrong += r.load.wrong;
    p.load.seconds += r.load.seconds;
    p.load.latency_ms.insert(p.load.latency_ms.end(), r.load.latency_ms.begin(),
                             r.load.latency_ms.end());
    p.peer_cpu_s += r.peer_cpu_s;
    p.driver_cpu_s += r.driver_cpu_s;
    p.peer_switches += r.peer_switches;
    // The largest value of the runs, not a mean, since a peak is a worst case. Only the peak and
    // the thread count are pooled; the other memory fields of the result keep their defaults.
    p.peer_mem.peak_kib = std::max(p.peer_mem.peak_kib, r.peer_mem.peak_kib);
    p.peer_mem.threads = std::max(p.peer_mem.threads, r.peer_mem.threads);
  }
  // At least 1, so that an empty list does not divide by zero.
  const double n = static_cast<double>(std::max<size_t>(runs.size(), 1));
  p.load.rate = Median(rates);
  // Seconds, answers, CPU times and switches all become means per run together, because CpuText
  // and the per-answer figures divide one by another. `sent`, `measured` and `wrong` stay totals
  // over the runs, and `latency_ms` keeps each round trip for the percentiles.
  p.load.seconds /= n;
  p.load.answered = static_cast<uint64_t>(static_cast<double>(p.load.answered) / n);
  p.peer_cpu_s /= n;
  p.driver_cpu_s /= n;
  p.peer_switches = static_cast<long>(static_cast<double>(p.peer_switches) / n);
  return p;
}

std::string Rates(const std::vector<LoadRun>& runs) {
  std::string out;
  for (const LoadRun& r : runs) out += (out.empty() ? "" : ", ") + Fixed(r.load.rate, 0);
  return out;
}

}  // namespace

// With an earlier binary (--before), four runs of each alternate (this, earlier, earlier, this,
// twice), each a fresh satellite through the three windows, and both are reported. The machine is
// shared, so rates vary from run to run by more than the binaries differ: the comparison counts
// the satellite as no slower when its median rate is at least the earlier binary's slowest run,
// and compares the CPU time per answer, which the load of the machine moves less.
Status RunDispatch(const Options& opts, Report& report) {
  Expected<std::string> dir = FreshDir(opts, "dispatch");
  if (!dir.ok()) return dir.error();
  WsServer server;
  if (Status st = server.Start(); !st.ok()) return st;
  const std::vector<int> windows = {1, 16, 64};
  std::vector<bool> order = {false};  // false: the satellite under test; true: the earlier one
  // The positions of the two binaries add up to the same sum, 0+3+4+7 = 14 and 1+2+5+6 = 14, so a
  // steady drift of the machine's speed during the scenario weighs equally on both.
  if (!opts.before.empty()) order = {false, true, true, false, false, true, true, false};

  std::map<int, std::vector<LoadRun>> sat_runs, before_runs;
  std::map<int, LoadRun> echo_runs;
  // The server numbers its peers from 1 in the order they connect, so each start waits for the
  // next number. The count carries on through the echo client's start below.
  uint64_t peers = 0;
  for (bool before : order) {
    const std::string who = before ? "earlier binary" : "satellite";
    auto sat = StartSatellite(before ? BeforeOptions(opts) : opts, *dir, server.URL());
    if (!sat.ok()) return sat.error();
    if (!server.WaitForPeer(++peers, 10s)) return Failed("the " + who + " did not connect", *dir);
    for (int w : windows) {
      // -32601 is the JSON-RPC code for "method not found", the right answer to a method that does
      // not exist. The echo client sends the request itself back, so its runs expect the method
      // name instead.
      Expected<LoadRun> r = MeasureLoad(server, **sat, w, "\"code\":-32601");
      if (!r.ok()) {
        return Failed(who + ", window " + std::to_string(w) + ": " + r.error().message(), *dir);
      }
      (before ? before_runs : sat_runs)[w].push_back(std::move(*r));
    }
    (void)(*sat)->Stop(10s);
    // RunLoad must not meet the old connection, so the next satellite is started only after this
    // one has gone or the 5 s are over.
    server.WaitNoPeer(5s);
  }
  {
    ProcessSpec launch;
    // Made absolute because the client gets a working directory of its own, against which a
    // relative path could be resolved.
    launch.binary = Absolute(opts.echo_client);
    launch.args = {server.URL()};
    launch.workdir = *dir;
    launch.log_path = *dir + "/echo_client.log";
    auto echo = Process::Start(launch);
    if (!echo.ok()) return echo.error();
    if (!server.WaitForPeer(++peers, 10s)) return Error::New("the echo client did not connect");
    for (int w : windows) {
      Expected<LoadRun> r = MeasureLoad(server, **echo, w, "\"method\":\"bench_unknown\"");
      if (!r.ok()) return r.error().Wrap("echo client, window " + std::to_string(w));
      echo_runs[w] = std::move(*r);
    }
    server.Stop();
    (void)(*echo)->Stop(5s);
  }

  // Decided before anything indexes `before_runs`: operator[] on a map inserts missing keys, so a
  // later look at empty() could give a different answer.
  const bool compared = !before_runs.empty();
  for (int w : windows) {
    // The satellite's runs are pooled, while the echo client has a single run per window and is
    // used as it is. Without an earlier binary the pool holds one run, and its means and median
    // are that run's own values.
    const LoadRun sr = Pool(sat_runs[w]);
    const LoadRun& er = echo_runs[w];
    const LoadResult& s = sr.load;
    const LoadResult& e = er.load;
    std::string wn = "window " + std::to_string(w) + ": ";
    const std::string runs = compared ? " (median of " + std::to_string(sat_runs[w].size()) + ": " +
                                            Rates(sat_runs[w]) + ")"
                                      : "";
    // The rate is the median of the runs but the counts are totals: four runs of 4 s at 40000/s
    // print 40000/s beside 640000 answers.
    report.Add(wn + "satellite, answers per second (4 s after 0.5 s warm-up)" + runs,
               Fixed(s.rate, 0) + "/s (" + std::to_string(s.measured) + " answers, " +
                   std::to_string(s.wrong) + " wrong)");
    report.Add(wn + "echo client, messages per second",
               Fixed(e.rate, 0) + "/s (" + std::to_string(e.measured) + " echoes, " +
                   std::to_string(e.wrong) + " wrong)");
    report.AddChecked(wn + "satellite rate / echo rate", e.rate > 0 ? s.rate / e.rate : 0, "", 0.5,
                      true, 2);
    report.Add(wn + "satellite round trip p50 / p90 / max",
               Fixed(Percentile(s.latency_ms, 50), 3) + " / " +
                   Fixed(Percentile(s.latency_ms, 90), 3) + " / " +
                   Fixed(Percentile(s.latency_ms, 100), 3) + " ms");
    report.AddChecked(wn + "satellite round trip p99", Percentile(s.latency_ms, 99), "ms", 2, false,
                      3);
    report.Add(wn + "echo client round trip p50 / p99",
               Fixed(Percentile(e.latency_ms, 50), 3) + " / " +
                   Fixed(Percentile(e.latency_ms, 99), 3) + " ms");
    report.Add(wn + "CPU: satellite / echo client / load generator",
               CpuText(sr.peer_cpu_s, s) + " / " + CpuText(er.peer_cpu_s, e) + " / " +
                   CpuText(sr.driver_cpu_s, s) + " with the satellite");
    // Both arguments must cover the same span: means per run for the satellite, the single run for
    // the echo client. 72000 switches for 90000 answers print as 0.8; without answers the result
    // is 0.
    auto per = [](long n, const LoadResult& r) {
      return Fixed(r.answered ? static_cast<double>(n) / static_cast<double>(r.answered) : 0, 1);
    };
    report.Add(wn + "context switches per answer: satellite / echo client",
               per(sr.peer_switches, s) + " / " + per(er.peer_switches, e));
    report.Add(wn + "satellite peak resident memory (VmHWM) during the run; threads after",
               MiB(sr.peer_mem.peak_kib) + "; " + std::to_string(sr.peer_mem.threads));
  }
  if (!compared) return Status::Ok();
  for (int w : windows) {
    const LoadRun sr = Pool(sat_runs[w]);
    const LoadRun br = Pool(before_runs[w]);
    const LoadResult& s = sr.load;
    const LoadResult& b = br.load;
    std::string wn = "window " + std::to_string(w) + ": earlier binary (--before), ";
    report.Add(wn + "answers per second (median of " + std::to_string(before_runs[w].size()) +
                   ": " + Rates(before_runs[w]) + ")",
               Fixed(b.rate, 0) + "/s (" + std::to_string(b.measured) + " answers, " +
                   std::to_string(b.wrong) + " wrong)");
    report.Add(wn + "round trip p50 / p99", Fixed(Percentile(b.latency_ms, 50), 3) + " / " +
                                                Fixed(Percentile(b.latency_ms, 99), 3) + " ms");
    report.Add(wn + "CPU", CpuText(br.peer_cpu_s, b));
    // Starts from the median, which no minimum of the same runs can exceed, and the loop lowers it
    // to the slowest run.
    double slowest = b.rate;
    for (const LoadRun& r : before_runs[w]) slowest = std::min(slowest, r.load.rate);
    // Example: with a median of 40000 and a slowest run of 38000 for the earlier binary, a
    // satellite median of 39200 prints 0.98 x (1.03 x) and is met, because only the comparison
    // with the slowest run decides.
    report.Add("window " + std::to_string(w) +
                   ": satellite median rate / earlier binary's median (and its slowest run)",
               Fixed(b.rate > 0 ? s.rate / b.rate : 0, 2) + " x (" +
                   Fixed(slowest > 0 ? s.rate / slowest : 0, 2) + " x)",
               "no loss beyond noise: >= 1.00 x the slowest", s.rate >= slowest ? "met" : "missed");
    // Mean CPU time per run over mean answers per run, which amounts to total over total, so a run
    // with more answers weighs more. 11 us against 10 us per answer gives 1.10. A side without
    // answers counts as 0, and a zero divisor makes the reported ratio 0.
    const double s_cpu = s.answered ? sr.peer_cpu_s / static_cast<double>(s.answered) : 0;
    const double b_cpu = b.answered ? br.peer_cpu_s / static_cast<double>(b.answered) : 0;
    report.AddChecked("window " + std::to_string(w) +
                          ": satellite / earlier binary, CPU time per answer (means of the runs)",
                      b_cpu > 0 ? s_cpu / b_cpu : 0, "x", 1.10);
    report.Add("window " + std::to_string(w) + ": satellite / earlier binary, round trip p50; p99",
               Fixed(Percentile(s.latency_ms, 50) / Percentile(b.latency_ms, 50), 2) + " x; " +
                   Fixed(Percentile(s.latency_ms, 99) / Percentile(b.latency_ms, 99), 2) + " x");
  }
  return Status::Ok();
}

}  // namespace kestrovan::bench
