// The metric submissions sent on one connection, and what the hub has done with them.
//
// A queued result counts as delivered once the hub has answered its "submit_metric" request (with
// a result or an error). Ids repeat (two results of one schedule in the same second, a result
// sent again), so an answer takes the oldest sent, unanswered submission with its id; an error
// answer with a null id (what JSON-RPC prescribes for a request the hub could not read) takes the
// oldest unanswered submission of all. Results leave the queue from the front, so what counts is
// the delivered prefix: the submissions up to the first one not delivered yet.
//
// A hub that has answered none of them for kNoAnswerAfter while they wait is asked to show
// instead that it has read them: the flush sends a WebSocket ping behind each batch, and the
// matching pong (frames are read in order) delivers every submission queued before that ping.
// Time alone never delivers anything. Any answer goes back to answers, for good: a hub that
// answers and then stops is not one that does not answer, and what it leaves unanswered waits
// (the flush ends the connection when it stays silent).
//
// At most a window of submissions are undelivered at a time, from the first one sent on the
// connection: a slow hub slows the flush down, and the bookkeeping stays small.
//
// Thread safety: every method may be called from any thread (the flush sends, the connection's
// thread reports writes, answers and pongs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/client/core/session.h"
#include "common/base/context.h"

namespace kestrovan {

class SubmissionTracker : public SubmissionReceipts {
 public:
  static constexpr size_t kWindowCount = 1000;               // undelivered, at most
  static constexpr int64_t kWindowBytes = int64_t{4} << 20;  // of their request text
  // No answer for this long while submissions wait: ask for pongs instead.
  static constexpr Clock::duration kNoAnswerAfter = std::chrono::seconds(30);
  // Neither an answer nor a pong for this long while submissions wait: the hub is not there.
  // (The log lines that say so name the 60 s.)
  static constexpr Clock::duration kStallAfter = std::chrono::seconds(60);
  // A submission left unanswered this long while later ones were answered is a hole.
  static constexpr Clock::duration kHoleAfter = std::chrono::seconds(60);

  // Changes.

  // A submission is about to be queued on the connection: seq is its place in the result queue
  // (increasing from call to call), id its request id, request_bytes its request's size and
  // queue_bytes what it takes in the queue file.
  void Sending(int64_t seq, std::string_view id, int64_t request_bytes, int64_t queue_bytes);
  // The write of submission seq has ended.
  void Written(int64_t seq, bool ok, Clock::time_point at);
  // An answer of the hub. id_is_null: its id was null (only an error answer counts then, for the
  // oldest unanswered submission); otherwise id is its string id. error is its error record in
  // text form, or empty.
  void Answered(std::string_view id, bool id_is_null, const std::string& error,
                Clock::time_point at) override;
  // Goes over to pongs (the flush does when the hub has not answered for kNoAnswerAfter).
  void UsePongs();
  // A ping is about to be queued behind everything queued so far: its payload.
  std::string Pinging();
  // A pong came with this payload.
  void Ponged(std::string_view payload, Clock::time_point at) override;
  // Submission seq, a hole, was queued again behind the others: it no longer holds the prefix.
  void MovedAside(int64_t seq);
  // Reading was held back until now: the time so far does not count as the hub's silence.
  void Excuse(Clock::time_point now);
  // The error answers since the last call: how many, and the first one's text.
  std::pair<int64_t, std::string> TakeErrors();
  // Waits until something changes (a write ends, an answer or a pong comes) or until t.
  void WaitChange(Clock::time_point t);

  // Questions.

  // One past the last submission sent on this connection (0 before any).
  int64_t NextSeq() const;
  // Whether another submission may be sent now: fewer than the window are undelivered.
  bool HasRoom() const;
  // Whether every submission sent has been delivered.
  bool Settled() const;
  // The delivered prefix: the queue position of the first submission not delivered yet (NextSeq
  // when all are), and the queue bytes of all delivered so far.
  struct Prefix {
    int64_t end_seq = 0;
    int64_t bytes = 0;
  };
  Prefix Delivered() const;
  // How long written submissions have waited with no answer, and with neither an answer nor a
  // pong that delivered one; zero while none waits.
  Clock::duration Unanswered(Clock::time_point now) const;
  Clock::duration Quiet(Clock::time_point now) const;
  bool UsingPongs() const;
  // Whether the hub has answered a submission on this connection.
  bool EverAnswered() const;
  // Whether submissions were queued after the last ping (on pongs).
  bool NeedsPing() const;
  // The holes: submissions unanswered for kHoleAfter while a later one was answered.
  std::vector<int64_t> Holes(Clock::time_point now) const;

 private:
  enum class Fate : uint8_t { kWaiting, kAnswered, kRead, kMoved };
  // Kept small: a window of them is in flight, and those delivered behind a hole wait with them.
  struct Sent {
    int64_t seq;
    uint64_t id_hash;
    int64_t written_at;     // steady-clock nanoseconds; 0 while not written
    uint64_t next_same_id;  // slot + 1 of the next unanswered one with this id; 0: none
    uint32_t request_bytes;
    uint32_t queue_bytes;
    Fate fate;
    bool answered;
  };
  // The unanswered submissions of one id, oldest first, linked through Sent::next_same_id.
  struct Chain {
    uint64_t head, tail;  // slots
  };

  Sent* bySlot(uint64_t slot);
  Sent* bySeq(int64_t seq);
  uint64_t slotOf(const Sent& s) const;
  // Takes s, which heads the chain of its id, off that chain.
  void unlinkHead(const Sent& s);
  // Marks an answer on slot, which heads the chain of its id.
  void answer(uint64_t slot, const std::string& error, Clock::time_point at);
  void deliver(Sent& s, Fate fate, Clock::time_point at);
  // Counts the delivered front into the prefix.
  void advance();
  void changed();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Sent> sent_;   // in queue order, from the first one not yet counted in the prefix
  uint64_t base_slot_ = 0;  // slot of sent_.front(); slots number submissions for good
  std::unordered_map<uint64_t, Chain> unanswered_;
  size_t undelivered_count_ = 0;
  int64_t undelivered_bytes_ = 0;
  int64_t next_seq_ = 0;
  int64_t delivered_bytes_ = 0;  // queue bytes of the prefix
  int64_t delivered_end_ = 0;    // queue position after it
  int64_t answered_max_seq_ = -1;
  int64_t answer_at_ = 0;    // last answer, steady-clock nanoseconds
  int64_t progress_at_ = 0;  // last answer or pong that delivered something, or excuse
  bool pongs_ = false;
  bool answered_any_ = false;
  uint64_t pings_ = 0;
  std::deque<std::pair<uint64_t, uint64_t>> pings_out_;  // ping number, slots it covers
  uint64_t pinged_slots_ = 0;                            // slots before it are pinged for
  uint64_t read_slots_ = 0;                              // slots before it are read (pong)
  int64_t errors_ = 0;
  std::string first_error_;
  uint64_t changes_ = 0;
};

}  // namespace kestrovan
