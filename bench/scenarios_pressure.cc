// Scenarios of a hub that misbehaves: one that drops the connection while jobs run or wait (how
// soon the satellite is back), and two floods (the satellite's memory, and how long a ping takes
// meanwhile).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "bench/driver.h"
#include "common/platform/files.h"
#include "tools/hub/hub.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

namespace {

size_t CountIn(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

std::string LogOf(const std::string& dir) {
  Expected<std::string> text = ReadFile(dir + "/satellite.log");
  return text.ok() ? *text : "";
}

// The process ids the "nap" program wrote, one a line, in order.
std::vector<pid_t> Naps(const std::string& dir) {
  std::vector<pid_t> pids;
  Expected<std::string> text = ReadFile(dir + "/naps.pid");
  if (!text.ok()) return pids;
  for (size_t start = 0, nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    pids.push_back(static_cast<pid_t>(atol(text->c_str() + start)));
  }
  return pids;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

template <class Pred>
bool WaitUntil(Pred pred, Clock::duration timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// One drop of the connection by the hub, and what followed.
struct DropRound {
  double to_attempt_s = -1;     // drop to the next upgrade request read by the hub
  double to_connection_s = -1;  // drop to the next connection open
  bool program_gone = true;     // the running program (if any) was gone once reconnected
  bool queued_ran = false;      // a job that waited for the pool ran after the drop
};

struct DropCase {
  std::vector<DropRound> rounds;
  size_t cancelled_lines = 0;  // "Cancelled N jobs of the closed connection" in the log
  std::string dir;
};

// A satellite with a custom command that sleeps for 30 s; `rounds` times: `jobs` requests of it
// (all read by the satellite, the first one running), then the hub drops the connection without
// a close frame. A pool of one when more than one job is sent.
Expected<DropCase> MeasureDrops(const Options& opts, const std::string& name, int jobs, int rounds,
                                Clock::duration wait_limit) {
  DropCase out;
  Expected<std::string> dir = FreshDir(opts, name);
  if (!dir.ok()) return dir.error();
  out.dir = *dir;
  HubOptions hub_opts;
  hub_opts.token = "bench-token";
  hub_opts.record_messages = false;
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st.error();
  std::string config = R"({"hub_url":")" + hub.URL() +
                       R"(","agent_id":"bench-satellite","auth_token":"bench-token",)"
                       R"("private_key_path":"kestrovan-satellite.key",)";
  if (jobs > 1) config += R"("max_concurrent_jobs":1,)";
  config +=
      R"("commands":{"nap":{"executable":"/bin/sh","args":["-c","echo $$ >> naps.pid; exec sleep 30"],)"
      R"("timeout_seconds":120}}})";
  auto sat = StartSatelliteWithConfig(opts, *dir, config);
  if (!sat.ok()) return sat.error();
  if (!hub.WaitFor([&] { return hub.OpenConnections() == 1; }, 10s)) {
    return Failed("the satellite did not connect to the bundled hub within 10 s", *dir);
  }
  for (int r = 0; r < rounds; r++) {
    const size_t conns_before = hub.Connections().size();
    const size_t naps_before = Naps(*dir).size();
    const std::string prefix = "r" + std::to_string(r) + "-j";
    for (int i = 0; i < jobs; i++) {
      Status st = hub.Send(R"({"jsonrpc":"2.0","method":"nap","id":")" + prefix +
                           std::to_string(i) + "\"}");
      if (!st.ok()) return st.error();
    }
    if (jobs > 0) {
      if (!WaitUntil([&] { return Naps(*dir).size() > naps_before; }, 20s)) {
        return Failed("the first job did not start within 20 s", *dir);
      }
      const std::string last = "Received job request: ID=" + prefix + std::to_string(jobs - 1);
      if (!WaitUntil([&] { return LogOf(*dir).find(last) != std::string::npos; }, 30s)) {
        return Failed("the satellite did not read every request within 30 s", *dir);
      }
    }
    std::this_thread::sleep_for(200ms);
    const Clock::time_point dropped_at = Clock::now();
    if (Status st = hub.DropLatest(); !st.ok()) return st.error();
    DropRound round;
    hub.WaitFor(
        [&] {
          for (const HubAttempt& a : hub.Attempts()) {
            if (a.when > dropped_at) {
              round.to_attempt_s = Seconds(a.when - dropped_at);
              return true;
            }
          }
          return false;
        },
        wait_limit);
    hub.WaitFor(
        [&] {
          std::vector<HubConnEvent> conns = hub.Connections();
          if (conns.size() <= conns_before) return false;
          round.to_connection_s = Seconds(conns.back().opened - dropped_at);
          return true;
        },
        wait_limit);
    if (round.to_connection_s < 0) {
      out.rounds.push_back(round);
      break;  // not back within the limit: the remaining rounds would measure nothing
    }
    std::this_thread::sleep_for(1s);
    std::vector<pid_t> naps = Naps(*dir);
    if (jobs > 0 && !naps.empty()) round.program_gone = !Alive(naps.back());
    round.queued_ran = naps.size() > naps_before + (jobs > 0 ? 1 : 0);
    out.rounds.push_back(round);
  }
  out.cancelled_lines = CountIn(LogOf(*dir), "Cancelled ");
  (void)(*sat)->Stop(10s);
  hub.Stop();
  return out;
}

void AddDrops(Report& report, const std::string& label, int jobs, const DropCase& c, bool checked) {
  std::vector<double> attempt, connection;
  int gone = 0, ran = 0, missing = 0;
  for (const DropRound& r : c.rounds) {
    if (r.to_attempt_s < 0 || r.to_connection_s < 0) {
      missing++;
      continue;
    }
    attempt.push_back(r.to_attempt_s);
    connection.push_back(r.to_connection_s);
    gone += r.program_gone ? 1 : 0;
    ran += r.queued_ran ? 1 : 0;
  }
  const std::string n = std::to_string(c.rounds.size());
  if (attempt.empty()) {
    report.Add(label + ": drop to the next upgrade request read by the hub",
               "no redial within the limit", checked ? "<= 4.00 s" : "", checked ? "missed" : "");
    return;
  }
  auto spread = [](const std::vector<double>& v) {
    return "median " + Fixed(Median(v), 2) + " s, max " + Fixed(Percentile(v, 100), 2) + " s";
  };
  const std::string target = checked ? "<= 4.00 s (3 s + the 1 s pause)" : "";
  auto verdict = [&](const std::vector<double>& v) -> std::string {
    if (!checked) return "";
    return missing == 0 && Percentile(v, 100) <= 4.0 ? "met" : "missed";
  };
  report.Add(label + ": drop to the next upgrade request read by the hub (of " + n + " drops)",
             spread(attempt), target, verdict(attempt));
  report.Add(label + ": drop to the new connection open (of " + n + " drops)", spread(connection),
             target, verdict(connection));
  if (jobs > 0) {
    report.Add(label + ": running program gone 1 s after the new connection; log lines " +
                   "\"Cancelled N jobs of the closed connection\"",
               std::to_string(gone) + " of " + std::to_string(attempt.size()) + "; " +
                   std::to_string(c.cancelled_lines));
  }
  if (jobs > 1) {
    report.Add(label + ": drops after which a job that waited for the pool ran",
               std::to_string(ran) + " of " + std::to_string(attempt.size()), checked ? "0" : "",
               checked ? (ran == 0 ? "met" : "missed") : "");
  }
}

}  // namespace

