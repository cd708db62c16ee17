// The Agent: the one object that represents the running satellite.
//
// Threads of control and what each owns:
//   main thread      Start: the reconnect loop, the dial, the wait for the current connection
//                    to end (running any task the system refused a thread for), and its end
//   I/O thread       (inside WsClient) the WebSocket stream and its timers; it reads each
//                    message, decodes it, answers what needs no work (malformed messages,
//                    unknown methods) and hands the rest to a task
//   job pool         the jobs of the hub's requests: at most max_concurrent_jobs at once, the
//                    others waiting in the order they came
//   schedule pool    the runs of the schedules, bounded the same way on their own, so that
//                    neither kind of work starves the other
//   admin tasks      the administrative methods (sync_schedules, update_failover_urls,
//                    agent_status), which never wait behind the job pool
//   schedule timers  one thread (TimerQueue) that fires each schedule's runs into its pool
//
// Each connection is a HubConnection (connection.h): the tasks that came on it run under its
// scope, and when its reading ends they are cancelled and waited for at most job_grace; a task
// that does not end by then is left to finish on its own, and the loop dials again.
//   flush loop       the delivery of the result cache (flush.cc)
//   shutdown task    (cmd/agent) waits for SIGINT/SIGTERM and calls Stop
//
// Locks: `mu` (the agent lock) guards the fields marked GUARDED_BY(mu); it is held only for
// short reads and replacements, except that SyncSchedules holds it for its whole length (file
// write and starting the runners). It is never held across a job, a message write or a cache
// operation, and never while taking a session's write lock. The custom commands have a lock of
// their own, so that the I/O thread never waits behind a SyncSchedules.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/cache/disk_cache.h"
#include "agent/client/core/connection.h"
#include "agent/client/core/session.h"
#include "agent/client/link/ws_client.h"
#include "agent/config/config.h"
#include "common/base/context.h"
#include "common/base/sync.h"
#include "common/base/task_pool.h"
#include "common/base/thread.h"
#include "common/base/timer_queue.h"
#include "common/metrics/executor.h"
#include "common/metrics/schedule.h"
#include "common/platform/process.h"
#include "common/rpc/rpc.h"

