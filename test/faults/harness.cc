/*
 * Runs one satellite process against one or more in-process hubs and turns what both sides saw
 * into a scenario's figures. Launch writes the configuration and starts the process, StartHub adds
 * hubs, and the waiting helpers poll either side until a condition or a timeout. Check collects
 * failures in fig_ instead of stopping, so a scenario decides from its return value whether to go
 * on. Account compares the runs in the satellite's log with the messages of all the hubs; it needs
 * a launched satellite, as do Baseline, SettleTo and StopSchedulesAndDrain.
 */
#include "test/faults/harness.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/json/json.h"
#include "common/platform/files.h"

namespace kestrovan::faults {
namespace {

const Clock::time_point kRunnerStart = Clock::now();
// Scenarios run on several threads; this keeps their progress lines whole.
std::mutex say_mu;

// The quoted task id of a log line that starts with prefix and continues with "ID"...
std::optional<std::string> TaskOfLine(const std::string& line, std::string_view prefix) {
  // The prefix includes the opening quote, so the id runs up to the next quote: from Executing
  // scheduled task "stamp" comes stamp. A line shorter than the prefix simply does not match.
  if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  size_t end = line.find('"', prefix.size());
  if (end == std::string::npos) return std::nullopt;
  return line.substr(prefix.size(), end - prefix.size());
}

// Gives null for a missing key and for a value that is not an object, so lookups can be chained on
// odd input. The pointer refers into v and is valid only as long as v is.
const json::Value* Member(const json::Value& v, const std::string& key) {
  if (v.kind != json::Kind::kObject) return nullptr;
  auto it = v.object.find(key);
  return it == v.object.end() ? nullptr : &it->second;
}

}  // namespace

// Adjacent literals that join into one JSON array. The ids come back in the log lines and
// submissions that Account reads, and kUniqueTasks repeats two of them, so a renamed id must
// change there too.
const char kScheduleList[] =
    R"([{"id":"stamp","interval_seconds":1,"method":"stamp","params":null},)"
    R"({"id":"ping","interval_seconds":1,"method":"ping","params":{"host":"127.0.0.1","count":1}},)"
    R"({"id":"fail","interval_seconds":2,"method":"ping","params":{"host":"bad host;"}},)"
    R"({"id":"once-stamp","interval_seconds":0,"method":"stamp","params":null},)"
    R"({"id":"once-ping","interval_seconds":0,"method":"ping","params":{"host":"127.0.0.1","count":1}}])";

// The stamp and blob commands print the time down to the nanosecond, which makes each run's output
// distinct. The blob format goes on with a space and 1000 x characters, so its results are over
// 1000 bytes long.
std::string CommandsJSON() {
  return R"({"stamp":{"executable":"date","args":["+%s.%N"],"timeout_seconds":10},)"
         R"("nap":{"executable":"sleep","args":["2"],"timeout_seconds":30},)"
         R"("blob":{"executable":"date","args":["+%s.%N )" +
         std::string(1000, 'x') + R"("],"timeout_seconds":10}})";
}

// Tasks whose stdout tells one run from another. Only for these can Account say that a particular
// number of results was lost.
const std::set<std::string> kUniqueTasks = {"stamp", "once-stamp", "blob"};

void Say(const std::string& scenario, const std::string& text) {
  double t = std::chrono::duration<double>(Clock::now() - kRunnerStart).count();
  std::lock_guard<std::mutex> lock(say_mu);
  printf("[%6.1fs] %-10s %s\n", t, scenario.c_str(), text.c_str());
  fflush(stdout);
}

// A failed folder leaves dir_ empty and is recorded as a failure, not thrown; the destructor
// relies on the empty string to skip the removal.
Harness::Harness(std::string name, const Options& opts) : opts_(opts) {
  fig_.scenario = std::move(name);
  auto d = MakeTempDir("kestrovan-faults-*");
  dir_ = d.ok() ? *d : "";
  Check(d.ok(), "make the scenario folder");
}

// The order matters: the satellite goes first, while its hubs and its folder still exist, then the
// hubs, then the folder.
Harness::~Harness() {
  if (sat_ && Alive(sat_->pid())) StopSatellite();
  sat_.reset();
  hubs_.clear();
  if (!dir_.empty()) (void)RemoveAll(dir_);
}

bool Harness::Check(bool ok, const std::string& what) {
  if (!ok) {
    fig_.failures.push_back(what);
    Say("FAILED: " + what);
  }
  return ok;
}

// The harness owns the hub and keeps it until destruction, so its messages stay countable. The
// returned pointer survives later calls because the vector holds unique_ptrs. Null means the start
// failed and was recorded.
Hub* Harness::StartHub(uint16_t port, HubOptions opts) {
  opts.port = port;
  auto hub = std::make_unique<Hub>(std::move(opts));
  Status st = hub->Start();
  if (!Check(st.ok(), "start a hub: " + (st.ok() ? std::string() : st.error().message()))) {
    return nullptr;
  }
  hubs_.push_back(std::move(hub));
  return hubs_.back().get();
}

