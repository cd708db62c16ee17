#include "agent/client/core/agent.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/client/link/backoff.h"
#include "agent/client/link/url.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/version.h"
#include "common/crypto/keys.h"

namespace kestrovan {
namespace {

// Whether the reading ended with a close frame of the hub's that does not say the hub is unwell:
// its application ended the session on purpose (a crash or an overload that drops the link sends
// none, 1006 stands for that), so the hub was there. A close that says it cannot serve now
// (internal error, restarting, try again later, bad gateway) is no better than a drop.
bool ClosedByAWellHub(const Error& read_error) {
  if (read_error.kind() != ErrorKind::kClosed) return false;
  switch (read_error.code()) {
    case 1006:  // no close frame
    case 1011:  // internal error
    case 1012:  // service restart
    case 1013:  // try again later
    case 1014:  // bad gateway
      return false;
    default:
      return true;
  }
}

// A hub certificate that expires within this time is logged at every connection.
constexpr std::chrono::seconds kCertificateExpiryWarning(14 * 24 * 3600);

constexpr char kPongsDeliverLine[] =
    "WARNING: hub_answers_submissions is false: a result counts as delivered once the Hub's "
    "connection has read it (its pong), whether or not the Hub's application took it";

}  // namespace

void FlushTrigger::Signal() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_) return;
  pending_ = true;
  cv_.notify_all();
}

bool FlushTrigger::WaitUntil(const Context& ctx, Clock::time_point t) {
  CancelHook hook = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, t, [&] { return pending_ || ctx.Done(); });
  if (ctx.Done()) return false;
  pending_ = false;
  return true;
}

std::vector<std::string> SplitHubURLs(const std::string& hub_urls) {
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= hub_urls.size()) {
    size_t comma = hub_urls.find(',', start);
    std::string_view piece = std::string_view(hub_urls).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    piece = TrimSpace(piece);
    if (!piece.empty()) urls.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (urls.empty()) urls.emplace_back(kDefaultHubURL);
  return urls;
}

Agent::Agent(JobTable jobs, AgentOptions opts)
    : jobTable_(std::move(jobs)),
      opts_(std::move(opts)),
      jobs_(std::chrono::seconds(10), opts_.max_concurrent_jobs),
      schedule_jobs_(std::chrono::seconds(10), opts_.max_concurrent_jobs),
      admin_tasks_(std::chrono::seconds(10), 2) {}

std::unique_ptr<Agent> NewAgent(const std::string& hub_urls, std::string token, std::string id,
                                std::string private_key, const std::string& cache_path,
                                JobTable jobs, AgentOptions opts) {
  std::unique_ptr<Agent> a(new Agent(std::move(jobs), std::move(opts)));
  std::tie(a->ctx, a->cancel) = Context::WithCancel(Context::Background());
  {
    MutexLock lock(&a->mu);
    a->hubURLs = SplitHubURLs(hub_urls);
    a->activeURLIdx = 0;
  }
  a->cache =
      NewDiskCache(cache_path.empty() ? kDefaultCachePath : cache_path, a->opts_.cache_max_bytes);
  {
    MutexLock lock(&a->identity_mu);
    a->token = std::move(token);
    a->id = std::move(id);
  }
  {
    MutexLock lock(&a->mu);
    a->configuredHubs = hub_urls;
    a->attemptCtx = a->ctx;
    a->hubTrust = HubTrust::Default();
    a->reconnectJitter = a->opts_.reconnect_jitter;
  }
  a->hubAnswersSubmissions_ = a->opts_.hub_answers_submissions;
  a->privateKey = std::move(private_key);
  a->schedulesCachePath = a->opts_.schedules_path;
  a->loadSchedules();
  return a;
}

Agent::~Agent() {
  Stop();
  flush_thread_.Join();
  delivery_.reset();  // its connection needs the client's thread to close
  {
    MutexLock lock(&status_mu);
    status_dirty = true;
  }
  status_cv.notify_all();
  status_thread_.Join();
  // Runs waiting for their time are dropped; a run in progress is cancelled through the root
  // scope and ends soon.
  timers_.Stop();
  runners_.Wait();
}

