// The flush loop: delivers the queued results of scheduled jobs to the hub.
//
// A pass streams the queue: it reads the cache file in pieces and queues each result on the
// connection behind every answer (so an answer, or the stop, waits behind one result at most),
// with a bounded amount queued and not yet written at a time. Memory does not grow with the
// queue.
//
// A result is delivered once the hub has answered its request (SubmissionTracker): what leaves the
// queue is the answered prefix, so a hub, proxy or load balancer that accepts the bytes and then
// fails loses nothing; the rest goes again on the next connection (at least once). At most a
// window of requests are undelivered at a time: a slow hub slows the flush down.
//
// What the hub does not say is found by time, and never counted as delivery:
//   - no answer for 30 s while results wait: a ping follows each batch, and a pong delivers what
//     was queued before its ping (the hub has read it); an answer goes back to answers;
//   - neither an answer nor such a pong for 60 s: the hub is not there (frozen, or the link died
//     without a word); the connection ends and the results go again on the next one;
//   - a result left unanswered for 60 s while later ones were answered (a hole): it is queued
//     again behind the others, so that the rest can leave.
//
// Results leave the queue in rounds: each round rewrites what is left of the file, so a round
// waits until what it removes is at least as much as what it keeps, and the bytes written over a
// pass stay a small multiple of the queue. When the pass ends, everything delivered is removed.
// Submissions already sent on a connection are not sent again on it: the next pass goes on after
// them.
#include <condition_variable>
#include <mutex>