bool Harness::Launch(const std::string& hub_urls, const std::string& work_dir, rlim_t nofile) {
  std::string config;
  config += R"({"hub_url":)";
  json::AppendQuoted(config, hub_urls);
  config += R"(,"auth_token":"faults-token","agent_id":)";
  json::AppendQuoted(config, "faults-" + fig_.scenario);
  config += R"(,"private_key_path":"","commands":)";
  config += CommandsJSON();
  config += "}";
  std::string config_path = dir_ + "/satellite.json";
  if (!Check(WriteFileTruncate(config_path, config, 0600).ok(), "write the configuration")) {
    return false;
  }
  SatelliteLaunch lo;
  lo.binary = opts_.satellite;
  lo.args = {"-config", config_path};
  lo.dir = work_dir;
  lo.nofile = nofile;
  auto p = SatelliteProcess::Start(lo);
  if (!Check(p.ok(), "start the satellite: " + (p.ok() ? std::string() : p.error().message()))) {
    return false;
  }
  sat_ = std::move(p).value();
  // This line shows only that the satellite is trying to connect; WaitNewConnection tells when a
  // hub has accepted it. sat_ is already set here, so the destructor stops the process even if the
  // line never comes.
  return Check(sat_->WaitForLine("Connecting to Hub at", 20s).has_value(),
               "the satellite starts connecting");
}

bool Harness::WaitNewConnection(Hub& hub, size_t seen, Clock::duration timeout) {
  return hub.WaitFor(
      [&] {
        // seen is the number of connections counted before the event. With seen at 1, a second
        // connection that has already closed does not satisfy this; the wait goes on until the
        // newest one is open.
        auto c = hub.Connections();
        return c.size() > seen && c.back().is_open;
      },
      timeout);
}

bool Harness::CallSuccess(Hub& hub, const std::string& method, const std::string& params) {
  auto answer = hub.Call(method, params, 20s);
  // A plain text match, so the answer must hold this member without spaces around the colon.
  bool ok = answer.ok() && answer->find("\"result\":\"success\"") != std::string::npos;
  return Check(ok, method + " answered \"success\" (" +
                       (answer.ok() ? *answer : answer.error().message()) + ")");
}

// Waits until two samples 500 ms apart are equal, for at most 20 rounds or about 10 seconds. After
// that it returns the latest sample, settled or not.
ProcessCounts Harness::Baseline() {
  ProcessCounts last = CountsOf(pid());
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(500ms);
    ProcessCounts now = CountsOf(pid());
    if (now == last) break;
    last = now;
  }
  return last;
}

// Returns the last sample whether or not it reached want, so the caller has to compare it.
ProcessCounts Harness::SettleTo(const ProcessCounts& want, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  ProcessCounts now = CountsOf(pid());
  while (!(now == want) && Clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    now = CountsOf(pid());
  }
  return now;
}

void Harness::StopSchedulesAndDrain(Hub& hub, const std::string& cache_file) {
  CallSuccess(hub, "sync_schedules", "[]");
  // Runs in progress finish and queue their results; then nothing runs any more.
  auto deadline = Clock::now() + 30s;
  size_t runs = sat_->CountLines("Executing scheduled task");
  auto quiet_since = Clock::now();
  // Each new run restarts the 3 seconds of quiet. That is longer than the longest interval in
  // kScheduleList, 2 seconds, so a schedule from that list still active would show itself in time.
  while (Clock::now() < deadline && Clock::now() - quiet_since < 3s) {
    std::this_thread::sleep_for(200ms);
    size_t now = sat_->CountLines("Executing scheduled task");
    if (now != runs) {
      runs = now;
      quiet_since = Clock::now();
    }
  }
  Check(Clock::now() - quiet_since >= 3s, "the schedules stop running");
  // A cache file that is gone counts as an empty cache.
  bool emptied = hub.WaitFor([&] { return !Stat(cache_file).ok(); }, 40s);
  Check(emptied, "the result cache empties once a hub is connected");
  // The hub records what it has read; the last submissions may still be on their way.
  hub.WaitFor(
      [&] {
        // Recounted on every poll, as lost is only as fresh as the last Account. Running out of
        // time records no failure here; the remaining loss stays in the figures.
        Account();
        return fig_.lost <= 0;
      },
      15s);
}

std::vector<HubMessage> Harness::AllMessages() {
  std::vector<HubMessage> all;
  for (auto& h : hubs_) {
    auto m = h->Messages();
    all.insert(all.end(), m.begin(), m.end());
  }
  return all;
}

uint64_t Harness::AcceptedConnections() {
  uint64_t n = 0;
  for (auto& h : hubs_) n += h->Connections().size();
  return n;
}