void Agent::SetCustomCommands(CustomCommands commands) {
  MutexLock lock(&commands_mu);
  customCommands = std::move(commands);
}

void Agent::SetInsecureSkipVerify(bool skip) {
  MutexLock lock(&mu);
  insecureSkipVerify = skip;
}

void Agent::SetHubTrust(std::shared_ptr<HubTrust> trust) {
  MutexLock lock(&mu);
  hubTrust = std::move(trust);
}

void Agent::SetHubProxy(ProxySetting proxy) {
  MutexLock lock(&mu);
  hubProxy = std::move(proxy);
}

std::vector<std::string> Agent::HubURLsForTest() {
  MutexLock lock(&mu);
  return hubURLs;
}

size_t Agent::ActiveURLIndexForTest() {
  MutexLock lock(&mu);
  return activeURLIdx;
}

std::vector<ScheduledTask> Agent::ServerSchedulesForTest() {
  MutexLock lock(&mu);
  return serverSchedules.tasks;
}

void Agent::Start() {
  Backoff backoff(opts_.first_pause, opts_.longest_pause, opts_.reconnect_jitter);
  {
    MutexLock lock(&mu);
    // A sync that came first has already started its generation of runners.
    if (!schedCancel) {
      std::tie(schedCtx, schedCancel) = Context::WithCancel(ctx);
      startServerScheduler();
    }
  }
  if (!flush_thread_.joinable()) {
    Status st = flush_thread_.Start([this] { startFlushLoop(); });
    if (!st.ok()) Log("Failed to start the flush loop: " + st.error().message());
  }
  if (!hubAnswersSubmissions_.load()) Log(kPongsDeliverLine);
  if (!opts_.status_path.empty() && !status_thread_.joinable()) {
    Status st = status_thread_.Start([this] { statusLoop(); }, kSmallStackBytes);
    if (!st.ok()) Log("Failed to start the status writer: " + st.error().message());
  }

  // Which hubs asked for time (Retry-After), by URL.
  RetryAfterHolds holds;
  for (;;) {
    beat(loop_beat_);
    if (ctx.Done()) {
      Log("Agent stopping...");
      return;
    }
    std::string url;
    std::optional<DialPlan> held;
    Context wait_scope;
    {
      MutexLock lock(&mu);
      if (restartPending) {
        // A reload ended the pause: the dial comes at once, but not to a hub that asked for
        // time while another is free.
        backoff.Restart();
        DialPlan plan =
            PlanDial(hubURLs, activeURLIdx, Clock::duration::zero(), backoff, holds, Clock::now());
        activeURLIdx = plan.index;
        if (plan.pause > Clock::duration::zero() || !plan.passed_over.empty()) {
          held = std::move(plan);
        }
      }
      url = hubURLs[activeURLIdx];
      restartPending = false;
      if (held && held->pause > Clock::duration::zero()) {
        std::tie(wait_scope, attemptCancel) = Context::WithCancel(ctx);
      } else {
        std::tie(attemptCtx, attemptCancel) = Context::WithCancel(ctx);
      }
    }
    if (held) logPassedOver(*held);
    if (held && held->pause > Clock::duration::zero()) {
      Log("Reconnecting to Hub at " + url + " in " + FormatDuration(held->pause) +
          ": every Hub of the list asked for time (Retry-After)");
      waitBeating(wait_scope, held->pause);
      if (ctx.Done()) return;
      continue;  // the top again: another reload, or the dial
    }
    noteConnecting(url);
    Log("Connecting to Hub at " + url + "...");
    bool was_up = false;
    HttpRefusal answer;
    Error err = connectAndRun(
        url,
        [&] {
          was_up = true;
          noteConnected();
        },
        &answer);
    const Clock::time_point now = Clock::now();
    // A hub that refused with Retry-After holds its URL back, whatever else happens.
    if (!was_up) holds.Refused(url, answer.code, answer.retry_after, now);
    DialPlan plan;
    std::string next;
    Context pause_scope;
    {
      MutexLock lock(&mu);
      // A reload that restarts the connection has already chosen the URL to dial next, and
      // starts the pauses afresh.
      const bool restarted = restartPending;
      restartPending = false;
      if (restarted) {
        backoff.Restart();
      } else if (!was_up) {
        backoff.AttemptFailed();
      } else {
        countConnection(backoff);
      }
      backoff.SetJitter(reconnectJitter);
      const size_t from = restarted ? activeURLIdx : (activeURLIdx + 1) % hubURLs.size();
      plan = PlanDial(hubURLs, from, backoff.Next(), backoff, holds, now);
      activeURLIdx = plan.index;
      next = hubURLs[activeURLIdx];
      std::tie(pause_scope, attemptCancel) = Context::WithCancel(ctx);
    }
    logPassedOver(plan);
    Log("Connection error: " + err.message() + ". Switched target Hub to " + next +
        ". Reconnecting in " + FormatDuration(plan.pause) + "...");
    waitBeating(pause_scope, plan.pause);
    if (ctx.Done()) return;
  }
}

