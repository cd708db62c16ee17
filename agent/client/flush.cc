// The flush loop: delivers the queued results of scheduled jobs to the hub.
//
// A pass streams the queue: it reads the cache file in pieces and queues each result on the
// connection behind every answer (so an answer, or the stop, waits behind one result at most),
// with a bounded amount queued and not yet written at a time. Memory does not grow with the
// queue.
//
// A result is delivered once the hub has answered its request (SubmissionTracker): what leaves the
// queue is the answered prefix, so a hub, proxy or load balancer that accepts the bytes and then
// fails loses nothing; the rest goes again on the next connection (at least once). Once the hub
// has answered one request on a connection, at most a window of requests are unanswered at a
// time: a slow hub slows the flush down. A hub that answers none is detected by time and the
// connection goes over to the write rule, logged once.
//
// Results leave the queue in rounds: each round rewrites what is left of the file, so a round
// waits until what it removes is at least as much as what it keeps, and the bytes written over a
// pass stay a small multiple of the queue. When the pass ends, everything delivered is removed.
// Submissions already sent on a connection are not sent again on it: the next pass goes on after
// them.
#include <condition_variable>
#include <mutex>

#include "agent/client/agent.h"
#include "common/base/log.h"

namespace kestrovan {
namespace {

constexpr size_t kReadPiece = 256 * 1024;    // file text read at a time
constexpr size_t kWindowBytes = 512 * 1024;  // queued on the connection and not yet written
constexpr auto kStepEvery = std::chrono::milliseconds(50);
constexpr auto kRoundEvery = std::chrono::seconds(1);

std::string SubmissionId(const MetricSubmission& m) {
  return "metric-" + std::to_string(m.Timestamp) + "-" + m.TaskID;
}

Expected<std::string> SubmissionRequest(const MetricSubmission& m, const std::string& id) {
  json::Writer params;
  WriteSubmission(params, m);
  RPCRequest req;
  req.JSONRPC = "2.0";
  req.Method = "submit_metric";
  req.Params = params.Take();
  req.ID = json::Value::String(id);
  return EncodeRequest(req);
}

// The results a pass has queued on the connection and not yet seen written.
class SendWindow {
 public:
  void Queue(agentSession& s, std::string payload, int64_t seq) {
    size_t n = payload.size();
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->queued += n;
    }
    s.QueueBulk(std::move(payload), [st = st_, n, seq, tracker = s.submissions()](Status result) {
      tracker->Written(seq, result.ok());
      std::lock_guard<std::mutex> lock(st->mu);
      st->queued -= n;
      if (!result.ok() && !st->error) {
        st->error = result.error();
        st->failed_at = Clock::now();
      }
      st->cv.notify_all();
    });
  }
  bool HasRoom() {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->queued < kWindowBytes;
  }
  // Waits until everything queued is written or has failed, or until t.
  bool WaitIdleUntil(Clock::time_point t) {
    std::unique_lock<std::mutex> lock(st_->mu);
    return st_->cv.wait_until(lock, t, [&] { return st_->queued == 0; });
  }
  std::optional<Error> error() {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->error;
  }
  std::optional<Clock::time_point> failed_at() {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->failed_at;
  }

 private:
  // Shared with the completions, which may outlive the pass.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t queued = 0;
    std::optional<Error> error;
    std::optional<Clock::time_point> failed_at;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace

// One flush pass over the queue as it stood when the pass began.
class Agent::FlushPass {
 public:
  FlushPass(Agent& a, agentSession& s) : a_(a), s_(s), tracker_(*s.submissions()) {}

  // Returns whether results left the queue as delivered.
  bool Run(const DiskCache::Stats& at_start) {
    committed_ = at_start.front_seq;
    committed_bytes_ = tracker_.DeliveredPrefix(a_.opts_.delivery_hold, endedAt()).bytes;
    const int64_t end = at_start.front_seq + at_start.entries;
    // What this connection has already carried is not sent on it again.
    int64_t seq = std::max(at_start.front_seq, tracker_.NextSeq());
    if (seq < end) {
      Log("Flushing " + std::to_string(end - seq) + " cached job results to Hub...");
    }
    bool failed = false;
    while (seq < end && !failed && !a_.ctx.Done()) {
      auto piece = a_.inCache([&] { return a_.cache->ReadFrom(seq, kReadPiece); });
      if (!piece.ok()) {
        Log("Failed to read disk cache: " + piece.error().message());
        break;
      }
      if (piece->empty()) break;
      for (auto& e : *piece) {
        if (e.seq >= end) {
          seq = end;
          break;
        }
        const std::string id = SubmissionId(e.submission);
        auto encoded = SubmissionRequest(e.submission, id);
        if (!encoded.ok()) {
          // Entries read back from the cache always encode; stop here rather than drop one.
          Log("Failed to marshal metric submission: " + encoded.error().message());
          failed = true;
          break;
        }
        if (!waitForRoom()) {
          failed = true;
          break;
        }
        tracker_.Sending(e.seq, id, static_cast<int64_t>(encoded->size()), e.bytes + 1);
        window_.Queue(s_, std::move(*encoded), e.seq);
        seq = e.seq + 1;
        if (Clock::now() - last_step_ >= kStepEvery) step(false);
      }
    }

    if (!failed && !window_.error()) waitForAnswers();
    if (auto err = window_.error()) {
      Log("Failed to send metric submission to Hub: " + err->message());
      // The reader notices the loss in a moment; its time decides what the hold covered.
      s_.WaitEndedUntil(Clock::now() + std::chrono::seconds(1));
    }
    step(true);
    auto [refused, first] = tracker_.TakeErrors();
    if (refused > 0) {
      Log("Hub refused " + std::to_string(refused) + " metric submissions; first error: " + first);
    }
    return removed_;
  }

