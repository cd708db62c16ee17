// The fleet scenarios: N satellites on this machine, each with its own identifier, key, working
// folder and cache, connected to the bundled hub. In "fleet" the hub goes away and comes back 20 s
// later, and its record of every upgrade request shows how the fleet returns. In "fleet-drop" the
// hub accepts every upgrade and drops the link at once for its first 60 s (overloaded, or
// crashing right after the handshake), and the record shows how hard the fleet knocks meanwhile.
#include <signal.h>

#include <algorithm>
#include <map>
#include <thread>

#include "bench/driver.h"
#include "common/platform/files.h"
#include "tools/hub/hub.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

namespace {

// The wait begins once the old hub object is gone, so the port is silent for these 20 s plus the
// time the new hub takes to start.
constexpr Clock::duration kOutage = 20s;
constexpr Clock::duration kBurstWindow = 100ms;
constexpr Clock::duration kIdleWindow = 20s;
constexpr uint32_t kHubLimit = 50;          // upgrades a second, for the limited runs
constexpr Clock::duration kDropping = 60s;  // fleet-drop: how long the hub drops what it accepts

// Owns the satellite processes of one run. The scenarios declare it after their hub, so an early
// return destroys the fleet first and its satellites are told to stop while the hub object still
// exists.
class Fleet {
 public:
  ~Fleet() { Stop(); }

  // Starts n satellites in root/sat-NNN against url, with the given jitter.
  Status Start(const Options& opts, const std::string& root, int n, const std::string& url,
               const std::string& jitter) {
    root_ = root;
    // A failure part way leaves the satellites launched so far in sats_, where Stop or the
    // destructor finds them.
    for (int i = 0; i < n; i++) {
      char name[32];
      // Zero padding gives sat-007 for the eighth satellite; from 1000 on the name just grows by a
      // digit, and any int fits the buffer.
      snprintf(name, sizeof name, "sat-%03d", i);
      const std::string dir = root + "/" + name;
      if (Status st = MakeDirs(dir); !st.ok()) return st;
      ProcessSpec launch;
      // Each process gets a working folder of its own, so a relative path to the binary could stop
      // resolving there.
      launch.binary = Absolute(opts.satellite);
      // The key is a bare file name, so it belongs to the satellite's own folder, while the
      // identifier has to differ per satellite because the hub's records are counted by it.
      launch.args = {"-hub",
                     url,
                     "-token",
                     "bench-token",
                     "-id",
                     std::string("fleet-") + name,
                     "-key",
                     "kestrovan-satellite.key",
                     "-reconnect-jitter",
                     jitter};
      launch.workdir = dir;
      launch.log_path = dir + "/satellite.log";
      auto p = Process::Start(launch);
      if (!p.ok()) return p.error();
      sats_.push_back(std::move(p).value());
    }
    return Status::Ok();
  }

  // Every satellite still runs.
  bool Alive() {
    // An empty fleet counts as alive, so this has to be asked before Stop, which clears the list.
    for (auto& p : sats_) {
      if (!p->Running()) return false;
    }
    return true;
  }

  // Sum over the satellites of the proportional set size.
  Expected<long> PssKib() {
    // A page shared by several processes is split among them in PSS, so the sum counts the common
    // binary and libraries once; resident sizes added up would count them n times. One unreadable
    // satellite fails the whole sum rather than lowering it.
    long total = 0;
    for (auto& p : sats_) {
      Expected<long> pss = p->PssKib();
      if (!pss.ok()) return pss.error();
      total += *pss;
    }
    return total;
  }

  // The total is cumulative, so a figure for a period is the difference of two calls, as RunFleet
  // takes it around the idle window.
  Expected<double> CpuSeconds() {
    double total = 0;
    for (auto& p : sats_) {
      Expected<double> cpu = p->CpuSeconds();
      if (!cpu.ok()) return cpu.error();
      total += *cpu;
    }
    return total;
  }

  Expected<long> Threads() {
    long total = 0;
    for (auto& p : sats_) {
      Expected<MemoryFigures> m = p->Memory();
      if (!m.ok()) return m.error();
      total += m->threads;
    }
    return total;
  }

