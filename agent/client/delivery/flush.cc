// The flush loop: delivers the queued results of scheduled jobs to the hub.
//
// A pass streams the queue: it reads the cache file in pieces and queues each result on the
// connection behind every answer (so an answer, or the stop, waits behind one result at most),
// with a bounded amount queued and not yet written at a time. Memory does not grow with the
// queue.
//
// A result leaves the queue only on the hub's own word (SubmissionTracker): an answer with a
// result, or with an error that says the request can never be taken as it was sent. A hub,
// proxy or load balancer that accepts the bytes and then fails loses nothing; the rest goes
// again on the next connection (at least once). A pong delivers only where the operator has said
// that the hub never answers ("hub_answers_submissions": false). The tracker holds at most a
// window of requests: a slow hub slows the flush down.
//
// What the hub does not say is found by time, and never counted as delivery:
//   - no answer for 60 s while results wait: the hub is not taking them (frozen, or the link died
//     without a word); the connection ends and the results go again on the next one;
//   - a result left unanswered for 60 s while later ones were answered (a hole): it is queued
//     again behind the others, so that the rest can leave. When a connection ends, every
//     unanswered result ahead of the last answered one is queued again so, and the answered run
//     leaves the disk at once.
// What the hub refuses "not now" (any error but the four that say the request is wrong) is
// queued again behind the others and goes again no sooner than 30 s later. A hub that refuses
// everything so cannot take results at the moment: the flush pauses, longer each time it tries
// one result and that is refused too, and drops nothing for it. A result refused 20 times while
// the hub took others (RefusedResults) is poisoned: it is dropped, with a line, so that it cannot
// hold the queue. A copy queued again is durable before its original leaves, so a crash between
// the two may send a result twice, never lose it.
//
// Results leave the queue in rounds: each round rewrites what is left of the file, so a round
// waits until what it removes is at least as much as what it keeps, and the bytes written over a
// pass stay a small multiple of the queue. When the pass ends, everything delivered is removed.
// Submissions already sent on a connection are not sent again on it: the next pass goes on after
// them.
#include <condition_variable>
#include <mutex>

#include "agent/client/core/agent.h"
#include "agent/client/delivery/refusals.h"
#include "agent/client/delivery/submissions.h"
#include "agent/client/link/backoff.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace kestrovan {
namespace {

constexpr size_t kReadPiece = 256 * 1024;   // file text read at a time
constexpr size_t kWriteAhead = 512 * 1024;  // queued on the connection and not yet written
// Moves read one entry at a time: those to move are scattered, and the cache finds each from
// the nearest place a read passed.
constexpr size_t kAsidePiece = 1;
constexpr auto kStepEvery = std::chrono::milliseconds(50);
constexpr auto kRoundEvery = std::chrono::seconds(1);
constexpr auto kAsideEvery = std::chrono::seconds(1);
// Refusals "not now" in a row, with nothing taken between them: the hub takes nothing for now.
constexpr int64_t kRefusingStreak = 10;
// Refusals "not now" of one result, while the hub took others, that make it poisoned.
constexpr int kPoisonedAfter = 20;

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
    return st_->queued < kWriteAhead;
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

// What the flush loop keeps between its passes.
struct Agent::DeliveryState {
  explicit DeliveryState(const AgentOptions& o) : pause(o.first_pause, o.longest_pause, 0) {}

  // The last connection a pass ran on, and the record of what was sent on it.
  std::shared_ptr<agentSession> session;
  std::shared_ptr<SubmissionTracker> tracker;
  // What of the tracker's prefix has left the queue: its end, its queue bytes, and how many of
  // it the hub delivered.
  int64_t committed_end = 0, committed_bytes = 0, committed_delivered = 0;
  int64_t taken_counted = 0;    // of tracker->Taken(), counted into refused
  bool silence_logged = false;  // on this connection

  RefusedResults refused;
  // The hub takes nothing for now: no pass sends before resume_at, and then one result goes
  // alone to try.
  bool holding_off = false;
  Backoff pause;
  Clock::time_point resume_at{};