void Agent::countConnection(Backoff& backoff) const {
  const ConnectionRecord& c = lastConnection_;
  // The first answer that delivered a result resets the pauses; a stall after it grows them
  // from the first.
  if (c.answered) backoff.ConnectionWasUp();
  if (c.stalled) {
    backoff.AttemptFailed();
  } else if (c.heard || c.lasted >= opts_.up_after) {
    backoff.ConnectionWasUp();
  } else {
    // Accepted and dropped before the hub said anything (overloaded, crashing after the
    // handshake): no better than a failed dial, so that such a hub is not redialled every
    // second by every satellite.
    backoff.AttemptFailed();
  }
}

void Agent::logPassedOver(const DialPlan& plan) {
  for (const auto& p : plan.passed_over) {
    Log("Passing over Hub " + p.url + ": it asked not to be dialled for another " +
        FormatDuration(std::chrono::ceil<std::chrono::seconds>(p.held_for)) + " (Retry-After)");
  }
}

std::vector<std::string> Agent::Reload(const AgentSettings& settings) {
  std::vector<std::string> changed;
  std::string dropped_list;
  std::shared_ptr<agentSession> current;
  bool restart = false;
  {
    MutexLock lock(&identity_mu);
    if (settings.token != token) {
      token = settings.token;
      changed.push_back("auth_token");
    }
    if (settings.id != id) {
      id = settings.id;
      changed.push_back("agent_id");
    }
  }
  restart = !changed.empty();
  {
    MutexLock lock(&mu);
    // The list the hub pushed stays unless the file's own list changed.
    if (settings.hub_urls != configuredHubs) {
      configuredHubs = settings.hub_urls;
      hubURLs = SplitHubURLs(settings.hub_urls);
      activeURLIdx = 0;
      changed.insert(changed.begin(), "hub_url");
      restart = true;
    }
    if (settings.insecure_skip_verify != insecureSkipVerify) {
      insecureSkipVerify = settings.insecure_skip_verify;
      changed.push_back("insecure_skip_verify");
      restart = true;
    }
    if (settings.trust) {
      std::vector<std::string> tls = settings.trust->ChangesFrom(*hubTrust);
      if (!tls.empty()) {
        hubTrust = settings.trust;
        changed.insert(changed.end(), tls.begin(), tls.end());
        restart = true;
        // A list the hub pushed under the old settings may hold a URL the new ones refuse
        // (cleartext no longer allowed): every dial to it would fail until a restart. The
        // configured list, checked with the new settings, takes its place.
        for (const std::string& url : hubURLs) {
          if (Status st = CheckCleartext(url, hubTrust->allow_cleartext()); !st.ok()) {
            dropped_list = "Dropped the failover Hub list from server: invalid hub URL " +
                           Quote(url) + ": " + st.error().message() +
                           "; back to the configured list " +
                           EscapeText(JoinList(SplitHubURLs(configuredHubs)));
            hubURLs = SplitHubURLs(configuredHubs);
            activeURLIdx = 0;
            break;
          }
        }
      }
    }
    if (settings.hub_proxy != hubProxy) {
      hubProxy = settings.hub_proxy;
      changed.push_back("hub_proxy");
      restart = true;
    }
    // The next pause is drawn with it; the connection stays.
    if (settings.reconnect_jitter != reconnectJitter) {
      reconnectJitter = settings.reconnect_jitter;
      changed.push_back("reconnect_jitter");
    }
    // The flush goes by it from its next step on; the connection stays.
    if (settings.hub_answers_submissions != hubAnswersSubmissions_.load()) {
      hubAnswersSubmissions_ = settings.hub_answers_submissions;
      changed.push_back("hub_answers_submissions");
      if (!settings.hub_answers_submissions) Log(kPongsDeliverLine);
    }
    if (restart && !isClosed) {
      restartPending = true;
      if (attemptCancel) attemptCancel();
      current = session;
    }
  }
  {
    MutexLock lock(&commands_mu);
    if (settings.commands != customCommands) {
      customCommands = settings.commands;
      changed.push_back("commands");
    }
  }
  if (!dropped_list.empty()) Log(dropped_list);
  // The connection ends like any other and the loop dials again, with the new settings.
  if (current) (void)current->Close();
  return changed;
}