namespace kestrovan {

class SubmissionTracker;
class Backoff;
struct DialPlan;

constexpr const char kDefaultHubURL[] = "ws://localhost:8080/ws";
constexpr const char kSchedulesFile[] = "kestrovan-satellite-schedules.json";
constexpr const char kStatusFile[] = "kestrovan-satellite-status.json";
constexpr size_t kReadLimitBytes = 524288;

// Runs a configured custom command (file read or program).
using CustomExecutor =
    std::function<Expected<JobResult>(const Context& ctx, const std::string& name,
                                      std::string_view params, const CustomCommandConfig& def)>;

// The jobs the agent can run: built-in probes by method name, and the custom command runner.
struct JobTable {
  std::map<std::string, Executor> builtins;
  CustomExecutor custom;
};

// Timings of the hub link; production uses the defaults. Tests shorten them.
struct AgentOptions {
  Clock::duration first_pause = std::chrono::seconds(1);  // doubles after each failure
  Clock::duration longest_pause = std::chrono::seconds(30);
  Clock::duration handshake_timeout = std::chrono::seconds(10);
  Clock::duration read_deadline = std::chrono::seconds(60);  // moved only by the hub's pings
  Clock::duration write_deadline = std::chrono::seconds(10);
  Clock::duration flush_period = std::chrono::seconds(5);
  std::string schedules_path = kSchedulesFile;
  int64_t cache_max_bytes = kDefaultCacheMaxBytes;  // bound of the result cache file; 0: none
  size_t max_concurrent_jobs = 256;                 // hub jobs, and schedule runs, each
  // How long the end of a connection waits for its cancelled jobs (the child processes' own
  // grace after their kill).
  Clock::duration job_grace = kChildKillGrace;
  std::string status_path = kStatusFile;  // empty: no status file
  Clock::duration status_period = std::chrono::seconds(20);
  // Spread of the reconnect pauses (backoff.h), 0 to 1; 0: the pauses are exactly the sequence.
  double reconnect_jitter = 0;
  // A connection counts as up for the pauses once it has lasted this long, or once the hub has
  // said something on it (a message, a ping); one that ends sooner counts as a failed attempt.
  Clock::duration up_after = std::chrono::seconds(30);
  // Whether the hub answers its metric submissions; false: a pong delivers every result written
  // before its ping (the operator says that the hub never answers them).
  bool hub_answers_submissions = true;
  // How long a result that the hub refused "not now" waits before it goes again.
  Clock::duration refused_again_after = std::chrono::seconds(30);
};

// What a reload of the configuration may change while the agent runs.
struct AgentSettings {
  std::string hub_urls;  // one URL or a comma-separated list
  std::string token;
  std::string id;
  bool insecure_skip_verify = false;
  CustomCommands commands;
  std::shared_ptr<HubTrust> trust;  // which hub is trusted; none: unchanged
  double reconnect_jitter = 0;
  ProxySetting hub_proxy;  // the proxy of the hub connections
  bool hub_answers_submissions = true;
};

// The wall clock, read with this program's own 64-bit time (the C++ library's clock of a 32-bit
// system may be built with a 32-bit time_t, which ends in 2038).
std::chrono::system_clock::time_point SystemNow();

// A capacity-one signal: any number of signals between two waits cause one wake-up.
class FlushTrigger {
 public:
  void Signal();
  // Waits until a signal, the time t, or the cancellation of ctx. Returns false when ctx is done.
  bool WaitUntil(const Context& ctx, Clock::time_point t);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void SetCustomCommands(CustomCommands commands) EXCLUDES(mu);
  void SetInsecureSkipVerify(bool skip) EXCLUDES(mu);
  // Which hub is trusted, from the next connection attempt on.
  void SetHubTrust(std::shared_ptr<HubTrust> trust) EXCLUDES(mu);
  // How the hub connections choose their proxy, from the next connection attempt on.
  void SetHubProxy(ProxySetting proxy) EXCLUDES(mu);

  // Runs the agent on the calling thread; returns only after Stop.
  void Start() EXCLUDES(mu);
  // Stops the agent; callable from any thread any number of times, only the first call acts.
  void Stop() EXCLUDES(mu);

  // Applies a reloaded configuration: the custom commands at once; when the hub list, the token,
  // the identifier or the TLS settings changed, the connection is restarted with them (to the
  // first URL of a new list). A list the hub pushed stays, unless the file's list changed or the
  // new TLS settings refuse one of its URLs (cleartext no longer allowed): the configured list
  // then takes its place, and that is logged. A new reconnect jitter applies from the next pause
  // on, and a new hub_answers_submissions at once (the flush reads it at every step), without a
  // restart. Schedules, the queue and running jobs are untouched. Returns what changed, by
  // configuration key ("hub_url", "auth_token", "agent_id", "insecure_skip_verify",
  // "tls_ca_file", "tls_server_name", "tls_pins", "allow_cleartext", "hub_proxy",
  // "reconnect_jitter", "hub_answers_submissions", "commands"); empty when nothing did. A new
  // hub_proxy restarts the connection too.
  std::vector<std::string> Reload(const AgentSettings& settings) EXCLUDES(mu);

  // The health record (the status file's content and the answer to "agent_status"): one JSON
  // object.
  std::string StatusJSON() EXCLUDES(mu);
  // Whether the connection loop and the flush loop are alive: each has been seen at work within
  // max_age (or waits on I/O that has moved within it), and the connection's I/O thread answers
  // within it.
  bool Alive(Clock::duration max_age);
  // Waits until no job or run is left, at most d. False when some are still running (stuck in
  // the kernel, say): the process may then end without waiting for them.
  bool WaitIdle(Clock::duration d);
  // Called with a short text on every change of the connection's state ("Connected to URL").
  void SetStateListener(std::function<void(const std::string&)> listener);