// The hub drops the connection (no close frame) with 0, 1 and 400 jobs in flight (a custom
// command running `sleep 30`; 400 with a pool of one, so one runs and 399 wait), five times
// each: the time to the satellite's next upgrade request and to the new connection.
Status RunReconnect(const Options& opts, Report& report) {
  constexpr int kRounds = 5;
  for (int jobs : {0, 1, 400}) {
    const std::string label = "reconnect, " + std::to_string(jobs) +
                              (jobs == 1 ? " job" : " jobs") + " in flight" +
                              (jobs > 1 ? " (pool of 1: 1 runs, 399 wait)" : "");
    Expected<DropCase> c =
        MeasureDrops(opts, "reconnect/jobs-" + std::to_string(jobs), jobs, kRounds, 60s);
    if (!c.ok()) return c.error();
    AddDrops(report, label, jobs, *c, true);
  }
  if (!opts.before.empty()) {
    // The earlier binary waited for the connection's jobs before it dialled again: one drop with
    // one job shows it (400 would take hours).
    Expected<DropCase> c = MeasureDrops(BeforeOptions(opts), "reconnect/before-jobs-1", 1, 1, 45s);
    if (!c.ok()) return c.error();
    AddDrops(report, "earlier binary (--before), 1 job in flight", 1, *c, false);
  }
  return Status::Ok();
}