  void NewConnection(std::shared_ptr<agentSession> s, bool pongs_deliver) {
    session = std::move(s);
    tracker = std::make_shared<SubmissionTracker>(pongs_deliver);
    session->SetReceipts(tracker);
    committed_end = committed_bytes = committed_delivered = 0;
    taken_counted = 0;
    silence_logged = false;
  }
  // When the loop should run a pass again at the latest, for a reason of its own that lies ahead
  // (max: none).
  Clock::time_point WakeAt(Clock::time_point now) const {
    return holding_off && resume_at > now ? resume_at : Clock::time_point::max();
  }
};

// One flush pass over the queue as it stood when the pass began; or, for a connection that has
// ended, what its end leaves to do.
class Agent::FlushPass {
 public:
  enum class State {
    kSending,  // results go out
    kWaiting,  // nothing more goes on this pass: the hub's answers are awaited
    kPaused,   // the hub takes nothing for now: nothing more goes until the pause is over
    kStalled,  // the hub has not answered for 60 s: the connection is being ended
    kEnded,    // the connection or the agent has ended, a write failed or the queue cannot be read
  };

  FlushPass(Agent& a, DeliveryState& d, agentSession& s)
      : a_(a), d_(d), s_(s), tracker_ptr_(d.tracker), tracker_(*d.tracker) {}

  void Run(const DiskCache::Stats& at_start) {
    tracker_.SetPongsDeliver(pongsDeliver());
    const int64_t end = at_start.front_seq + at_start.entries;
    // What this connection has already carried is not sent on it again.
    int64_t seq = std::max(at_start.front_seq, tracker_.NextSeq());
    const auto now = Clock::now();
    if (d_.holding_off && now < d_.resume_at) state_ = State::kPaused;
    probing_ = d_.holding_off && state_ == State::kSending;
    if (probing_) {
      probe_taken_ = tracker_.Taken();
      probe_streak_ = tracker_.NotNowStreak();
    }
    sendQueue(seq, end);
    waitForAnswers();
    endPass();
  }

  // The connection has ended after its last pass: what its end leaves to do.
  void Finish() {
    state_ = State::kEnded;
    endPass();
  }

 private:
  // Notes an end of the connection, of the agent or of the writes.
  bool live() {
    if (state_ != State::kEnded && state_ != State::kStalled &&
        (a_.ctx.Done() || s_.ended() || window_.error().has_value())) {
      state_ = State::kEnded;
    }
    return state_ != State::kEnded && state_ != State::kStalled;
  }

  // Sends the queue from seq to end, while the pass is sending.
  void sendQueue(int64_t seq, int64_t end) {
    const int64_t count = end - seq;
    bool announced = false;
    while (seq < end && state_ == State::kSending && live()) {
      auto piece = a_.inCache([&] { return a_.cache->ReadFrom(seq, kReadPiece); });
      if (!piece.ok()) {
        Log("Failed to read disk cache: " + piece.error().message());
        state_ = State::kWaiting;
        break;
      }
      if (piece->empty()) break;
      for (auto& e : *piece) {
        if (e.seq >= end) {
          seq = end;
          break;
        }
        if (!waitUntilDue(e)) break;
        const std::string id = SubmissionId(e.submission);
        auto encoded = SubmissionRequest(e.submission, id);
        if (!encoded.ok()) {
          // Entries read back from the cache always encode; stop here rather than drop one.
          Log("Failed to marshal metric submission: " + encoded.error().message());
          state_ = State::kWaiting;
          break;
        }
        if (!waitForRoom()) break;
        if (!announced) {
          Log("Flushing " + std::to_string(count) + " cached job results to Hub...");
          announced = true;
        }
        tracker_.Sending(e.seq, id, static_cast<int64_t>(encoded->size()), e.bytes + 1);
        window_.Queue(s_, tracker_ptr_, std::move(*encoded), e.seq);
        seq = e.seq + 1;
        // While the hub takes nothing, one result goes alone and its answer decides.
        if (probing_) {
          state_ = State::kWaiting;
          break;
        }
        if (Clock::now() - last_step_ >= kStepEvery) step();
      }
    }
    if (state_ == State::kSending) state_ = State::kWaiting;
  }

  // A result refused for now goes again no sooner than its time, and nothing goes before it:
  // the pass waits for it, keeping an eye on the connection meanwhile. False when nothing more
  // is to go on this pass.
  bool waitUntilDue(const DiskCache::Entry& e) {
    if (d_.refused.empty()) return true;
    const Clock::time_point due = d_.refused.NotBefore(RefusedResults::Fingerprint(e.submission));
    for (;;) {
      if (!live() || state_ != State::kSending) return false;
      const auto now = Clock::now();
      if (now >= due) return true;
      tracker_.WaitChange(std::min(due, now + kStepEvery));
      step();
    }
  }