 private:
  std::optional<Clock::time_point> endedAt() {
    std::optional<Clock::time_point> end = s_.EndedAt();
    if (auto failed = window_.failed_at(); failed && (!end || *failed < *end)) end = failed;
    return end;
  }

  bool over() { return a_.ctx.Done() || endedAt().has_value(); }

  // Waits until another submission may go: the connection's write queue has room and the hub
  // has answered enough of the earlier ones. False when the connection ends (or the hub stays
  // silent for the read deadline while the window is full).
  bool waitForRoom() {
    Clock::time_point quiet_since = Clock::now();
    for (;;) {
      if (window_.error() || over()) return false;
      if (window_.HasRoom() && tracker_.HasRoom()) return true;
      const auto before = Clock::now();
      if (!window_.HasRoom()) {
        window_.WaitIdleUntil(before + kStepEvery);
      } else {
        tracker_.WaitChange(before + kStepEvery);
      }
      step(false);
      if (window_.HasRoom() && tracker_.HasRoom()) return true;
      if (progress()) quiet_since = Clock::now();
      if (Clock::now() - quiet_since > a_.opts_.read_deadline) return false;
    }
  }

  // After the last submission: waits until every one sent is delivered, the connection ends, or
  // nothing has moved for the read deadline.
  void waitForAnswers() {
    Clock::time_point quiet_since = Clock::now();
    while (!over() && !tracker_.Settled(a_.opts_.delivery_hold, std::nullopt)) {
      tracker_.WaitChange(Clock::now() + kStepEvery);
      step(false);
      if (progress()) quiet_since = Clock::now();
      if (Clock::now() - quiet_since > a_.opts_.read_deadline) return;
    }
  }

  // Whether anything was delivered since the last call.
  bool progress() {
    int64_t end = tracker_.DeliveredPrefix(a_.opts_.delivery_hold, endedAt()).end_seq;
    bool moved = end != last_seen_end_;
    last_seen_end_ = end;
    return moved;
  }

  // Notes that the loop is alive, goes over to the write rule when the hub answers nothing, and
  // removes the delivered results: at the end of the pass, or in a round when they are worth a
  // rewrite of the rest.
  void step(bool final) {
    const auto now = Clock::now();
    last_step_ = now;
    beat(a_.flush_beat_);
    if (tracker_.SwitchToWriteRule(now)) {
      Log("Hub does not answer metric submissions; counting written submissions as delivered on "
          "this connection");
    }
    const auto delivered = tracker_.DeliveredPrefix(a_.opts_.delivery_hold, endedAt());
    if (delivered.end_seq <= committed_) return;
    if (!final) {
      if (now - last_round_ < kRoundEvery) return;
      auto stats = a_.inCache([&] { return a_.cache->GetStats(); });
      if (!stats.ok()) return;
      const int64_t removing = delivered.bytes - committed_bytes_;
      if (removing < stats->bytes - removing) return;
    }
    last_round_ = now;
    Status st = a_.inCache([&] { return a_.cache->RemoveBefore(delivered.end_seq); });
    if (!st.ok()) {
      Log("Failed to update disk cache: " + st.error().message());
      return;
    }
    committed_ = delivered.end_seq;
    committed_bytes_ = delivered.bytes;
    removed_ = true;
  }

  Agent& a_;
  agentSession& s_;
  SubmissionTracker& tracker_;
  SendWindow window_;
  int64_t committed_ = 0, committed_bytes_ = 0;
  int64_t last_seen_end_ = -1;
  bool removed_ = false;
  Clock::time_point last_step_{};
  Clock::time_point last_round_ = Clock::now();
};

void Agent::startFlushLoop() {
  Clock::time_point next_tick = Clock::now() + opts_.flush_period;
  for (;;) {
    beat(flush_beat_);
    if (!triggerFlush.WaitUntil(ctx, next_tick)) return;
    beat(flush_beat_);
    Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      next_tick += opts_.flush_period;
      if (next_tick <= now) next_tick = now + opts_.flush_period;
    }
    // A pass that fails unexpectedly (out of memory, say) must not end delivery until a restart.
    RunLoggingFailures("in the flush loop", [this] { flushCache(); });
  }
}

void Agent::flushCache() {
  std::shared_ptr<agentSession> s;
  {
    MutexLock lock(&mu);
    s = session;
  }
  // What the previous connection delivered after its last pass leaves the queue now, so that the
  // next connection does not send it again.
  if (flushed_session_ && flushed_session_ != s) {
    const auto delivered = flushed_session_->submissions()->DeliveredPrefix(
        opts_.delivery_hold, flushed_session_->EndedAt());
    flushed_session_ = nullptr;
    Status st = inCache([&] { return cache->RemoveBefore(delivered.end_seq); });
    if (!st.ok()) Log("Failed to update disk cache: " + st.error().message());
  }
  if (!s) return;
  auto stats = inCache([&] { return cache->GetStats(); });
  if (!stats.ok() || stats->entries == 0) return;
  flushed_session_ = s;
  if (FlushPass(*this, *s).Run(*stats)) noteDelivery();
}

}  // namespace kestrovan
