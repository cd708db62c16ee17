// The metric submissions sent on one connection, and what the hub has said of each.
//
// Only the hub's application can say that it has a result, and it says so by answering the
// "submit_metric" request. Ids repeat (two results of one schedule in the same second, a result
// sent again), so an answer takes the oldest sent submission with its id that is not answered
// yet; an error answer with a null id (what JSON-RPC prescribes for a request the hub could not
// read) takes the oldest unanswered submission of all. What an answer says:
//   - a result: the hub has taken it (delivered);
//   - an error that says the request cannot be taken as it was sent (parse error, invalid
//     request, method not found, invalid params): sending it again would be refused again, so it
//     is delivered too, and logged;
//   - any other error: the hub cannot take it now (its store is down, say); it is not delivered,
//     and goes to the back of the queue to be sent again later.
// A pong proves only that the hub's WebSocket layer read what came before its ping. It delivers
// nothing unless the operator has said that the hub never answers submissions; then a ping
// follows each batch, and its pong delivers every submission written before that ping.
//
// Results leave the queue from the front, so what counts is the delivered prefix: the
// submissions up to the first one that is not delivered yet. A submission that holds the prefix
// while later ones are answered (a hole), or one refused for now, is queued again behind the
// others; once it is, it no longer holds the prefix.
//
// The tracker holds at most a window of submissions (kWindowCount, or kWindowBytes of their
// requests), from the first one not in the prefix on, answered ones behind it included: a slow
// hub slows the flush down, a hole that cannot be queued again stops new sends until it can,
// and the bookkeeping stays small.
//
// Thread safety: every method may be called from any thread (the flush sends and moves, the
// connection's thread reports writes, answers and pongs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/client/core/session.h"
#include "common/base/context.h"
#include "common/rpc/rpc.h"

namespace kestrovan {

// What an answer of the hub says of the submission it names.
enum class AnswerKind : uint8_t {
  kTaken,    // a result: the hub has it
  kRefused,  // an error saying the request cannot be taken as sent: it never will be
  kNotNow,   // any other error: the hub cannot take it at the moment
};
AnswerKind KindOfAnswer(const std::optional<RPCError>& error);

class SubmissionTracker : public SubmissionReceipts {
 public:
  static constexpr size_t kWindowCount = 1000;               // held, at most
  static constexpr int64_t kWindowBytes = int64_t{4} << 20;  // of their request text
  // No answer at all for this long on a connection while submissions wait: worth a line.
  static constexpr Clock::duration kSilentAfter = std::chrono::seconds(30);
  // No answer (nor, when pongs deliver, a pong that delivered) for this long while submissions
  // wait: the hub is not taking them. (The log lines that say so name the 60 s.)
  static constexpr Clock::duration kStallAfter = std::chrono::seconds(60);
  // A submission left unanswered this long while later ones were answered is a hole.
  static constexpr Clock::duration kHoleAfter = std::chrono::seconds(60);

  // pongs_deliver: the operator has said that the hub never answers (see above).
  explicit SubmissionTracker(bool pongs_deliver = false) : pongs_deliver_(pongs_deliver) {}

  // Changes.

  // A submission is about to be queued on the connection: seq is its place in the result queue
  // (increasing from call to call), id its request id, request_bytes its request's size and
  // queue_bytes what it takes in the queue file.
  void Sending(int64_t seq, std::string_view id, int64_t request_bytes, int64_t queue_bytes);
  // The write of submission seq has ended.
  void Written(int64_t seq, bool ok, Clock::time_point at);
  void Answered(std::string_view id, bool id_is_null, const std::optional<RPCError>& error,
                Clock::time_point at) override;
  // Whether pongs deliver, from now on.
  void SetPongsDeliver(bool on);
  // A ping is about to be queued behind everything queued so far: its payload.
  std::string Pinging();
  void Ponged(std::string_view payload, Clock::time_point at) override;
  // Takes the hole seq to be queued again behind the others. False when it is no longer an
  // unanswered submission (an answer came meanwhile): then it is not to be queued again.
  bool ClaimHole(int64_t seq);
  // The move of seq (a claimed hole, or a submission refused for now) has ended: moved, it was
  // queued again behind the others (or dropped) and no longer holds the prefix; otherwise it is
  // as it was before the claim.
  void MoveEnded(int64_t seq, bool moved);
  // Reading was held back until now: the time so far does not count as the hub's silence.
  void Excuse(Clock::time_point now);
  // The error answers since the last call: how many, and the first one's text, of those that
  // deliver (kRefused) and of those that do not (kNotNow).
  struct Errors {
    int64_t refused = 0;
    std::string first_refused;
    int64_t not_now = 0;
    std::string first_not_now;
  };
  Errors TakeErrors();
  // Waits until something changes (a write ends, an answer or a pong comes) or until t.
  void WaitChange(Clock::time_point t);

  // Questions.