  // One connection attempt to url and, if it succeeds, the service of the connection until it
  // ends. Always returns the error that ended the attempt or the connection. The hub's answer to
  // the upgrade goes to *answer when it is given.
  Error connectAndRun(const std::string& url, const std::function<void()>& connected,
                      HttpRefusal* answer = nullptr) EXCLUDES(mu);

  // Handles one message received on session, on the calling thread: answers, jobs and
  // administrative methods. (A connection decodes each message on its own thread and hands the
  // work to the pools instead; this is the same handling, start to end.)
  void handleRequest(const std::string& message, MessageSink& sink) EXCLUDES(mu);

  // Replaces the server schedules: writes the schedules file, ends the running generation of
  // schedule runners and starts the next.
  void SyncSchedules(ScheduleList tasks) EXCLUDES(mu);

  // Test hooks.
  std::vector<std::string> HubURLsForTest() EXCLUDES(mu);
  size_t ActiveURLIndexForTest() EXCLUDES(mu);
  std::vector<ScheduledTask> ServerSchedulesForTest() EXCLUDES(mu);
  DiskCache& CacheForTest() { return *cache; }
  void RunScheduledTaskForTest(const ScheduledTask& task) { runScheduledTask(task); }
  void FlushForTest() { (void)flushCache(); }
  size_t JobThreadsForTest() { return jobs_.ThreadCount() + schedule_jobs_.ThreadCount(); }
  void WriteStatusForTest() { writeStatus(); }
  size_t TimersForTest() { return timers_.Size(); }

 private:
  friend std::unique_ptr<Agent> NewAgent(const std::string&, std::string, std::string, std::string,
                                         const std::string&, JobTable, AgentOptions);
  Agent(JobTable jobs, AgentOptions opts);

  // A received message, decoded: what it asks for.
  struct Incoming {
    enum Kind { kDrop, kAnswer, kAdmin, kJob } kind = kDrop;
    RPCRequest req;
    std::string answer;  // kAnswer: the encoded answer (empty: it could not be encoded)
    std::optional<CustomCommandConfig> custom;  // kJob: the custom command's definition
    // kDrop of the hub's answer to one of the agent's own requests: its id (req.ID) and its
    // error record, if it has one.
    bool is_answer = false;
    std::optional<RPCError> answer_error;
  };
  // Decodes a message and logs it as the dispatch does; decides nothing that takes time.
  Incoming classify(const std::string& message) EXCLUDES(mu);
  void runAdmin(const RPCRequest& req, MessageSink& sink) EXCLUDES(mu);
  // Runs a job under scope and sends its answer without waiting for the write; when the scope
  // has ended meanwhile (the connection is gone), the answer is not attempted.
  void runJobRequest(const RPCRequest& req, const std::optional<CustomCommandConfig>& custom,
                     MessageSink& sink, const Context& scope) EXCLUDES(mu);

  // What the hub has said on a connection, as its reader sees it.
  struct HubActivity {
    std::atomic<bool> heard{false};     // a message of any kind
    std::atomic<bool> answered{false};  // an answer to a submission, without an error
  };
  // A connection from its dial on: serve reads it until the reading ends and returns why;
  // endConnection cancels what came on it and waits for that within the grace.
  Error serve(const std::shared_ptr<HubConnection>& c, HubActivity& activity) EXCLUDES(mu);
  void endConnection(HubConnection& c, const Error& read_error) EXCLUDES(mu);