  // Asks every satellite to stop at once, then waits for each; returns how many did not end
  // with status 0.
  int Stop() {
    // Signalling everyone before waiting for anyone lets the satellites shut down side by side;
    // stopping them one by one would add up their shutdown times.
    for (auto& p : sats_) {
      if (p->Running()) kill(p->pid(), SIGTERM);
    }
    int bad = 0;
    for (auto& p : sats_) {
      if (!p->Running()) continue;
      Expected<int> status = p->Stop(20s);
      if (!status.ok() || *status != 0) bad++;
    }
    // With the list empty, the destructor's call after an explicit Stop has nothing left to do.
    sats_.clear();
    return bad;
  }

 private:
  std::string root_;
  std::vector<std::unique_ptr<Process>> sats_;
};

// The most times that fall within any window of length w.
size_t Busiest(std::vector<Clock::time_point> times, Clock::duration w, Clock::time_point* at) {
  // The sliding window below needs ascending times. The vector is a copy, so the caller's order
  // stays as it was.
  std::sort(times.begin(), times.end());
  size_t best = 0;
  // The window is half open: times exactly w apart do not share one. With w = 100 ms and times 0,
  // 40, 90 and 120, the first three give 3; at 120 the start moves from 0 to 40 and the count is 3
  // again. For a positive w, i cannot pass j, since a time is 0 away from itself.
  for (size_t i = 0, j = 0; j < times.size(); j++) {
    while (times[j] - times[i] >= w) i++;
    // Only a strictly larger count replaces the best, so a tie keeps the earliest window. With no
    // times at all *at is left untouched, which is why callers set it beforehand.
    if (j - i + 1 > best) {
      best = j - i + 1;
      *at = times[i];
    }
  }
  return best;
}

// What Outage measured for one return of the hub; times are in seconds from the moment the new hub
// had started.
struct Return {
  size_t back = 0;         // satellites connected by the end of the wait
  double all_back_s = -1;  // from the hub's return to the last connection; -1: not all came back
  size_t requests = 0;     // upgrade requests from the return until all were back
  size_t busiest = 0;      // of them, in the busiest 100 ms
  double busiest_at_s = 0;
  size_t refused = 0;
  size_t most_attempts = 0;  // upgrade requests of one satellite
  double first_s = 0;        // from the return to the first upgrade request
};

// Stops the hub (every connection cut, nothing listening), starts a new one on the same port
// after the outage, with the given upgrade limit, and watches the fleet come back.
Expected<Return> Outage(std::unique_ptr<Hub>& hub, HubOptions hub_opts, int n, uint32_t limit) {
  // The satellites were launched with a fixed URL, so the new hub must take the same port, read
  // here before the old object goes. hub_opts is a copy, so neither this nor the limit reaches the
  // caller's options.
  hub_opts.port = hub->port();
  hub->Stop();
  hub.reset();
  std::this_thread::sleep_for(kOutage);
  hub_opts.max_upgrades_per_second = limit;
  // A new object rather than a restart of the old one: its record of attempts holds only requests
  // made after the outage.
  hub = std::make_unique<Hub>(hub_opts);
  if (Status st = hub->Start(); !st.ok()) return st.error();
  const Clock::time_point back_at = Clock::now();
  // False means the 150 s ran out; the figures below are then still filled in, apart from
  // all_back_s.
  const bool all =
      hub->WaitFor([&] { return hub->OpenConnections() >= static_cast<size_t>(n); }, 150s);
  std::vector<HubAttempt> attempts = hub->Attempts();
  Return r;
  r.back = hub->OpenConnections();
  std::vector<Clock::time_point> times;
  std::map<std::string, size_t> per_satellite;
  // Starting from back_at keeps the figure from going below zero.
  Clock::time_point last_accepted = back_at;
  for (const auto& a : attempts) {
    times.push_back(a.when);
    // Requests without the identifier header are counted together under "?".
    per_satellite[a.headers.count("X-Agent-Id") ? a.headers.at("X-Agent-Id") : "?"]++;
    if (a.accepted) {
      last_accepted = std::max(last_accepted, a.when);
    } else {
      r.refused++;
    }
  }
  // Timed by the last accepted request in the hub's record, not by when WaitFor returned, so the
  // wake-up of this thread is not in the figure.
  if (all) r.all_back_s = Seconds(last_accepted - back_at);
  r.requests = times.size();
  Clock::time_point busiest_at = back_at;
  r.busiest = Busiest(times, kBurstWindow, &busiest_at);
  r.busiest_at_s = Seconds(busiest_at - back_at);
  if (!times.empty()) r.first_s = Seconds(*std::min_element(times.begin(), times.end()) - back_at);
  for (const auto& [id, count] : per_satellite) r.most_attempts = std::max(r.most_attempts, count);
  return r;
}

// whole must not be zero; the callers pass the fleet size, checked to be at least 1. Example: 3 of
// 50 gives "6.0%".
std::string Share(size_t part, int whole) {
  return Fixed(100.0 * static_cast<double>(part) / whole, 1) + "%";
}

}  // namespace