  // Waits until another submission may go: the connection's write queue has room and the
  // tracker holds less than the window. False when nothing more is to go on this pass.
  bool waitForRoom() {
    for (;;) {
      if (!live() || state_ != State::kSending) return false;
      if (window_.HasRoom() && tracker_.HasRoom()) return true;
      const auto before = Clock::now();
      // A refusal for now at the front holds the window until it is queued again.
      // (One that cannot be, a full disk, is waited for like any other.)
      if (!tracker_.HasRoom() && tracker_.HasNotNow()) {
        step();
        if (tracker_.HasRoom() || !live() || state_ != State::kSending) continue;
      }
      if (!window_.HasRoom()) {
        window_.WaitIdleUntil(before + kStepEvery);
      } else {
        tracker_.WaitChange(before + kStepEvery);
      }
      step();
    }
  }

  // After the last submission: waits until none awaits the hub's word, or the pass ends.
  void waitForAnswers() {
    while (live() && tracker_.Awaiting()) {
      tracker_.WaitChange(Clock::now() + kStepEvery);
      step();
    }
  }

  // One look at where the pass stands, every kStepEvery while it sends or waits.
  void step() {
    const auto now = Clock::now();
    last_step_ = now;
    heartbeat(now);
    watchSilence(now);
    countTaken();
    // Holes go first: a hub that answers all but a few is not a silent one. What the hub
    // refused for now goes at once, as it holds the window.
    const bool quiet = tracker_.Quiet(now) >= SubmissionTracker::kStallAfter;
    if (quiet || tracker_.HasNotNow() || now - last_aside_ >= kAsideEvery) {
      last_aside_ = now;
      moveAside(now, SubmissionTracker::kHoleAfter);
    }
    watchRefusals(now);
    if (decideStall(now)) return;
    commit(false);
  }

  // Notes that the loop is alive; time while reading is held back is not the hub's silence.
  void heartbeat(Clock::time_point now) {
    beat(a_.flush_beat_);
    // Answers wait unread while reading is held back: that time is not the hub's.
    if (s_.conn().ReadingHeld()) tracker_.Excuse(now);
  }

  // A hub that has answered nothing on this connection gets one line; where pongs deliver (a
  // reload may have said so since the pass began), a ping follows what was sent since the last
  // one.
  void watchSilence(Clock::time_point now) {
    tracker_.SetPongsDeliver(pongsDeliver());
    if (!d_.silence_logged && !pongsDeliver() && !tracker_.EverAnswered() &&
        tracker_.Quiet(now) >= SubmissionTracker::kSilentAfter) {
      d_.silence_logged = true;
      Log("Hub has not answered any metric submission on this connection; results stay queued "
          "(a hub that never answers them needs \"hub_answers_submissions\": false)");
    }
    if (tracker_.NeedsPing()) s_.QueuePing(tracker_.Pinging(), {});
  }

  bool pongsDeliver() const { return !a_.hubAnswersSubmissions_.load(); }

  // The results the hub has taken count for the poisoned ones (RefusedResults).
  void countTaken() {
    const int64_t taken = tracker_.Taken();
    d_.refused.NoteTaken(taken - d_.taken_counted);
    d_.taken_counted = taken;
  }

  // A hub that refuses everything for now pauses the flush; after the pause one result tries,
  // and its answer ends the pause or makes the next one longer.
  void watchRefusals(Clock::time_point now) {
    if (!d_.holding_off) {
      if (tracker_.NotNowStreak() < kRefusingStreak) return;
      d_.holding_off = true;
      d_.pause.ConnectionWasUp();
      d_.resume_at = now + d_.pause.Next();
      if (state_ == State::kSending) state_ = State::kPaused;
      Log("Hub takes no metric submission for now (it refused " + std::to_string(kRefusingStreak) +
          " in a row); delivery pauses and tries one again, longer each time it is refused");
      return;
    }
    if (!probing_) return;
    if (tracker_.Taken() > probe_taken_) {
      probing_ = false;
      d_.holding_off = false;
      d_.pause.ConnectionWasUp();
      Log("Hub takes metric submissions again; delivery resumes");
      a_.triggerFlush.Signal();
    } else if (tracker_.NotNowStreak() > probe_streak_) {
      probing_ = false;
      d_.pause.AttemptFailed();
      d_.resume_at = now + d_.pause.Next();
      if (state_ == State::kSending) state_ = State::kPaused;
    }
  }

