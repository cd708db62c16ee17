// The flush loop: delivers the queued results of scheduled jobs to the hub.
//
// A pass streams the queue: it reads the cache file in pieces and queues each result on the
// connection behind every answer (so an answer, or the stop, waits behind one result at most),
// with a bounded amount queued at a time. Memory does not grow with the queue.
//
// Results leave the queue in rounds, once the connection has been seen to carry them to the hub:
// the hub's TCP stack has acknowledged their bytes and the connection then stayed up for the
// delivery hold (a hub that reads a little and drops the connection does so within it). Each
// round rewrites what is left of the file, so a round waits until what it removes is at least
// as much as what it keeps: the bytes written over a pass stay a small multiple of the queue. When
// the pass ends, by success or by a dropped connection, everything seen delivered is removed, so
// a connection lost late in a long pass keeps most of its progress. Delivery is at least once.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "agent/client/agent.h"
#include "common/base/log.h"

namespace kestrovan {
namespace {

constexpr size_t kReadPiece = 256 * 1024;         // file text read at a time
constexpr size_t kWindowBytes = 512 * 1024;       // queued on the connection and not yet written
constexpr int64_t kCheckpointBytes = 256 * 1024;  // results between two delivery checks
constexpr auto kPollEvery = std::chrono::milliseconds(20);
constexpr auto kRoundEvery = std::chrono::seconds(1);

Expected<std::string> SubmissionRequest(const MetricSubmission& m) {
  json::Writer params;
  WriteSubmission(params, m);
  RPCRequest req;
  req.JSONRPC = "2.0";
  req.Method = "submit_metric";
  req.Params = params.Take();
  req.ID = json::Value::String("metric-" + std::to_string(m.Timestamp) + "-" + m.TaskID);
  return EncodeRequest(req);
}

// The results a pass has queued on the connection, as its thread reports them written.
class SendWindow {
 public:
  // Queues one result; when checkpoint is not negative, its stream position is kept under it.
  void Queue(agentSession& s, std::string payload, int64_t checkpoint) {
    size_t n = payload.size();
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->queued += n;
    }
    s.QueueBulk(std::move(payload), checkpoint >= 0,
                [st = st_, n, checkpoint](Status result, uint64_t position) {
                  std::lock_guard<std::mutex> lock(st->mu);
                  st->queued -= n;
                  if (!result.ok() && !st->error) {
                    st->error = result.error();
                    st->failed_at = Clock::now();
                  }
                  if (result.ok() && checkpoint >= 0) st->positions[checkpoint] = position;
                  st->cv.notify_all();
                });
  }
  // Waits until less than limit bytes are queued; false once a write has failed.
  bool WaitRoom(size_t limit) {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->queued < limit || st_->error; });
    return !st_->error;
  }
  void WaitIdle() { (void)WaitRoom(1); }
  std::optional<Error> error() {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->error;
  }
  std::optional<Clock::time_point> failed_at() {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->failed_at;
  }
  std::optional<uint64_t> Position(int64_t checkpoint) {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto it = st_->positions.find(checkpoint);
    if (it == st_->positions.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Shared with the completions, which may outlive the pass.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t queued = 0;
    std::optional<Error> error;
    std::optional<Clock::time_point> failed_at;
    std::map<int64_t, uint64_t> positions;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// One flush pass over the queue as it stood when the pass began.
class FlushPass {
 public:
  FlushPass(DiskCache& cache, agentSession& s, const Context& ctx, Clock::duration hold,
            Clock::duration give_up_after, std::atomic<int64_t>& beat)
      : cache_(cache), s_(s), ctx_(ctx), hold_(hold), give_up_after_(give_up_after), beat_(beat) {}

  // Returns whether results left the queue as delivered.
  bool Run(const DiskCache::Stats& at_start) {
    committed_ = confirmed_ = at_start.front_seq;
    const int64_t end = at_start.front_seq + at_start.entries;
    int64_t seq = at_start.front_seq;
    int64_t since_checkpoint = 0;
    bool failed = false;
    while (seq < end && !failed && !ctx_.Done()) {
      auto piece = cache_.ReadFrom(seq, kReadPiece);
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
        auto encoded = SubmissionRequest(e.submission);
        if (!encoded.ok()) {
          // Entries read back from the cache always encode; stop here rather than drop one.
          Log("Failed to marshal metric submission: " + encoded.error().message());
          failed = true;
          break;
        }
        if (!window_.WaitRoom(kWindowBytes)) {
          failed = true;
          break;
        }
        seq = e.seq + 1;
        sent_bytes_ += e.bytes + 1;  // with its comma
        since_checkpoint += e.bytes + 1;
        int64_t checkpoint = -1;
        if (since_checkpoint >= kCheckpointBytes || seq == end) {
          checkpoint = seq;
          pending_.push_back({seq, sent_bytes_, std::nullopt});
          since_checkpoint = 0;
        }
        window_.Queue(s_, std::move(*encoded), checkpoint);
        if (Clock::now() - last_poll_ >= kPollEvery) {
          Poll();
          Commit(false);
        }
      }
    }

    window_.WaitIdle();
    if (auto err = window_.error()) {
      Log("Failed to send metric submission to Hub: " + err->message());
      // The reader notices the loss in a moment; its time decides what the hold covered.
      s_.WaitEndedUntil(Clock::now() + std::chrono::seconds(1));
    } else if (!failed) {
      const auto give_up = Clock::now() + give_up_after_;
      while (!pending_.empty() && !ctx_.Done() && Clock::now() < give_up) {
        if (s_.WaitEndedUntil(Clock::now() + kPollEvery)) break;
        Poll();
      }
    }
    Poll();
    Commit(true);
    return committed_ > at_start.front_seq;
  }

 private:
  struct Checkpoint {
    int64_t end_seq;     // the results below it were queued before it
    int64_t sent_bytes;  // their file text, counted from the start of the pass
    std::optional<Clock::time_point> acked_at;
  };

  // Notes which checkpoints the hub's TCP stack has acknowledged, and confirms those that the
  // connection then carried for the hold.
  void Poll() {
    const auto now = Clock::now();
    last_poll_ = now;
    beat_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    std::optional<Clock::time_point> end_time = s_.EndedAt();
    if (auto failed_at = window_.failed_at(); failed_at && (!end_time || *failed_at < *end_time)) {
      end_time = failed_at;
    }
    if (!end_time) {
      auto acked = s_.AckedBytes();
      for (auto& cp : pending_) {
        if (!acked.ok()) break;
        if (cp.acked_at) continue;
        auto position = window_.Position(cp.end_seq);
        if (!position || *position > *acked) break;
        cp.acked_at = now;
      }
    }
    while (!pending_.empty() && pending_.front().acked_at) {
      const auto held_until = *pending_.front().acked_at + hold_;
      if (end_time ? *end_time < held_until : now < held_until) break;
      confirmed_ = pending_.front().end_seq;
      confirmed_bytes_ = pending_.front().sent_bytes;
      pending_.pop_front();
    }
  }

  // Removes the confirmed results from the queue: at the end of the pass, or in a round when
  // they are worth a rewrite of the rest.
  void Commit(bool final) {
    if (confirmed_ <= committed_) return;
    const auto now = Clock::now();
    if (!final) {
      if (now - last_round_ < kRoundEvery) return;
      auto stats = cache_.GetStats();
      if (!stats.ok()) return;
      int64_t removing = confirmed_bytes_ - committed_bytes_;
      if (removing < stats->bytes - removing) return;
    }
    last_round_ = now;
    if (Status st = cache_.RemoveBefore(confirmed_); !st.ok()) {
      Log("Failed to update disk cache: " + st.error().message());
      return;
    }
    committed_ = confirmed_;
    committed_bytes_ = confirmed_bytes_;
  }

  DiskCache& cache_;
  agentSession& s_;
  const Context& ctx_;
  const Clock::duration hold_;
  const Clock::duration give_up_after_;
  std::atomic<int64_t>& beat_;  // the flush loop is at work
  SendWindow window_;
  std::deque<Checkpoint> pending_;
  int64_t sent_bytes_ = 0;
  int64_t confirmed_ = 0, confirmed_bytes_ = 0;
  int64_t committed_ = 0, committed_bytes_ = 0;
  Clock::time_point last_poll_{};
  Clock::time_point last_round_ = Clock::now();
};

}  // namespace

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
  if (!s) return;
  auto stats = cache->GetStats();
  if (!stats.ok() || stats->entries == 0) return;
  Log("Flushing " + std::to_string(stats->entries) + " cached job results to Hub...");
  if (FlushPass(*cache, *s, ctx, opts_.delivery_hold, opts_.read_deadline, flush_beat_)
          .Run(*stats)) {
    noteDelivery();
  }
}

}  // namespace kestrovan