void Agent::Stop() {
  std::shared_ptr<agentSession> s;
  {
    MutexLock lock(&mu);
    if (isClosed) return;
    isClosed = true;
    s = session;
  }
  cancel();
  if (s) (void)s->Close();
  Log("Agent stopped gracefully.");
}

Error Agent::connectAndRun(const std::string& url, const std::function<void()>& connected,
                           HttpRefusal* answer) {
  WsDialOptions opts;
  opts.handshake_timeout = opts_.handshake_timeout;
  std::string agent_token, agent_id;
  Context attempt;
  {
    MutexLock lock(&identity_mu);
    agent_token = token;
    agent_id = id;
  }
  {
    MutexLock lock(&mu);
    opts.insecure_skip_verify = insecureSkipVerify;
    opts.trust = hubTrust;
    opts.proxy = hubProxy;
    attempt = attemptCtx;
  }
  // A hub reached in clear text over a network could be anyone on the path: only when allowed,
  // and never without a word. (A list the hub pushed is checked as it comes; this holds also
  // after a reload took the permission back.) Nothing is looked up for a refused URL.
  const auto parsed = ParseWsURL(url);
  if (parsed.ok() && !parsed->tls && !IsLoopbackHost(parsed->host)) {
    if (Status st = CheckCleartext(url, opts.trust->allow_cleartext()); !st.ok()) {
      Error err = st.error().Wrap("invalid hub URL " + Quote(url)).Wrap("dial failed");
      noteDisconnected(err);
      return err;
    }
    Log("WARNING: connecting to " + url +
        " without encryption; the token and every job travel in clear text");
  }
  TlsPeer peer;
  opts.tls_peer = &peer;
  opts.headers = {{"X-Agent-Token", agent_token},
                  {"X-Agent-Id", agent_id},
                  {"X-Agent-Version", AgentVersion()}};
  if (!privateKey.empty()) {
    std::string timestamp = std::to_string(static_cast<long long>(time(nullptr)));
    opts.headers.emplace_back("X-Agent-Timestamp", timestamp);
    opts.headers.emplace_back("X-Agent-Signature", SignChallenge(privateKey, agent_id, timestamp));
    opts.headers.emplace_back("X-Agent-Publickey", Base64Encode(privateKey.substr(32)));
  }

  lastConnection_ = ConnectionRecord{};
  HttpRefusal refusal;
  auto dialed = ws_client_.Dial(attempt, url, opts, &refusal);
  noteHubClock(refusal, dialed.ok());
  if (answer) *answer = refusal;
  if (!dialed.ok()) {
    Error err = dialed.error().kind() == ErrorKind::kHttpRefused
                    ? dialed.error().Wrap("dial failed with status " + refusal.status + " (" +
                                          std::to_string(refusal.code) + ")")
                    : dialed.error().Wrap("dial failed");
    noteDisconnected(err);
    return err;
  }
  Log("Connected successfully to Hub. Session established.");
  std::optional<CertificateInfo> leaf;
  if (!peer.chain.empty() && parsed.ok()) {
    leaf = peer.chain.front();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(SystemNow().time_since_epoch()).count();
    if (leaf->not_after_unix - now < kCertificateExpiryWarning.count()) {
      Log("WARNING: the hub's certificate for " + opts.trust->NameFor(parsed->host) +
          " expires on " + leaf->not_after);
    }
  }
  noteHubCertificate(std::move(leaf));
  if (connected) connected();

  auto s = std::make_shared<agentSession>(std::move(dialed).value(), opts_.write_deadline);
  std::shared_ptr<HubConnection> c;
  bool close_now;
  {
    MutexLock lock(&mu);
    c = std::make_shared<HubConnection>(s, ctx, ++connections_made, url);
    session = s;
    // A Stop, or a reload that changes the link, that came between the handshake and now found
    // no session to close: the connection ends at once, and the loop goes on from there.
    close_now = isClosed || attempt.Done();
  }
  if (close_now) (void)s->Close();
  triggerFlush.Signal();

  const Clock::time_point up_since = Clock::now();
  HubActivity activity;
  Error read_error = serve(c, activity);
  lastConnection_.lasted = Clock::now() - up_since;
  lastConnection_.heard =
      activity.heard.load() || s->conn().PingsReceived() > 0 || ClosedByAWellHub(read_error);
  lastConnection_.answered = activity.answered.load();
  endConnection(*c, read_error);
  lastConnection_.stalled = s->stalled();
  return read_error;
}