Status RunFleet(const Options& opts, Report& report) {
  const int n = opts.fleet_size;
  // n divides the shares and the memory per satellite, and with n = 0 every wait for n connections
  // would be over at once.
  if (n < 1) return Error::New("--fleet-size must be at least 1");
  Expected<std::string> root = FreshDir(opts, "fleet");
  if (!root.ok()) return root.error();
  const std::string size = std::to_string(n) + " satellites";
  report.Add(
      "fleet: satellites on this machine, each with its own identifier, key, folder and cache",
      std::to_string(n));

  // Strings, because the value goes as it is into the command line, the folder name and the
  // labels. Each setting gets a new hub and a new fleet; only 0.5 has a target for the burst.
  for (const char* jitter : {"0", "0.5"}) {
    const std::string mode = std::string("jitter ") + jitter;
    HubOptions hub_opts;
    hub_opts.token = "bench-token";
    hub_opts.require_signature = true;
    hub_opts.record_messages = false;
    auto hub = std::make_unique<Hub>(hub_opts);
    if (Status st = hub->Start(); !st.ok()) return st;
    Fleet fleet;
    const std::string dir = *root + "/jitter-" + jitter;
    const Clock::time_point spawned = Clock::now();
    if (Status st = fleet.Start(opts, dir, n, hub->URL(), jitter); !st.ok()) return st;
    // The limit grows with the fleet, since all start on one machine: 100 satellites get 60 + 30 =
    // 90 s.
    if (!hub->WaitFor([&] { return hub->OpenConnections() >= static_cast<size_t>(n); },
                      60s + n * 300ms)) {
      // This return, like the other error returns, comes before the folder is removed, so the logs
      // it names are still there to read.
      return Error::New(std::to_string(hub->OpenConnections()) + " of " + size +
                        " connected within the start's time limit (logs in " + dir + ")");
    }
    report.Add(mode + ": from the first spawn to all connected (keys generated on the way)",
               Fixed(Seconds(Clock::now() - spawned), 1) + " s");

    // Idle and connected: memory and CPU of the whole fleet.
    std::this_thread::sleep_for(5s);
    // Reading a whole fleet takes time of its own, so the CPU share is divided by the measured
    // window and not by the nominal 20 s.
    Expected<double> cpu0 = fleet.CpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    Expected<double> cpu1 = fleet.CpuSeconds();
    const double window = Seconds(Clock::now() - t0);
    Expected<long> pss = fleet.PssKib();
    Expected<long> threads = fleet.Threads();
    // All four readings are checked before any is dereferenced below.
    if (!cpu0.ok() || !cpu1.ok() || !pss.ok() || !threads.ok()) {
      return Error::New("a satellite ended while idle (logs in " + dir + ")");
    }
    report.Add(mode + ": " + size + " idle and connected, total PSS",
               MiB(*pss) + " (" + MiB(*pss / n) + " each)");
    // Example: 0.5 s of CPU time over a 20 s window is 2.500% of one core.
    report.Add(mode + ": " + size + " idle, CPU over " + Fixed(window, 0) +
                   " s (utime+stime), % of one core, all together",
               Fixed(100.0 * (*cpu1 - *cpu0) / window, 3) + "%");
    report.Add(mode + ": threads of the " + size, std::to_string(*threads));

    // 0 stands for no limit. Both outages hit the same fleet, and the second one cuts the hub that
    // the first one brought back.
    for (uint32_t limit : {0u, kHubLimit}) {
      const std::string label =
          mode + (limit ? ", hub limited to " + std::to_string(limit) + " upgrades/s" : "") + ": ";
      Expected<Return> r = Outage(hub, hub_opts, n, limit);
      if (!r.ok()) return r.error();
      // An ended satellite never reconnects, so without this check its absence would be reported
      // as a slow return.
      if (!fleet.Alive())
        return Error::New("a satellite ended during the outage (logs in " + dir + ")");
      const std::string back = r->all_back_s >= 0 ? Fixed(r->all_back_s, 1) + " s"
                                                  : "not all: " + std::to_string(r->back) + " of " +
                                                        std::to_string(n) + " after 150 s";
      if (limit == 0) {
        // The unrounded share is compared with the target: 8 of 50 is 16% and meets it, 9 of 50 is
        // 18% and misses.
        const double share = 100.0 * static_cast<double>(r->busiest) / n;
        std::string measured = std::to_string(r->busiest) + " of " + std::to_string(n) + " (" +
                               Share(r->busiest, n) + "), " + Fixed(r->busiest_at_s, 1) +
                               " s after the return";
        // The conversion makes this a comparison of text; two char pointers would be compared by
        // address.
        if (std::string(jitter) == "0.5") {
          report.Add(label + "upgrade requests in the busiest 100 ms after the hub's return",
                     measured, "<= 16% of the fleet", share <= 16.0 ? "met" : "missed");
        } else {
          report.Add(label + "upgrade requests in the busiest 100 ms after the hub's return",
                     measured);
        }
        // The test for >= 0 matters: the -1 of an incomplete return would otherwise pass as under
        // 20 s.
        report.Add(label + "from the hub's return until all are connected again", back, "<= 20 s",
                   r->all_back_s >= 0 && r->all_back_s <= 20 ? "met" : "missed");
      } else {
        report.Add(label + "from the hub's return until all are connected again", back);
        report.Add(label + "upgrade requests refused (503 with Retry-After)",
                   std::to_string(r->refused) + " of " + std::to_string(r->requests));
        report.Add(label + "upgrade requests in the busiest 100 ms",
                   std::to_string(r->busiest) + " (" + Share(r->busiest, n) + ")");
        report.Add(label + "most upgrade requests of one satellite until all were back",
                   std::to_string(r->most_attempts), "<= 12",
                   r->most_attempts <= 12 ? "met" : "missed");
      }
      report.Add(label + "first upgrade request after the return; requests until all were back",
                 Fixed(r->first_s, 1) + " s; " + std::to_string(r->requests));
      std::this_thread::sleep_for(2s);
    }
    // The fleet stops before the hub, so that its shutdown is not mixed with the reconnecting a
    // lost hub would set off.
    const int bad = fleet.Stop();
    hub->Stop();
    if (bad > 0) {
      report.Add(mode + ": satellites that did not end with exit status 0 after SIGTERM",
                 std::to_string(bad), "0", "missed");
    }
  }
  // Thousands of small files: gone once the figures are taken.
  if (Status st = RemoveAll(*root); !st.ok()) return st;
  return Status::Ok();
}