  // The connection's state, for the status record and the service manager.
  void noteConnecting(const std::string& url);
  void noteConnected();
  // The hub's certificate on the connection just made (none for ws://).
  void noteHubCertificate(std::optional<CertificateInfo> leaf);
  void noteDisconnected(const Error& error);
  // What the hub's answer to an upgrade tells of its clock: the offset for the status record,
  // and a warning once per streak of refusals (401, 403) that a wrong clock may explain.
  void noteHubClock(const HttpRefusal& answer, bool accepted);
  // Results left the queue on the hub's word.
  void noteDelivery();
  // The hub has not answered results waiting on the connection since `since`.
  void noteDeliveryStalled(std::chrono::system_clock::time_point since);
  // Whether results have waited long on a reachable hub with none leaving the disk: logged when
  // that starts and ends, and shown in the status record.
  void checkDeliveryStall();
  void stateChanged(const std::string& text);
  void statusLoop();
  void writeStatus();
  // Waits for d or the end of the scope, noting now and then that the loop is alive.
  bool waitBeating(const Context& scope, Clock::duration d);
  static void beat(std::atomic<int64_t>& when);

  struct ScheduleRun;
  // Hands a run to the schedule pool, in the group of its generation; false when too many runs
  // already wait for it. When the system refuses the pool a thread, the run waits on a timer
  // and asks again (retryRunLater); it never runs on the caller's thread.
  bool submitRun(std::function<void()> run, uint64_t group);
  void retryRunLater(std::function<void()> run, uint64_t group, std::shared_ptr<void> counted);
  void loadSchedules() EXCLUDES(mu);
  void startServerScheduler() REQUIRES(mu);
  void fireSchedule(std::shared_ptr<ScheduleRun> r);
  void runSchedule(std::shared_ptr<ScheduleRun> r);
  void runScheduledTask(const ScheduledTask& task) EXCLUDES(mu);
  void startFlushLoop();
  // One pass; returns when the loop should run the next one at the latest, for a reason of the
  // pass's own (a pause ending, a result refused for now becoming due); max when none.
  Clock::time_point flushCache() EXCLUDES(mu);
  class FlushPass;
  struct DeliveryState;
  // Runs a cache operation of the flush loop, which the liveness check then judges by the
  // cache's own progress (a long scan on slow storage is not a wedged loop).
  template <class F>
  auto inCache(F f) {
    flush_in_cache_.store(true);
    auto result = f();
    flush_in_cache_.store(false);
    return result;
  }
  void answer(MessageSink& sink, const RPCResponse& response, bool log_send_failure);
  // Sends an encoded job answer without waiting; a failed write is logged.
  void answerJob(MessageSink& sink, std::string encoded);
  // Runs a job under scope: the built-in executor of that name, else the custom command given.
  // An exception out of the job becomes an "internal error: ..." error.
  Expected<JobResult> execute(const Context& scope, const std::string& method,
                              std::string_view params,
                              const std::optional<CustomCommandConfig>& custom);
  std::optional<CustomCommandConfig> findCustomCommand(const std::string& name)
      EXCLUDES(commands_mu);

  Mutex mu;
  std::vector<std::string> hubURLs GUARDED_BY(mu);
  size_t activeURLIdx GUARDED_BY(mu) = 0;
  // Constant after construction.
  Mutex identity_mu;  // a lock of its own: runs read the identifier while a sync holds mu
  std::string token GUARDED_BY(identity_mu);
  std::string id GUARDED_BY(identity_mu);
  std::string configuredHubs GUARDED_BY(mu);  // the hub URL string of the configuration
  std::string privateKey;                     // 64 bytes, or empty for an agent without a key
  Context ctx;
  Context::CancelFunc cancel;
  bool isClosed GUARDED_BY(mu) = false;
  std::shared_ptr<agentSession> session GUARDED_BY(mu);
  std::unique_ptr<DiskCache> cache;
  ScheduleList serverSchedules GUARDED_BY(mu);
  FlushTrigger triggerFlush;
  Context schedCtx GUARDED_BY(mu);
  Context::CancelFunc schedCancel GUARDED_BY(mu);
  std::string schedulesCachePath;
  bool insecureSkipVerify GUARDED_BY(mu) = false;
  std::shared_ptr<HubTrust> hubTrust GUARDED_BY(mu);
  ProxySetting hubProxy GUARDED_BY(mu);
  uint64_t schedGeneration GUARDED_BY(mu) = 0;
  // The scope of the current connection attempt or reconnect pause; a reload ends it.
  Context attemptCtx GUARDED_BY(mu);
  Context::CancelFunc attemptCancel GUARDED_BY(mu);
  bool restartPending GUARDED_BY(mu) = false;
  double reconnectJitter GUARDED_BY(mu) = 0;
  uint64_t connections_made GUARDED_BY(mu) = 0;
  // What the last connection attempt showed the reconnect loop (main thread only): how long the
  // connection was up, whether the hub said anything on it (a message, a ping, or a close frame
  // that does not say the hub is unwell), whether it
  // answered a submission without an error, and whether the connection was left because the
  // hub stopped answering submissions.
  struct ConnectionRecord {
    Clock::duration lasted{};
    bool heard = false;
    bool answered = false;
    bool stalled = false;
  };
  ConnectionRecord lastConnection_;
  // The pauses' account of the connection just ended.
  void countConnection(Backoff& backoff) const;
  void logPassedOver(const DialPlan& plan);
  Mutex commands_mu;
  CustomCommands customCommands GUARDED_BY(commands_mu);

