// The metric submissions sent on one connection, and the hub's answers to them.
//
// A queued result counts as delivered once the hub has answered its "submit_metric" request (with
// a result or an error). Ids repeat (two results of one schedule in the same second, a result
// sent again), so an answer takes the oldest sent, unanswered submission with its id. Results
// leave the queue from the front, so what counts is the delivered prefix: the submissions up to
// the first one not answered yet.
//
// A hub that answers no submission at all is told apart by time: when kNoAnswerAfter has passed
// since the connection's first submission with no answer at all, the connection goes over to the
// write rule (a submission whose write ended, on a connection that then stayed up for the hold,
// is delivered). Once the hub has answered one submission, the connection stays on answers.
//
// Thread safety: every method may be called from any thread (the flush sends, the connection's
// thread reports writes and answers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/context.h"

namespace kestrovan {

class SubmissionTracker {
 public:
  static constexpr size_t kWindowCount = 1000;               // sent and unanswered, at most
  static constexpr int64_t kWindowBytes = int64_t{4} << 20;  // of their request text
  static constexpr Clock::duration kNoAnswerAfter = std::chrono::seconds(30);

  // A submission is about to be queued on the connection: seq is its place in the result queue
  // (increasing from call to call), id its request id, request_bytes its request's size and
  // queue_bytes what it takes in the queue file.
  void Sending(int64_t seq, std::string_view id, int64_t request_bytes, int64_t queue_bytes);
  // The write of submission seq has ended.
  void Written(int64_t seq, bool ok);
  // An answer from the hub whose id is a string: acknowledges the oldest unanswered submission
  // with that id, if there is one. error is the answer's error record in its text form, or empty.
  void Answered(std::string_view id, const std::string& error);

  // One past the last submission sent on this connection (0 before any).
  int64_t NextSeq();
  // Whether another submission may be sent now: always until the hub has answered one (and on
  // the write rule); after that, while fewer than the window are unanswered.
  bool HasRoom();
  // Whether every submission sent has been answered (or, on the write rule, written and held).
  bool Settled(Clock::duration hold, std::optional<Clock::time_point> ended_at);
  // The delivered prefix: the queue position of the first submission not delivered yet (NextSeq
  // when all are), and the queue bytes of all delivered so far. ended_at is when the connection
  // ended, if it has; the hold counts only while it was up.
  struct Delivered {
    int64_t end_seq = 0;
    int64_t bytes = 0;
  };
  Delivered DeliveredPrefix(Clock::duration hold, std::optional<Clock::time_point> ended_at);
  // True once, when the connection goes over to the write rule: no answer at all, kNoAnswerAfter
  // after its first submission.
  bool SwitchToWriteRule(Clock::time_point now);
  // The error answers since the last call: how many, and the first one's text.
  std::pair<int64_t, std::string> TakeErrors();
  // Waits until something changes (a write ends, an answer comes) or until t.
  void WaitChange(Clock::time_point t);

 private:
  // Kept small: before the hub's first answer there is no window, and a long queue may be in
  // flight at once. The id is kept as a 64-bit hash.
  struct Sent {
    int64_t seq;
    uint64_t id_hash;
    int64_t written_at;  // steady-clock nanoseconds; 0 while not written
    uint32_t request_bytes;
    uint32_t queue_bytes;
    bool answered;
  };
  Sent* find(int64_t seq);
  void popDelivered(Clock::duration hold, std::optional<Clock::time_point> ended_at);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Sent> sent_;        // in queue order, from the first not yet counted as delivered
  size_t first_unanswered_ = 0;  // index in sent_: every one before it is answered
  size_t unanswered_count_ = 0;
  int64_t unanswered_bytes_ = 0;
  int64_t next_seq_ = 0;
  int64_t delivered_bytes_ = 0;  // queue bytes of the submissions popped as delivered
  int64_t delivered_end_ = 0;    // queue position after the last of them
  bool any_answer_ = false;
  bool write_rule_ = false;
  std::optional<Clock::time_point> first_sent_at_;
  int64_t errors_ = 0;
  std::string first_error_;
  uint64_t changes_ = 0;
};

}  // namespace kestrovan