namespace {

struct FloodLarge {
  long base_kib = 0;
  long peak_kib = 0;
  int answered = 0;
  std::string first_error;
  double all_s = 0;      // first request to the last answer
  double probe_ms = -1;  // the ping sent after the flood's requests
  int after_probe = 0;   // answers of the flood that arrived after the ping's
  size_t peers = 0;      // connections made
};

Expected<FloodLarge> MeasureFloodLarge(const Options& opts, const std::string& name, int n,
                                       size_t pad_bytes) {
  Expected<std::string> dir = FreshDir(opts, name);
  if (!dir.ok()) return dir.error();
  WsServer server;
  if (Status st = server.Start(); !st.ok()) return st.error();
  auto sat = StartSatellite(opts, *dir, server.URL(), {}, {"-max-concurrent-jobs", "1"});
  if (!sat.ok()) return sat.error();
  if (!server.WaitForPeer(1, 10s)) return Failed("the satellite did not connect", *dir);
  std::this_thread::sleep_for(1s);
  FloodLarge f;
  Expected<MemoryFigures> base = (*sat)->Memory();
  if (!base.ok()) return base.error();
  f.base_kib = base->rss_kib;
  if (Status st = (*sat)->ResetPeak(); !st.ok()) return st.error();

  const std::string params =
      R"({"host":"127.0.0.1","count":1,"timeout":5,"pad":")" + std::string(pad_bytes, 'p') + "\"}";
  const Clock::time_point t0 = Clock::now();
  std::vector<std::shared_ptr<WsServer::Pending>> pending;
  for (int i = 0; i < n; i++) {
    auto p = server.Begin("ping", params);
    if (!p.ok()) return p.error();
    pending.push_back(*p);
  }
  auto probe = server.Begin("ping", R"({"host":"127.0.0.1","count":1,"timeout":5})");
  if (!probe.ok()) return probe.error();
  auto check = [&](const Expected<WsServer::Answer>& a) -> Status {
    if (!a.ok()) return a.error();
    Expected<json::Value> r = ResultOf(a->message);
    if (!r.ok()) return r.error();
    if (Member(*r, "packets_received").number != 1) {
      return Error::New("unexpected ping result " + json::TextForm(*r));
    }
    return Status::Ok();
  };
  std::vector<Clock::time_point> arrived;
  for (auto& p : pending) {
    auto left = std::max<Clock::duration>(240s - (Clock::now() - t0), 1ms);
    Expected<WsServer::Answer> a = server.Await(p, left);
    if (a.ok()) arrived.push_back(a->received);
    Status st = check(a);
    if (st.ok()) {
      f.answered++;
    } else if (f.first_error.empty()) {
      f.first_error = st.error().message();
    }
  }
  f.all_s = Seconds(Clock::now() - t0);
  Expected<WsServer::Answer> probe_answer = server.Await(*probe, 60s);
  if (check(probe_answer).ok()) {
    f.probe_ms = probe_answer->round_trip_ms;
    for (Clock::time_point t : arrived) f.after_probe += t > probe_answer->received ? 1 : 0;
  }
  Expected<MemoryFigures> mem = (*sat)->Memory();
  if (!mem.ok()) return Failed("the satellite ended during the flood", *dir);
  f.peak_kib = mem->peak_kib;
  f.peers = server.PeerCount();
  (void)(*sat)->Stop(10s);
  server.Stop();
  return f;
}

}  // namespace

// 400 "ping" requests of 127.0.0.1 at once, each with an extra member of 400 KB in its params,
// with a pool of one; then one plain ping behind them.
Status RunFloodLarge(const Options& opts, Report& report) {
  constexpr int kRequests = 400;
  constexpr size_t kPad = 400 * 1024;
  Expected<FloodLarge> f = MeasureFloodLarge(opts, "flood-large", kRequests, kPad);
  if (!f.ok()) return f.error();
  const std::string label = "400 pings with 400 KB params at once, pool of 1";
  report.Add(label + ": answered correctly",
             std::to_string(f->answered) + " of " + std::to_string(kRequests) +
                 (f->first_error.empty() ? "" : " (first failure: " + f->first_error + ")"),
             "all", f->answered == kRequests ? "met" : "missed");
  report.AddChecked(label + ": satellite peak resident memory (VmHWM from the first request; " +
                        MiB(f->base_kib) + " before)",
                    static_cast<double>(f->peak_kib) / 1024, "MiB", 64);
  report.Add(label + ": time from the first request to the last answer", Fixed(f->all_s, 2) + " s");
  report.Add(
      label + ": a plain ping sent right after the 400: answered after; answers of the 400 " +
          "that came after its",
      f->probe_ms < 0 ? "no answer"
                      : Fixed(f->probe_ms / 1000, 2) + " s; " + std::to_string(f->after_probe));
  report.Add(label + ": connections made", std::to_string(f->peers), "1",
             f->peers == 1 ? "met" : "missed");
  if (!opts.before.empty()) {
    Expected<FloodLarge> b =
        MeasureFloodLarge(BeforeOptions(opts), "flood-large-before", kRequests, kPad);
    if (!b.ok()) return b.error();
    report.Add("earlier binary (--before): peak resident memory; answered; ping behind the 400",
               MiB(b->peak_kib) + " (" + MiB(b->base_kib) + " before); " +
                   std::to_string(b->answered) + " of " + std::to_string(kRequests) + "; " +
                   (b->probe_ms < 0 ? "no answer" : Fixed(b->probe_ms / 1000, 2) + " s"));
  }
  return Status::Ok();
}