  // The health record's link part.
  struct LinkState {
    std::chrono::system_clock::time_point started_at = SystemNow();
    std::string hub_url;
    bool connected = false;
    std::optional<std::chrono::system_clock::time_point> connected_since, last_delivery_at;
    std::string last_error;
    int64_t connections = 0;
    // Time spent connected: the connections that ended, and since when the current one is up.
    Clock::duration connected_before{};
    std::optional<Clock::time_point> up_since;
    // Results queued with none leaving the disk since (reset by each delivery), and the time
    // connected by then; and since when that counts as a stall.
    std::optional<Clock::time_point> waiting_since;
    std::chrono::system_clock::time_point waiting_since_wall;
    Clock::duration connected_at_wait{};
    std::optional<std::chrono::system_clock::time_point> delivery_stalled_since;
    Clock::duration ConnectedTotal(Clock::time_point now) const {
      return connected_before + (up_since ? now - *up_since : Clock::duration::zero());
    }
    std::optional<CertificateInfo> hub_certificate;  // the current connection's leaf
    // The hub's clock less this host's, from the Date of the last answer to an upgrade.
    std::optional<int64_t> clock_offset_seconds;
  };
  Mutex status_mu;
  LinkState link GUARDED_BY(status_mu);
  bool status_dirty GUARDED_BY(status_mu) = false;
  std::string status_write_error GUARDED_BY(status_mu);
  std::condition_variable status_cv;
  std::function<void(const std::string&)> state_listener_;
  std::atomic<int64_t> loop_beat_{0}, flush_beat_{0};
  std::atomic<bool> flush_in_cache_{false};
  // What the flush loop keeps between passes (delivery/): its last connection and the record of
  // what it sent on it, the results refused for now, the pause while the hub takes none.
  std::shared_ptr<DeliveryState> delivery_;
  std::atomic<bool> hubAnswersSubmissions_{true};
  bool clock_warned_ = false;  // in this streak of refusals (main thread only)

  const JobTable jobTable_;
  const AgentOptions opts_;
  WsClient ws_client_;
  WaitGroup runners_;                           // schedule runners still alive
  std::atomic<size_t> runs_without_thread_{0};  // runs waiting for the pool to get a thread
  // Destroyed before what their tasks use; each waits for its tasks.
  TaskPool jobs_;
  TaskPool schedule_jobs_;
  TaskPool admin_tasks_;
  TimerQueue timers_;
  Thread flush_thread_;
  Thread status_thread_;
};

// Builds the agent; starts nothing. hub_urls is one URL or a comma-separated list.
std::unique_ptr<Agent> NewAgent(const std::string& hub_urls, std::string token, std::string id,
                                std::string private_key, const std::string& cache_path,
                                JobTable jobs, AgentOptions opts = {});

// The failover list of a hub URL string: split at commas, trimmed, empty pieces dropped; the
// default hub URL when nothing is left.
std::vector<std::string> SplitHubURLs(const std::string& hub_urls);

}  // namespace kestrovan