#include "agent/client/core/agent.h"
#include "agent/client/delivery/submissions.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace kestrovan {
namespace {

constexpr size_t kReadPiece = 256 * 1024;    // file text read at a time
constexpr size_t kWindowBytes = 512 * 1024;  // queued on the connection and not yet written
constexpr auto kStepEvery = std::chrono::milliseconds(50);
constexpr auto kRoundEvery = std::chrono::seconds(1);
constexpr auto kHolesEvery = std::chrono::seconds(1);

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
  void Queue(agentSession& s, const std::shared_ptr<SubmissionTracker>& tracker,
             std::string payload, int64_t seq) {
    size_t n = payload.size();
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->queued += n;
    }
    s.QueueBulk(std::move(payload), [st = st_, n, seq, tracker](Status result) {
      tracker->Written(seq, result.ok(), Clock::now());
      std::lock_guard<std::mutex> lock(st->mu);
      st->queued -= n;
      if (!result.ok() && !st->error) st->error = result.error();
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

 private:
  // Shared with the completions, which may outlive the pass.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t queued = 0;
    std::optional<Error> error;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace

// One flush pass over the queue as it stood when the pass began; or, for a connection that has
// ended, the removal of what it delivered after its last pass.
class Agent::FlushPass {
 public:
  FlushPass(Agent& a, agentSession& s, std::shared_ptr<SubmissionTracker> tracker)
      : a_(a), s_(s), tracker_ptr_(std::move(tracker)), tracker_(*tracker_ptr_) {}

  // Returns whether results left the queue as delivered.
  bool Run(const DiskCache::Stats& at_start) {
    committed_ = at_start.front_seq;
    committed_bytes_ = tracker_.Delivered().bytes;
    const int64_t end = at_start.front_seq + at_start.entries;
    // What this connection has already carried is not sent on it again.
    int64_t seq = std::max(at_start.front_seq, tracker_.NextSeq());
    if (seq < end) {
      Log("Flushing " + std::to_string(end - seq) + " cached job results to Hub...");
    }
    bool failed = false;
    while (seq < end && !failed && !over()) {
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
        window_.Queue(s_, tracker_ptr_, std::move(*encoded), e.seq);
        seq = e.seq + 1;
        if (Clock::now() - last_step_ >= kStepEvery) step();
      }
    }

    if (!failed) waitForAnswers();
    if (auto err = window_.error()) {
      Log("Failed to send metric submission to Hub: " + err->message());
    }
    commit(true);
    auto [refused, first] = tracker_.TakeErrors();
    if (refused > 0) {
      Log("Hub refused " + std::to_string(refused) +
          " metric submissions; first error: " + EscapeText(first));
    }
    if (moved_ > 0) {
      Log("Queued " + std::to_string(moved_) +
          " metric submissions again behind the others: the Hub answered later ones but not "
          "these within 60s");
    }
    return removed_;
  }

  // The connection has ended: what it delivered after its last pass leaves the queue, so that
  // the next connection does not send it again.
  void Finish() {
    committed_ = 0;
    committed_bytes_ = 0;
    commit(true);
  }

 private:
  bool over() { return a_.ctx.Done() || s_.ended() || stalled_ || window_.error().has_value(); }

  // Waits until another submission may go: the connection's write queue has room and fewer than
  // the window are undelivered. False when the connection ends.
  bool waitForRoom() {
    for (;;) {
      if (over()) return false;
      if (window_.HasRoom() && tracker_.HasRoom()) return true;
      const auto before = Clock::now();
      if (!window_.HasRoom()) {
        window_.WaitIdleUntil(before + kStepEvery);
      } else {
        tracker_.WaitChange(before + kStepEvery);
      }
      step();
    }
  }

  // After the last submission: waits until every one sent is delivered, or the connection ends.
  void waitForAnswers() {
    while (!over() && !tracker_.Settled()) {
      tracker_.WaitChange(Clock::now() + kStepEvery);
      step();
    }
  }

  // Notes that the loop is alive, reads what the hub's silence says, and removes the delivered
  // results in a round when they are worth a rewrite of the rest.
  void step() {
    const auto now = Clock::now();
    last_step_ = now;
    beat(a_.flush_beat_);
    // Answers and pongs wait unread while reading is held back: that time is not the hub's.
    if (s_.conn().ReadingHeld()) tracker_.Excuse(now);
    if (!tracker_.UsingPongs() && !tracker_.EverAnswered() &&
        tracker_.Unanswered(now) >= SubmissionTracker::kNoAnswerAfter) {
      tracker_.UsePongs();
      Log("Hub does not answer metric submissions; counting those its connection has read as "
          "delivered on this connection");
    }
    if (tracker_.NeedsPing()) s_.QueuePing(tracker_.Pinging(), {});
    // Holes go first: a hub that answers all but a few is not a silent one.
    const bool quiet = tracker_.Quiet(now) >= SubmissionTracker::kStallAfter;
    if (quiet || now - last_holes_ >= kHolesEvery) {
      last_holes_ = now;
      moveHoles(now);
    }
    if (quiet && tracker_.Quiet(now) >= SubmissionTracker::kStallAfter) {
      Log("Hub has not answered metric submissions for 60s; reconnecting");
      stalled_ = true;
      s_.MarkStalled();
      s_.conn().Abort(
          Error(ErrorKind::kTimeout, "hub has not answered metric submissions for 60s"));
      return;
    }
    commit(false);
  }

  // Each hole goes to the back of the queue, a new entry, and no longer holds the others; it is
  // never dropped unanswered. One that cannot be queued again stays a hole for now.
  void moveHoles(Clock::time_point now) {
    for (int64_t seq : tracker_.Holes(now)) {
      auto piece = a_.inCache([&] { return a_.cache->ReadFrom(seq, 1); });
      if (!piece.ok()) return;
      if (piece->empty() || piece->front().seq != seq) {
        tracker_.MovedAside(seq);  // gone from the queue already (dropped at the cap)
        continue;
      }
      Status st = a_.inCache([&] { return a_.cache->Add(piece->front().submission); });
      if (!st.ok()) return;
      tracker_.MovedAside(seq);
      moved_++;
      a_.triggerFlush.Signal();
    }
  }

  // The one place where delivered results leave the queue: at the end of the pass, or in a
  // round when they are worth a rewrite of the rest.
  void commit(bool final) {
    const auto delivered = tracker_.Delivered();
    if (delivered.end_seq <= committed_) return;
    const auto now = Clock::now();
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
  const std::shared_ptr<SubmissionTracker> tracker_ptr_;
  SubmissionTracker& tracker_;
  SendWindow window_;
  int64_t committed_ = 0, committed_bytes_ = 0;
  bool removed_ = false;
  bool stalled_ = false;
  int64_t moved_ = 0;
  Clock::time_point last_step_{};
  Clock::time_point last_holes_ = Clock::now();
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
  if (flushed_session_ && flushed_session_ != s) {
    FlushPass(*this, *flushed_session_, flushed_tracker_).Finish();
    flushed_session_ = nullptr;
    flushed_tracker_ = nullptr;
  }
  if (s) {
    auto stats = inCache([&] { return cache->GetStats(); });
    if (stats.ok() && stats->entries > 0) {
      if (flushed_session_ != s) {
        // The record of this connection's submissions, which hears of the hub's answers.
        flushed_session_ = s;
        flushed_tracker_ = std::make_shared<SubmissionTracker>();
        s->SetReceipts(flushed_tracker_);
      }
      if (FlushPass(*this, *s, flushed_tracker_).Run(*stats)) noteDelivery();
    }
  }
}

}  // namespace kestrovan