Error Agent::serve(const std::shared_ptr<HubConnection>& c, HubActivity& activity) {
  WsConn& conn = c->session()->conn();
  conn.SetReadLimit(kReadLimitBytes);
  conn.SetReadDeadline(opts_.read_deadline);
  // Each ping moves the read deadline; the pong itself is sent by the WebSocket layer inside the
  // pending read, serialised with the session's writes.
  conn.SetPingExtendsReadDeadline(opts_.read_deadline);
  // Pongs answer the flush's pings: each says the hub has read what was sent before its ping.
  conn.SetPongHandler(
      [session = std::weak_ptr<agentSession>(c->session())](std::string_view payload) {
        if (auto s = session.lock()) {
          if (auto receipts = s->receipts()) receipts->Ponged(payload, Clock::now());
        }
      });

  // Messages are read and decoded on the connection's thread; what takes time goes to a task
  // from there (jobs to the job pool, administrative methods to their own tasks). Should the
  // system refuse a new thread while no worker is alive, the task is run here instead (never on
  // the connection's thread, which its answer's write waits for).
  std::mutex read_mu;
  std::condition_variable read_cv;
  std::deque<std::function<void()>> refused;
  std::optional<Error> read_end;
  conn.StartReading(
      [&](WsMessage msg) -> bool {
        const size_t bytes = msg.payload.size();
        activity.heard = true;
        Incoming in = classify(msg.payload);
        msg.payload = std::string();  // the request holds what it needs of it
        std::function<void()> task;
        switch (in.kind) {
          case Incoming::kDrop:
            // The hub's answer to a metric submission: the result it names is delivered.
            if (in.is_answer) {
              if (!in.answer_error) activity.answered = true;
              const bool null_id = in.req.ID.kind == json::Kind::kNull;
              const std::string answered = in.req.ID.kind == json::Kind::kString
                                               ? in.req.ID.string
                                               : (null_id ? "" : json::TextForm(in.req.ID));
              if (auto receipts = c->session()->receipts()) {
                receipts->Answered(answered, null_id, in.answer_error, Clock::now());
              }
            }
            return true;
          case Incoming::kAnswer:
            // Answered here, on the connection's thread; the failure of such a write is not
            // logged.
            if (!in.answer.empty()) c->WriteMessageAsync(kTextMessage, std::move(in.answer), {});
            return c->MayRead();
          case Incoming::kAdmin:
            task = [this, c, t = c->NewTask(bytes), req = std::move(in.req)] {
              if (t->Begin()) runAdmin(req, *c);
            };
            if (admin_tasks_.TrySubmit(task, c->id())) return c->MayRead();
            break;
          case Incoming::kJob:
            task = [this, c, t = c->NewTask(bytes), req = std::move(in.req),
                    custom = std::move(in.custom)] {
              if (t->Begin()) runJobRequest(req, custom, *c, c->scope());
            };
            if (jobs_.TrySubmit(task, c->id())) return c->MayRead();
            break;
        }
        std::lock_guard<std::mutex> lock(read_mu);
        refused.push_back(std::move(task));
        read_cv.notify_one();
        return c->MayRead();
      },
      [&](Error e) {
        std::lock_guard<std::mutex> lock(read_mu);
        read_end = std::move(e);
        read_cv.notify_one();
      });
  std::unique_lock<std::mutex> lock(read_mu);
  for (;;) {
    beat(loop_beat_);
    if (!read_cv.wait_for(lock, std::chrono::seconds(1),
                          [&] { return read_end.has_value() || !refused.empty(); })) {
      continue;
    }
    if (refused.empty()) break;
    std::function<void()> task = std::move(refused.front());
    refused.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its count on the connection goes with it
    lock.lock();
  }
  // Tasks refused a thread that never ran are dropped with the connection.
  refused.clear();
  return *read_end;
}