  // No word from the hub for 60 s while results wait: the connection ends, and they go again on
  // the next one.
  bool decideStall(Clock::time_point now) {
    const Clock::duration quiet = tracker_.Quiet(now);
    if (quiet < SubmissionTracker::kStallAfter) return false;
    // What the hub answered before its silence leaves the queue first: it is no delivery after
    // the stall began.
    commit(true);
    Log("Hub has not answered metric submissions for 60s; reconnecting");
    state_ = State::kStalled;
    a_.noteDeliveryStalled(SystemNow() - std::chrono::duration_cast<std::chrono::seconds>(quiet));
    s_.MarkStalled();
    s_.conn().Abort(Error(ErrorKind::kTimeout, "hub has not answered metric submissions for 60s"));
    return true;
  }

  // Queues again behind the others what is to go again: the holes unanswered for min_age and
  // those refused for now (a poisoned one is dropped instead). The copies are durable before
  // the originals leave the prefix; what cannot be copied (a full disk) stays where it is, and
  // holds the prefix and the window until it can be.
  void moveAside(Clock::time_point now, Clock::duration min_age) {
    std::vector<SubmissionTracker::Aside> aside = tracker_.ToMoveAside(now, min_age);
    if (aside.empty()) return;
    struct Move {
      SubmissionTracker::Aside what;
      uint64_t fingerprint = 0;
      bool poisoned = false;
      std::string task;
      int64_t timestamp = 0;
    };
    std::vector<Move> moves;
    std::vector<MetricSubmission> copies;
    std::vector<DiskCache::Entry> piece;
    size_t at = 0;
    for (auto& a : aside) {
      // A hole answered since the list was made is not queued again.
      if (a.hole && !tracker_.ClaimHole(a.seq)) continue;
      while (at < piece.size() && piece[at].seq < a.seq) at++;
      if (at == piece.size()) {
        auto read = a_.inCache([&] { return a_.cache->ReadFrom(a.seq, kAsidePiece); });
        if (!read.ok()) {
          if (a.hole) tracker_.MoveEnded(a.seq, false);
          break;
        }
        piece = std::move(read).value();
        at = 0;
      }
      if (at == piece.size() || piece[at].seq != a.seq) {
        // Gone from the queue already (dropped at the cap): nothing to queue again.
        tracker_.MoveEnded(a.seq, true);
        continue;
      }
      Move m;
      m.what = std::move(a);
      const MetricSubmission& sub = piece[at].submission;
      if (!m.what.hole) {
        m.fingerprint = RefusedResults::Fingerprint(sub);
        m.poisoned = d_.refused.CountWithOneMore(m.fingerprint) >= kPoisonedAfter;
        m.task = sub.TaskID;
        m.timestamp = sub.Timestamp;
      }
      if (!m.poisoned) copies.push_back(sub);
      moves.push_back(std::move(m));
    }
    // Not synced here: the removal that drops the originals rewrites the file, copies included,
    // and syncs it first; until then the originals are on disk.
    Status st = Status::Ok();
    if (!copies.empty()) st = a_.inCache([&] { return a_.cache->AddAll(copies, false); });
    const Clock::time_point again = now + a_.opts_.refused_again_after;
    for (Move& m : moves) {
      if (!st.ok() && !m.poisoned) {
        tracker_.MoveEnded(m.what.seq, false);
        continue;
      }
      if (m.poisoned) {
        // The one place where a result leaves the queue undelivered on purpose.
        d_.refused.Forget(m.fingerprint);
        Log("Dropped metric submission of task " + Quote(m.task) + " (timestamp " +
            std::to_string(m.timestamp) + "): the Hub refused it " +
            std::to_string(kPoisonedAfter) +
            " times for now while it took others; last error: " + EscapeText(m.what.error));
      } else if (!m.what.hole) {
        d_.refused.Refused(m.fingerprint, again);
      } else if (min_age > Clock::duration::zero()) {
        holes_moved_++;
      } else {
        holes_at_end_++;
      }
      tracker_.MoveEnded(m.what.seq, true);
    }
    if (!copies.empty() && st.ok()) a_.triggerFlush.Signal();
  }

