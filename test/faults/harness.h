// The pieces every fault scenario shares: a private folder, the satellite under test, every hub
// it met (their records outlive them), the figures of the scenario and the accounting of
// scheduled results from the satellite's log to the hubs' records.
//
// Thread safety: a Harness belongs to the thread of its scenario; Say may be called from any
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test/faults/process_counts.h"
#include "test/support/satellite_process.h"
#include "tools/hub/hub.h"

namespace kestrovan::faults {

using namespace std::chrono_literals;

struct Options {
  std::string satellite = "build/kestrovan-satellite";
  std::string out = "build/faults/summary.md";
  std::set<std::string> only;  // empty: every scenario
};

struct Figures {
  std::string scenario;
  uint64_t hub_sent = 0;  // messages and broken wire pieces the hub side sent
  uint64_t sat_sent = 0;  // messages the hubs received from the satellite
  uint64_t produced = 0;  // scheduled runs ("Executing scheduled task")
  uint64_t queued = 0;    // runs whose result went into the cache
  uint64_t not_cached = 0;
  uint64_t delivered = 0;  // distinct results the hubs received
  uint64_t duplicates = 0;
  int64_t lost = 0;          // results of the unique tasks queued but never delivered
  uint64_t unknown = 0;      // results of the unique tasks delivered but never produced
  uint64_t connections = 0;  // upgrades the hubs accepted
  ProcessCounts before, after;
  std::vector<std::string> details;   // scenario figures beyond the common ones
  std::vector<std::string> failures;  // failed checks
  double seconds = 0;
};

// One line on standard output, prefixed with the time since the runner started and the scenario.
void Say(const std::string& scenario, const std::string& text);

// The schedules the hub scenarios push: a result unique to each run every second ("stamp"), a
// ping of the loopback every second, a job that fails every two seconds, and two one-offs.
extern const char kScheduleList[];
// The configuration's "commands": "stamp" prints the time in nanoseconds, "nap" sleeps two
// seconds, "blob" prints the time and a kilobyte more.
std::string CommandsJSON();
// Tasks whose every run yields a different result.
extern const std::set<std::string> kUniqueTasks;

class Harness {
 public:
  Harness(std::string name, const Options& opts);
  ~Harness();  // stops the satellite and the hubs, removes the folder
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Figures& fig() { return fig_; }
  const std::string& dir() const { return dir_; }
  const std::string& name() const { return fig_.scenario; }
  void Say(const std::string& text) const { faults::Say(fig_.scenario, text); }
  // Records a failed check; returns ok.
  bool Check(bool ok, const std::string& what);

  // Starts a hub (on port, when not zero) and keeps it, with its record, until the end.
  Hub* StartHub(uint16_t port = 0, HubOptions opts = {});
  Hub* hub() { return hubs_.empty() ? nullptr : hubs_.back().get(); }

  // Writes the configuration file (hub URLs, no key, the custom commands) into work_dir and
  // starts the satellite there with -config.
  bool Launch(const std::string& hub_urls, const std::string& work_dir, rlim_t nofile = 0);
  SatelliteProcess& sat() { return *sat_; }
  pid_t pid() const { return sat_ ? sat_->pid() : -1; }

  // Waits until hub has accepted connections beyond the first `seen` and the newest is open.
  bool WaitNewConnection(Hub& hub, size_t seen, Clock::duration timeout = 40s);
  // Sends a request on the hub's newest connection and checks for "result":"success".
  bool CallSuccess(Hub& hub, const std::string& method, const std::string& params);

  // Counts of the satellite once start-up has settled: two equal readings half a second apart.
  ProcessCounts Baseline();
  // Counts of the satellite, polled until they equal want or the timeout passes.
  ProcessCounts SettleTo(const ProcessCounts& want, Clock::duration timeout);

  // With a working connection to hub: ends every schedule, waits for the runs in progress, and
  // waits until the cache file is gone (everything queued was sent) and the hubs have recorded
  // every queued result.
  void StopSchedulesAndDrain(Hub& hub, const std::string& cache_file);
  // Fills the result figures from the log and every hub's record.
  void Account();
  // Stops the satellite with SIGTERM and checks a graceful exit.
  void StopSatellite();

  // Every message the hubs received, in the order of the hubs.
  std::vector<HubMessage> AllMessages();
  uint64_t AcceptedConnections();

 private:
  Options opts_;
  Figures fig_;
  std::string dir_;
  std::vector<std::unique_ptr<Hub>> hubs_;
  std::unique_ptr<SatelliteProcess> sat_;
};

}  // namespace kestrovan::faults
