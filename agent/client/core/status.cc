// The agent's health: the status record (the status file and the "agent_status" method), the
// connection state reported to the service manager, and the liveness of its loops.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "agent/client/core/agent.h"
#include "common/base/http_date.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/version.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

using SysClock = std::chrono::system_clock;

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string RFC3339(SysClock::time_point t) {
  return kestrovan::RFC3339(static_cast<int64_t>(SysClock::to_time_t(t)));
}

}  // namespace

SysClock::time_point SystemNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

void Agent::beat(std::atomic<int64_t>& when) { when.store(Nanos(Clock::now())); }

bool Agent::waitBeating(const Context& scope, Clock::duration d) {
  const Clock::time_point until = Clock::now() + d;
  for (;;) {
    beat(loop_beat_);
    Clock::time_point step = std::min(until, Clock::now() + std::chrono::seconds(1));
    if (scope.WaitUntil(step)) return true;
    if (Clock::now() >= until) return false;
  }
}

bool Agent::Alive(Clock::duration max_age) {
  const int64_t oldest = Nanos(Clock::now() - max_age);
  if (loop_beat_.load() < oldest) return false;
  // The flush loop notes itself at every step; inside a cache operation, the cache's own
  // progress through its file counts (a long scan on slow storage moves, a wedged one does not).
  if (flush_beat_.load() < oldest && !(flush_in_cache_.load() && cache->LastProgress() >= oldest)) {
    return false;
  }
  return ws_client_.Responsive(std::min<Clock::duration>(max_age, std::chrono::seconds(5)));
}

void Agent::SetStateListener(std::function<void(const std::string&)> listener) {
  state_listener_ = std::move(listener);
}

void Agent::stateChanged(const std::string& text) {
  {
    MutexLock lock(&status_mu);
    status_dirty = true;
  }
  status_cv.notify_all();
  if (state_listener_) state_listener_(text);
}

void Agent::noteConnecting(const std::string& url) {
  {
    MutexLock lock(&status_mu);
    link.hub_url = url;
  }
  stateChanged("Connecting to " + url);
}

void Agent::noteConnected() {
  std::string url;
  {
    MutexLock lock(&status_mu);
    link.connected = true;
    link.connected_since = SystemNow();
    link.up_since = Clock::now();
    link.connections++;
    url = link.hub_url;
  }
  stateChanged("Connected to " + url);
}

void Agent::noteHubCertificate(std::optional<CertificateInfo> leaf) {
  MutexLock lock(&status_mu);
  link.hub_certificate = std::move(leaf);
}

void Agent::noteDisconnected(const Error& error) {
  {
    MutexLock lock(&status_mu);
    link.connected = false;
    link.connected_since.reset();
    if (link.up_since) link.connected_before += Clock::now() - *link.up_since;
    link.up_since.reset();
    link.hub_certificate.reset();
    link.last_error = error.message();
  }
  stateChanged("Disconnected: " + error.message());
}

void Agent::noteHubClock(const HttpRefusal& answer, bool accepted) {
  // A connection ends the streak of refusals: the next streak may warn again.
  if (accepted) clock_warned_ = false;
  // An attempt that got no answer (nothing listening, say) tells nothing of the hub's clock.
  if (!accepted && answer.code == 0) return;
  std::optional<int64_t> offset;
  // A date outside what a clock can show (the year 9999, say) is no clock information.
  if (std::optional<int64_t> date = ParseHTTPDate(answer.date); date && IsClockDate(*date)) {
    // The Date header has whole seconds: compared with this host's whole second, a clock that
    // agrees shows 0.
    const auto here = std::chrono::floor<std::chrono::seconds>(SystemNow().time_since_epoch());
    offset = *date - static_cast<int64_t>(here.count());
  }
  {
    MutexLock lock(&status_mu);
    link.clock_offset_seconds = offset;
  }
  const bool refused_for_identity = answer.code == 401 || answer.code == 403;
  if (refused_for_identity && offset && (*offset > 60 || *offset < -60) && !clock_warned_) {
    clock_warned_ = true;
    // Within the dates a clock shows, and this host's own clock past them (in either direction)
    // taken at its bound, so that the nanoseconds of the duration never overflow.
    const int64_t apart = std::min<int64_t>(*offset < 0 ? -*offset : *offset, kClockDatesEnd);
    Log("WARNING: this host's clock differs from the hub's by " +
        FormatDuration(std::chrono::seconds(apart)) +
        "; the hub may refuse the signature's timestamp (is time synchronised?)");
  }
}

void Agent::noteDelivery() {
  bool was_stalled;
  {
    MutexLock lock(&status_mu);
    link.last_delivery_at = SystemNow();
    // The wait starts again from here, should results still be queued.
    link.waiting_since.reset();
    was_stalled = link.delivery_stalled_since.has_value();
    link.delivery_stalled_since.reset();
    if (was_stalled) status_dirty = true;
  }
  if (was_stalled) {
    Log("Delivery is no longer stalled: queued results are leaving the disk again");
    status_cv.notify_all();
  }
}

void Agent::noteDeliveryStalled(SysClock::time_point since) {
  {
    MutexLock lock(&status_mu);
    if (link.delivery_stalled_since) return;
    link.delivery_stalled_since = since;
    status_dirty = true;
  }
  status_cv.notify_all();
  auto queue = cache->GetStats();
  Log("Delivery stalled: " + (queue.ok() ? std::to_string(queue->entries) : std::string("the")) +
      " results are queued and none has left the disk since " + RFC3339(since) +
      ", although the Hub was connected most of that time");
}