void Agent::endConnection(HubConnection& c, const Error& read_error) {
  c.session()->MarkEnded();
  // The link is down from now on, whatever the connection's jobs still do.
  noteDisconnected(read_error);
  if (read_error.kind() == ErrorKind::kClosed && read_error.code() != 1001 &&
      read_error.code() != 1006) {
    Log("Connection closed unexpectedly: " + read_error.message());
  } else {
    Log("Read error: " + read_error.message());
  }

  // What came on the connection is cancelled: waiting tasks are dropped, running jobs have
  // their processes killed, and no answer is attempted.
  const size_t cancelled = c.Cancel();
  jobs_.DropGroup(c.id());
  admin_tasks_.DropGroup(c.id());
  if (cancelled > 0) {
    Log("Cancelled " + std::to_string(cancelled) + " jobs of the closed connection to " + c.url());
  }
  const Clock::time_point until = Clock::now() + opts_.job_grace;
  size_t left = 0;
  do {
    beat(loop_beat_);
    left = c.WaitTasksUntil(std::min(until, Clock::now() + std::chrono::seconds(1)));
  } while (left > 0 && Clock::now() < until);
  if (left > 0) {
    // Stuck in the kernel, say: it keeps its place in the job pool until it returns, and no
    // answer goes out when it does.
    Log(std::to_string(left) + " jobs of the closed connection to " + c.url() +
        " did not end within " + FormatDuration(opts_.job_grace) +
        " of being cancelled; they are left to finish on their own");
  }
  {
    MutexLock lock(&mu);
    if (session == c.session()) session = nullptr;
  }
  (void)c.session()->Close();
  // What the hub answered before the end leaves the queue now.
  triggerFlush.Signal();
}

bool Agent::WaitIdle(Clock::duration d) {
  const Clock::time_point until = Clock::now() + d;
  for (;;) {
    if (jobs_.Running() + jobs_.Waiting() + schedule_jobs_.Running() + schedule_jobs_.Waiting() ==
        0) {
      return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kestrovan