  // One past the last submission sent on this connection (0 before any).
  int64_t NextSeq() const;
  // Whether another submission may be sent now: the tracker holds less than the window.
  bool HasRoom() const;
  // Whether any submission sent waits for an answer (or, when pongs deliver, for a pong).
  bool Awaiting() const;
  // Whether every submission sent has been delivered or moved.
  bool Settled() const;
  // The delivered prefix: the queue position of the first submission neither delivered nor
  // moved (NextSeq when there is none), the queue bytes of all before it, and how many of those
  // the hub delivered (the rest were moved).
  struct Prefix {
    int64_t end_seq = 0;
    int64_t bytes = 0;
    int64_t delivered = 0;
  };
  Prefix Delivered() const;
  // How long written submissions have waited with no word from the hub that counts (an answer;
  // a pong that delivered, when pongs deliver); zero while none waits.
  Clock::duration Quiet(Clock::time_point now) const;
  bool EverAnswered() const;
  // Whether submissions were queued after the last ping (when pongs deliver).
  bool NeedsPing() const;
  // What is to be queued again behind the others, in queue order: the holes (unanswered for at
  // least min_age while a later one was answered) and those refused for now, with the error of
  // the refusal (empty for a hole).
  struct Aside {
    int64_t seq = 0;
    bool hole = false;
    std::string error;
  };
  std::vector<Aside> ToMoveAside(Clock::time_point now, Clock::duration min_age) const;
  // Whether a submission refused for now waits to be queued again.
  bool HasNotNow() const;
  // Refusals for now in a row, since the last answer that took a submission or refused it for
  // good.
  int64_t NotNowStreak() const;
  // Submissions the hub has taken (answered with a result) on this connection.
  int64_t Taken() const;

 private:
  // One state per submission: whether the hub has said something of it, and what.
  enum class State : uint8_t {
    kWaiting,  // sent: no word yet
    kClaimed,  // unanswered, being queued again as a hole
    kNotNow,   // refused for now: to be queued again
    kTaken,    // delivered: answered with a result,
    kRefused,  //   or with an error that says it never will be taken,
    kRead,     //   or covered by a pong (when pongs deliver)
    kMoved,    // queued again behind the others, or dropped: no longer holds the prefix
  };
  static bool Delivered(State s) {
    return s == State::kTaken || s == State::kRefused || s == State::kRead;
  }
  // Kept small: a window of them at most.
  struct Sent {
    int64_t seq;
    uint64_t id_hash;
    int64_t written_at;     // steady-clock nanoseconds; 0 while not written
    uint64_t next_same_id;  // slot + 1 of the next unanswered one with this id; 0: none
    uint32_t request_bytes;
    uint32_t queue_bytes;
    State state;
  };
  // The unanswered submissions of one id, oldest first, linked through Sent::next_same_id.
  struct Chain {
    uint64_t head, tail;  // slots
  };

  static constexpr uint64_t kNoSlot = UINT64_MAX;
  Sent* bySlot(uint64_t slot);
  Sent* bySeq(int64_t seq);
  uint64_t slotOfSeq(int64_t seq) const;  // kNoSlot when it is not held
  // Takes s, which heads the chain of its id, off that chain.
  void unlinkHead(const Sent& s);
  // Takes the submission in slot off the chain of its id, wherever it is in it.
  void unlink(uint64_t slot);
  // The answer for slot, an unanswered submission.
  void answer(uint64_t slot, const std::optional<RPCError>& error);
  // Counts the front into the prefix while it is delivered or moved.
  void advance();
  void changed();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Sent> sent_;   // in queue order, from the first one not yet counted in the prefix
  uint64_t base_slot_ = 0;  // slot of sent_.front(); slots number submissions for good
  std::unordered_map<uint64_t, Chain> unanswered_;
  int64_t held_bytes_ = 0;                               // request bytes of sent_
  size_t awaiting_ = 0;                                  // kWaiting and kClaimed in sent_
  std::deque<std::pair<int64_t, std::string>> not_now_;  // seq, error: kNotNow, in queue order
  int64_t next_seq_ = 0;
  int64_t delivered_bytes_ = 0;  // queue bytes of the prefix
  int64_t delivered_end_ = 0;    // queue position after it
  int64_t delivered_count_ = 0;  // of the prefix, delivered by the hub
  int64_t answered_max_seq_ = -1;
  int64_t heard_at_ = 0;  // last answer, delivering pong or excuse, steady-clock nanoseconds
  bool pongs_deliver_;
  bool answered_any_ = false;
  int64_t taken_ = 0;
  int64_t not_now_streak_ = 0;
  uint64_t pings_ = 0;
  std::deque<std::pair<uint64_t, uint64_t>> pings_out_;  // ping number, slots it covers
  uint64_t pinged_slots_ = 0;                            // slots before it are pinged for
  uint64_t read_slots_ = 0;                              // slots before it are read (pong)
  Errors errors_;
  uint64_t changes_ = 0;
};

}  // namespace kestrovan