// Results queued for this long, while the agent was connected for most of it, with none leaving
// the disk: the hub takes them and does not answer, or answers and stays silent on them.
constexpr auto kStalledAfter = std::chrono::minutes(5);

void Agent::checkDeliveryStall() {
  auto queue = cache->GetStats();
  const bool queued = queue.ok() && queue->entries > 0;
  const auto now = Clock::now();
  enum { kNone, kStarted, kEnded } change = kNone;
  std::string since;
  {
    MutexLock lock(&status_mu);
    if (!queued) {
      link.waiting_since.reset();
      if (link.delivery_stalled_since) change = kEnded;
      link.delivery_stalled_since.reset();
    } else if (!link.waiting_since) {
      link.waiting_since = now;
      link.waiting_since_wall = SystemNow();
      link.connected_at_wait = link.ConnectedTotal(now);
    } else if (!link.delivery_stalled_since && now - *link.waiting_since >= kStalledAfter &&
               (link.ConnectedTotal(now) - link.connected_at_wait) * 2 >
                   now - *link.waiting_since) {
      link.delivery_stalled_since = link.waiting_since_wall;
      since = RFC3339(link.waiting_since_wall);
      change = kStarted;
    }
  }
  if (change == kStarted) {
    Log("Delivery stalled: " + std::to_string(queue->entries) +
        " results are queued and none has left the disk since " + since +
        ", although the Hub was connected most of that time");
  } else if (change == kEnded) {
    Log("Delivery is no longer stalled: the queue is empty");
  }
}

std::string Agent::StatusJSON() {
  LinkState l;
  {
    MutexLock lock(&status_mu);
    l = link;
  }
  std::string agent_id;
  {
    MutexLock lock(&identity_mu);
    agent_id = id;
  }
  size_t schedules;
  {
    MutexLock lock(&mu);
    schedules = serverSchedules.tasks.size();
  }
  auto queue = cache->GetStats();

  json::Writer w;
  auto time_or_null = [&](const std::optional<SysClock::time_point>& t) {
    if (t) {
      w.String(RFC3339(*t));
    } else {
      w.Null();
    }
  };
  w.BeginObject();
  w.Key("version");
  w.String(AgentVersion());
  w.Key("agent_id");
  w.String(agent_id);
  w.Key("pid");
  w.Int(static_cast<int64_t>(getpid()));
  w.Key("started_at");
  w.String(RFC3339(l.started_at));
  w.Key("updated_at");
  w.String(RFC3339(SystemNow()));
  w.Key("hub_url");
  w.String(l.hub_url);
  w.Key("connected");
  w.Bool(l.connected);
  w.Key("connected_since");
  time_or_null(l.connected_since);
  // The hub's own certificate on the current connection (null between connections and on ws://).
  w.Key("hub_certificate");
  if (l.hub_certificate) {
    w.BeginObject();
    w.Key("subject");
    w.String(l.hub_certificate->subject);
    w.Key("issuer");
    w.String(l.hub_certificate->issuer);
    w.Key("not_after");
    w.String(l.hub_certificate->not_after);
    w.Key("pin");
    w.String(l.hub_certificate->pin);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("last_error");
  w.String(l.last_error);
  w.Key("connections");
  w.Int(l.connections);
  w.Key("clock_offset_seconds");
  if (l.clock_offset_seconds) {
    w.Int(*l.clock_offset_seconds);
  } else {
    w.Null();
  }
  // A queue that cannot be read is reported as unknown (null), with the reason.
  w.Key("queue_entries");
  if (queue.ok()) {
    w.Int(queue->entries);
  } else {
    w.Null();
  }
  w.Key("queue_bytes");
  if (queue.ok()) {
    w.Int(queue->bytes);
  } else {
    w.Null();
  }
  if (!queue.ok()) {
    w.Key("queue_error");
    w.String(queue.error().message());
  }
  w.Key("results_dropped");
  w.Int(queue.ok() ? queue->dropped : 0);
  w.Key("last_delivery_at");
  time_or_null(l.last_delivery_at);
  w.Key("delivery_stalled_since");
  time_or_null(l.delivery_stalled_since);
  w.Key("schedules");
  w.Int(static_cast<int64_t>(schedules));
  w.Key("jobs_running");
  w.Int(static_cast<int64_t>(jobs_.Running() + schedule_jobs_.Running()));
  w.EndObject();
  return w.Take();
}

void Agent::writeStatus() {
  Status st = WriteFileAtomic(opts_.status_path, StatusJSON() + "\n", 0600);
  std::string cause = st.ok() ? "" : st.error().message();
  MutexLock lock(&status_mu);
  // One line per change of cause: a full disk is not logged every few seconds.
  if (cause != status_write_error && !cause.empty()) {
    Log("Failed to write the status file: " + cause);
  }
  status_write_error = cause;
}

void Agent::statusLoop() {
  for (;;) {
    checkDeliveryStall();
    writeStatus();
    // Between bursts of jobs, what they freed goes back to the system.
    if (jobs_.Running() + jobs_.Waiting() + schedule_jobs_.Running() + schedule_jobs_.Waiting() ==
        0) {
      malloc_trim(0);
    }
    MutexLock lock(&status_mu);
    status_cv.wait_for(lock.native(), opts_.status_period,
                       [&] { return status_dirty || ctx.Done(); });
    status_dirty = false;
    if (ctx.Done()) break;
  }
  writeStatus();  // the last word: disconnected
}

}  // namespace kestrovan