  // The one place where delivered results leave the queue: at the end of the pass, or in a
  // round when they are worth a rewrite of the rest.
  void commit(bool final) {
    const auto prefix = tracker_.Delivered();
    if (prefix.end_seq <= d_.committed_end) return;
    const auto now = Clock::now();
    if (!final) {
      if (now - last_round_ < kRoundEvery) return;
      auto stats = a_.inCache([&] { return a_.cache->GetStats(); });
      if (!stats.ok()) return;
      const int64_t removing = prefix.bytes - d_.committed_bytes;
      if (removing < stats->bytes - removing) return;
    }
    last_round_ = now;
    Status st = a_.inCache([&] { return a_.cache->RemoveBefore(prefix.end_seq); });
    if (!st.ok()) {
      Log("Failed to update disk cache: " + st.error().message());
      return;
    }
    // last_delivery_at moves here, and only for what the hub delivered.
    if (prefix.delivered > d_.committed_delivered) a_.noteDelivery();
    d_.committed_end = prefix.end_seq;
    d_.committed_bytes = prefix.bytes;
    d_.committed_delivered = prefix.delivered;
  }

  // The end of the pass: what is to go again is queued again (at the end of the connection,
  // every hole ahead of the last answer), what is delivered leaves the queue, and the pass's
  // lines are logged.
  void endPass() {
    const auto now = Clock::now();
    countTaken();
    watchRefusals(now);
    if (s_.ended()) {
      // Nothing more can be answered on it: the answered run behind its holes leaves now.
      moveAside(now, Clock::duration::zero());
    } else if (state_ != State::kStalled) {
      moveAside(now, SubmissionTracker::kHoleAfter);
    }
    if (auto err = window_.error()) {
      Log("Failed to send metric submission to Hub: " + err->message());
    }
    commit(true);
    SubmissionTracker::Errors errors = tracker_.TakeErrors();
    if (errors.refused > 0) {
      Log("Hub refused " + std::to_string(errors.refused) +
          " metric submissions; first error: " + EscapeText(errors.first_refused));
    }
    if (errors.not_now > 0) {
      Log("Hub could not take " + std::to_string(errors.not_now) +
          " metric submissions for now; they stay queued and go again in " +
          FormatDuration(a_.opts_.refused_again_after) +
          " or later; first error: " + EscapeText(errors.first_not_now));
    }
    if (holes_moved_ > 0) {
      Log("Queued " + std::to_string(holes_moved_) +
          " metric submissions again behind the others: the Hub answered later ones but not "
          "these within 60s");
    }
    if (holes_at_end_ > 0) {
      Log("Queued " + std::to_string(holes_at_end_) +
          " metric submissions again behind the others: the connection ended before the Hub "
          "answered them, after it had answered later ones");
    }
  }

  Agent& a_;
  DeliveryState& d_;
  agentSession& s_;
  const std::shared_ptr<SubmissionTracker> tracker_ptr_;
  SubmissionTracker& tracker_;
  SendWindow window_;
  State state_ = State::kSending;
  // One result went alone to see whether the hub takes results again; what it had answered by
  // then.
  bool probing_ = false;
  int64_t probe_taken_ = 0, probe_streak_ = 0;
  int64_t holes_moved_ = 0, holes_at_end_ = 0;
  Clock::time_point last_step_{};
  Clock::time_point last_aside_ = Clock::now();
  Clock::time_point last_round_ = Clock::now();
};

void Agent::startFlushLoop() {
  Clock::time_point next_tick = Clock::now() + opts_.flush_period;
  Clock::time_point wake = Clock::time_point::max();
  for (;;) {
    beat(flush_beat_);
    if (!triggerFlush.WaitUntil(ctx, std::min(next_tick, wake))) return;
    beat(flush_beat_);
    Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      next_tick += opts_.flush_period;
      if (next_tick <= now) next_tick = now + opts_.flush_period;
    }
    // A pass that fails unexpectedly (out of memory, say) must not end delivery until a restart.
    RunLoggingFailures("in the flush loop", [&] { wake = flushCache(); });
  }
}

Clock::time_point Agent::flushCache() {
  std::shared_ptr<agentSession> s;
  {
    MutexLock lock(&mu);
    s = session;
  }
  if (!delivery_) delivery_ = std::make_shared<DeliveryState>(opts_);
  DeliveryState& d = *delivery_;
  if (d.session && d.session != s) {
    FlushPass(*this, d, *d.session).Finish();
    d.session = nullptr;
    d.tracker = nullptr;
  }
  if (s) {
    auto stats = inCache([&] { return cache->GetStats(); });
    if (stats.ok() && stats->entries > 0) {
      // The record of this connection's submissions, which hears of the hub's answers.
      if (d.session != s) d.NewConnection(s, !hubAnswersSubmissions_.load());
      FlushPass(*this, d, *s).Run(*stats);
    }
  }
  return d.WakeAt(Clock::now());
}

}  // namespace kestrovan
