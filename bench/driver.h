// The benchmark driver's shared pieces: its options, the table of figures each scenario adds
// to, and the steps every scenario repeats (a fresh working folder, a satellite started against
// a hub URL, its answers checked).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/process.h"
#include "bench/ws_server.h"
#include "common/base/error.h"
#include "common/json/json.h"

namespace kestrovan::bench {

struct Options {
  std::string scenario;
  std::string satellite = "build/kestrovan-satellite";
  std::string echo_client;              // default: echo_client beside the driver
  std::string govc_dir = "test/fakes";  // holds the fake govc
  std::string work = "build/bench/work";
  std::string out = "build/bench/results";
  // An earlier release binary: the scenarios that compare run it too, alternating with the
  // satellite under test. Empty: they measure the satellite alone.
  std::string before;
  std::string command;   // how this run was invoked, for the table
  int fleet_size = 200;  // satellites of the fleet scenario
};

// The same options with the earlier binary as the satellite.
inline Options BeforeOptions(const Options& opts) {
  Options b = opts;
  b.satellite = opts.before;
  return b;
}

// One figure of the table.
struct Figure {
  std::string name;
  std::string measured;
  std::string target;   // empty when there is none
  std::string verdict;  // "met", "missed" or empty
};

class Report {
 public:
  explicit Report(const Options& opts) : opts_(opts) {}
  void Add(std::string name, std::string measured, std::string target = "",
           std::string verdict = "");
  // A figure with a numeric target: met when value <= limit (or >= when at_least).
  void AddChecked(std::string name, double value, std::string_view unit, double limit,
                  bool at_least = false, int decimals = 2);
  // Writes OUT/SCENARIO.tsv (scenario, figure, measured, target, verdict, command).
  Status Write() const;
  const std::vector<Figure>& figures() const { return figures_; }

 private:
  const Options& opts_;
  std::vector<Figure> figures_;
};

std::string Fixed(double v, int decimals = 2);
std::string MiB(long kib);  // "5.43 MiB"
inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A scenario's failure, pointing at the satellite's log in its working folder.
inline Error Failed(const std::string& what, const std::string& dir) {
  return Error::New(what + " (see " + dir + "/satellite.log)");
}

// Writes dir/kestrovan-satellite-schedules.json: n schedules s0..s(n-1), each a ping of
// 127.0.0.1 (one echo) every second.
Status WritePingSchedules(const std::string& dir, int n);

// A fresh, empty working folder OPTS.work/NAME.
Expected<std::string> FreshDir(const Options& opts, const std::string& name);
std::string Absolute(const std::string& path);

// Starts the satellite in dir against hub_url with a key created in dir on first start.
Expected<std::unique_ptr<Process>> StartSatellite(const Options& opts, const std::string& dir,
                                                  const std::string& hub_url,
                                                  const std::vector<std::string>& extra_env = {},
                                                  const std::vector<std::string>& extra_args = {});
// Starts the satellite in dir with the configuration file dir/config.json.
Expected<std::unique_ptr<Process>> StartSatelliteWithConfig(const Options& opts,
                                                            const std::string& dir,
                                                            const std::string& config_json);

// The "result" member of a JSON-RPC answer; an error naming the answer's error otherwise.
Expected<json::Value> ResultOf(const std::string& answer);
// A member of an object value (null when absent or not an object).
const json::Value& Member(const json::Value& v, const std::string& key);

// Records the machine's load before a scenario starts.
void AddMachineLoad(Report& report);

// The scenarios; each adds its figures to the report.
Status RunStartup(const Options& opts, Report& report);
Status RunIdle(const Options& opts, Report& report);
Status RunIdleLong(const Options& opts, Report& report);
Status RunDispatch(const Options& opts, Report& report);
Status RunFlush(const Options& opts, Report& report);
Status RunFlushDrop(const Options& opts, Report& report);
Status RunOutage(const Options& opts, Report& report);
Status RunPing(const Options& opts, Report& report);
Status RunSchedules(const Options& opts, Report& report);
Status RunSnmp(const Options& opts, Report& report);
Status RunTraceroute(const Options& opts, Report& report);
Status RunVmware(const Options& opts, Report& report);
Status RunCustom(const Options& opts, Report& report);
Status RunReconnect(const Options& opts, Report& report);
Status RunFloodLarge(const Options& opts, Report& report);
Status RunFloodUnknown(const Options& opts, Report& report);
Status RunFlushDelay(const Options& opts, Report& report);
Status RunOutageCap(const Options& opts, Report& report);
Status RunFlushHole(const Options& opts, Report& report);
Status RunFlushRefused(const Options& opts, Report& report);
Status RunFlushSlow(const Options& opts, Report& report);
Status RunTrust(const Options& opts, Report& report);
Status RunDial(const Options& opts, Report& report);
Status RunFleet(const Options& opts, Report& report);
Status RunFleetDrop(const Options& opts, Report& report);

}  // namespace kestrovan::bench