Status RunFleetDrop(const Options& opts, Report& report) {
  const int n = opts.fleet_size;
  if (n < 1) return Error::New("--fleet-size must be at least 1");
  Expected<std::string> root = FreshDir(opts, "fleet-drop");
  if (!root.ok()) return root.error();
  report.Add(
      "fleet-drop: satellites on this machine, against a hub that accepts every upgrade "
      "and drops the link at once for " +
          Fixed(Seconds(kDropping), 0) + " s (jitter 0.5, as packaged)",
      std::to_string(n));
  // The earlier binary, when given, runs first; each run has its own hub, fleet and folder, named
  // after its label.
  std::vector<std::pair<std::string, Options>> runs;
  if (!opts.before.empty()) runs.emplace_back("before", BeforeOptions(opts));
  runs.emplace_back(opts.before.empty() ? "satellite" : "after", opts);
  for (const auto& [which, run_opts] : runs) {
    HubOptions hub_opts;
    hub_opts.token = "bench-token";
    hub_opts.require_signature = true;
    hub_opts.record_messages = false;
    // Set before the hub starts, so that no satellite can get a lasting link before the dropping
    // begins.
    hub_opts.drop_accepted = true;
    Hub hub(hub_opts);
    if (Status st = hub.Start(); !st.ok()) return st;
    Fleet fleet;
    const std::string dir = *root + "/" + which;
    const Clock::time_point start = Clock::now();
    if (Status st = fleet.Start(run_opts, dir, n, hub.URL(), "0.5"); !st.ok()) return st;
    // Counted from before the first spawn, so launching the fleet is part of the 60 s. If
    // launching takes longer, this returns at once and the rates still hold, as they divide by the
    // measured time.
    std::this_thread::sleep_until(start + kDropping);
    // The hub keeps running and only changes its behaviour, so the fleet meets no closed port and
    // the attempts stay in one record.
    hub.SetDropAccepted(false);
    const Clock::time_point dropping_end = Clock::now();
    std::vector<Clock::time_point> times;
    std::map<std::string, size_t> per_satellite;
    size_t last_20s = 0;
    for (const auto& a : hub.Attempts()) {
      // Satellites are already reconnecting while the record is read; requests from the end of the
      // dropping onwards belong to the recovery. The last 20 s include their first instant and
      // exclude their end.
      if (a.when >= dropping_end) continue;
      times.push_back(a.when);
      per_satellite[a.headers.count("X-Agent-Id") ? a.headers.at("X-Agent-Id") : "?"]++;
      if (a.when >= dropping_end - 20s) last_20s++;
    }
    const bool all =
        hub.WaitFor([&] { return hub.OpenConnections() >= static_cast<size_t>(n); }, 150s);
    // Taken right after the wait, unlike in Outage, so it is the time at which the wait saw the
    // whole fleet connected; it is reported only if that happened.
    const double back_s = Seconds(Clock::now() - dropping_end);
    const std::string label = "fleet-drop, " + which + ": ";
    Clock::time_point busiest_at = start;
    // Example: 600 requests in 60 s, 100 of them in the last 20 s, read "10.0/s; 5.0/s", which
    // shows whether the satellites back off.
    report.Add(label + "upgrade requests a second while the hub drops (all 60 s; its last 20 s)",
               Fixed(static_cast<double>(times.size()) / Seconds(dropping_end - start), 1) +
                   "/s; " + Fixed(static_cast<double>(last_20s) / 20.0, 1) + "/s");
    report.Add(label + "upgrade requests in the busiest second",
               std::to_string(Busiest(times, 1s, &busiest_at)));
    size_t most = 0;
    for (const auto& [id, count] : per_satellite) most = std::max(most, count);
    report.Add(label + "upgrade requests of one satellite while the hub drops (most)",
               std::to_string(most));
    report.Add(label + "from the end of the drops until all are connected",
               all ? Fixed(back_s, 1) + " s"
                   : "not all: " + std::to_string(hub.OpenConnections()) + " of " +
                         std::to_string(n) + " after 150 s");
    if (!fleet.Alive()) return Error::New("a satellite ended (logs in " + dir + ")");
    const int bad = fleet.Stop();
    hub.Stop();
    // The row appears only when something went wrong; a run in which Stop counts no bad exit adds
    // none.
    if (bad > 0) {
      report.Add(label + "satellites that did not end with exit status 0 after SIGTERM",
                 std::to_string(bad), "0", "missed");
    }
  }
  if (Status st = RemoveAll(*root); !st.ok()) return st;
  return Status::Ok();
}

}  // namespace kestrovan::bench