// A hub that sends unknown methods as fast as its connection takes them while it reads slowly
// (kReadRate) for 30 s, with a plain ping sent into the stream every 10 s; then it reads at full
// speed again and every request must be answered.
Status RunFloodUnknown(const Options& opts, Report& report) {
  constexpr int64_t kReadRate = 1 << 20;  // bytes a second
  constexpr auto kWindow = 30s;
  Expected<std::string> dir = FreshDir(opts, "flood-unknown");
  if (!dir.ok()) return dir.error();
  WsServer server;
  if (Status st = server.Start(); !st.ok()) return st;
  auto sat = StartSatellite(opts, *dir, server.URL());
  if (!sat.ok()) return sat.error();
  if (!server.WaitForPeer(1, 10s)) return Failed("the satellite did not connect", *dir);
  std::this_thread::sleep_for(1s);
  Expected<MemoryFigures> base = (*sat)->Memory();
  if (!base.ok()) return base.error();
  if (Status st = (*sat)->ResetPeak(); !st.ok()) return st;

  server.SetReadRate(kReadRate);
  const uint64_t read0 = server.BytesRead();
  const Clock::time_point t0 = Clock::now();
  if (Status st = server.StartFlood("no_such_method", "\"code\":-32601"); !st.ok()) return st;
  struct Probe {
    Clock::time_point sent;
    std::shared_ptr<WsServer::Pending> pending;
  };
  std::vector<Probe> probes;
  for (auto at = t0 + 2s; at < t0 + kWindow; at += 10s) {
    while (Clock::now() < at) {
      if (!(*sat)->Running()) return Failed("the satellite ended during the flood", *dir);
      std::this_thread::sleep_for(100ms);
    }
    auto p = server.Begin("ping", R"({"host":"127.0.0.1","count":1,"timeout":5})");
    if (!p.ok()) return p.error();
    probes.push_back(Probe{Clock::now(), *p});
  }
  std::this_thread::sleep_until(t0 + kWindow);
  Expected<MemoryFigures> mem = (*sat)->Memory();
  if (!mem.ok()) return Failed("the satellite ended during the flood", *dir);
  const FloodCounts in_window = server.Flood();
  const uint64_t read_in_window = server.BytesRead() - read0;
  const Clock::time_point window_end = Clock::now();
  server.StopFlood();
  server.SetReadRate(-1);

  std::string probe_text;
  int probes_in_window = 0;
  for (const Probe& p : probes) {
    Expected<WsServer::Answer> a = server.Await(p.pending, 120s);
    if (!probe_text.empty()) probe_text += ", ";
    if (!a.ok() || !ResultOf(a->message).ok()) {
      probe_text += "no answer";
      continue;
    }
    probe_text += Fixed(a->round_trip_ms / 1000, 1) + " s";
    const auto answered_at =
        p.sent + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double, std::milli>(a->round_trip_ms));
    if (answered_at <= window_end) probes_in_window++;
  }
  const bool drained = WaitUntil(
      [&] {
        FloodCounts c = server.Flood();
        return c.answered >= c.sent;
      },
      180s);
  const FloodCounts after = server.Flood();
  const std::string log = LogOf(*dir);
  const size_t ended = CountIn(log, "Connection error");
  const uint64_t peers = server.PeerCount();
  (void)(*sat)->Stop(10s);
  server.Stop();

  const std::string label = "unknown methods as fast as the link takes them, hub reading " +
                            Fixed(static_cast<double>(kReadRate) / (1 << 20), 0) + " MiB/s, 30 s";
  report.AddChecked(label + ": satellite peak resident memory (VmHWM from the flood's start; " +
                        MiB(base->rss_kib) + " before)",
                    static_cast<double>(mem->peak_kib) / 1024, "MiB", 48);
  report.Add(label + ": requests sent; answers the hub read in the 30 s",
             std::to_string(in_window.sent) + "; " + std::to_string(in_window.answered) + " (" +
                 Fixed(static_cast<double>(read_in_window) / (1 << 20), 1) + " MiB)");
  report.Add(label + ": round trip of a plain ping sent at 2, 12 and 22 s (" +
                 std::to_string(probes_in_window) + " answered inside the 30 s)",
             probe_text);
  report.Add(label + ": every request answered once the hub reads at full speed; wrong answers",
             std::to_string(after.answered) + " of " + std::to_string(after.sent) + "; " +
                 std::to_string(after.wrong),
             "all; 0",
             drained && after.answered == after.sent && after.wrong == 0 ? "met" : "missed");
  report.Add(label + ": connections made; connections the satellite ended",
             std::to_string(peers) + "; " + std::to_string(ended), "1; 0",
             peers == 1 && ended == 0 ? "met" : "missed");
  return Status::Ok();
}

}  // namespace kestrovan::bench