// Rebuilds its counts from the full log and all messages, so it can be called repeatedly. Example
// for stamp: 10 runs started, 1 not cached, 11 submissions with 8 distinct outputs give queued 9,
// delivered 8, duplicates 3 and lost 1.
void Harness::Account() {
  std::map<std::string, uint64_t> produced, not_cached, total;
  std::map<std::string, std::set<std::string>> distinct;
  for (const auto& line : sat_->Messages()) {
    if (auto t = TaskOfLine(line, "Executing scheduled task \"")) produced[*t]++;
    if (auto t = TaskOfLine(line, "Failed to cache scheduled task \"")) not_cached[*t]++;
  }
  auto msgs = AllMessages();
  fig_.sat_sent = msgs.size();
  uint64_t bad_ids = 0;
  for (const auto& m : msgs) {
    // A cheap filter before parsing; the method is compared exactly below, since the text could
    // also occur elsewhere in a message.
    if (m.payload.find("submit_metric") == std::string::npos) continue;
    auto v = json::Parse(m.payload);
    if (!v.ok()) continue;
    const json::Value* method = Member(*v, "method");
    const json::Value* params = Member(*v, "params");
    if (!method || method->string != "submit_metric" || !params) continue;
    const json::Value* task = Member(*params, "task_id");
    const json::Value* ts = Member(*params, "timestamp");
    const json::Value* id = Member(*v, "id");
    std::string task_id = task ? task->string : "";
    // Timestamp 1700 and task stamp must give the id "metric-1700-stamp".
    std::string want_id =
        "metric-" + std::to_string(ts ? static_cast<long long>(ts->number) : 0) + "-" + task_id;
    if (!id || id->string != want_id) bad_ids++;
    total[task_id]++;
    std::string key = m.payload;
    if (kUniqueTasks.count(task_id)) {
      const json::Value* result = Member(*params, "result");
      const json::Value* out = result ? Member(*result, "stdout") : nullptr;
      if (out) key = out->string;
    }
    distinct[task_id].insert(key);
  }
  fig_.produced = fig_.queued = fig_.not_cached = fig_.delivered = fig_.duplicates = 0;
  fig_.lost = 0;
  fig_.unknown = 0;
  // The union of both sides, so a task seen only in the log or only at the hubs is still counted.
  std::set<std::string> tasks;
  for (auto& [t, n] : produced) tasks.insert(t);
  for (auto& [t, n] : total) tasks.insert(t);
  std::string per_task;
  for (const auto& t : tasks) {
    uint64_t queued = produced[t] - not_cached[t];
    fig_.produced += produced[t];
    fig_.not_cached += not_cached[t];
    fig_.queued += queued;
    // A result sent again arrives byte for byte the same, so distinct texts count deliveries.
    // Only the unique tasks can tell two runs apart by content (two pings in one second may
    // match), so only they decide what was lost; the others are shown for information.
    uint64_t got = distinct[t].size();
    fig_.delivered += got;
    fig_.duplicates += total[t] - got;
    if (kUniqueTasks.count(t)) {
      if (queued > got) fig_.lost += static_cast<int64_t>(queued - got);
      // More distinct outputs than queued runs: with 9 queued and 10 received, one is unknown.
      if (got > queued) fig_.unknown += got - queued;
    }
    per_task += (per_task.empty() ? "" : ", ") + t + (kUniqueTasks.count(t) ? "*" : "") + " " +
                std::to_string(got) + "/" + std::to_string(queued);
  }
  fig_.connections = AcceptedConnections();
  fig_.details.erase(std::remove_if(fig_.details.begin(), fig_.details.end(),
                                    [](const std::string& d) {
                                      // Drops the lines an earlier call added, keeping the
                                      // scenario's own details. These prefixes must match the
                                      // texts pushed below, or repeated calls pile up copies.
                                      return d.rfind("distinct delivered/queued by task", 0) == 0 ||
                                             d.rfind("submissions with a wrong id: ", 0) == 0 ||
                                             d.rfind("results never produced: ", 0) == 0;
                                    }),
                     fig_.details.end());
  fig_.details.push_back("distinct delivered/queued by task (* unique per run): " + per_task);
  if (bad_ids) fig_.details.push_back("submissions with a wrong id: " + std::to_string(bad_ids));
  if (fig_.unknown) {
    fig_.details.push_back("results never produced: " + std::to_string(fig_.unknown));
  }
}

// Leaves sat_ in place, so the log can still be read by Account after the process has ended.
void Harness::StopSatellite() {
  if (!sat_) return;
  sat_->Signal(SIGTERM);
  auto status = sat_->WaitExit(30s);
  Check(status.has_value() && *status == 0,
        "the satellite exits with status 0 on SIGTERM (got " +
            (status ? std::to_string(*status) : std::string("no exit")) + ")");
  Check(sat_->CountLines("Agent stopped gracefully.") == 1, "\"Agent stopped gracefully.\" once");
}

}  // namespace kestrovan::faults
