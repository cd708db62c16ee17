/*
 * Keeps the submissions of one connection in a deque in queue order, guarded by one mutex. Sending
 * appends an entry, Written stamps its write time and Answered marks it by the hash of its id;
 * none of them removes anything. Entries leave only from the front, when Settled or
 * DeliveredPrefix calls popDelivered, which turns them into a queue position and a byte total.
 * Written, Answered and SwitchToWriteRule also count up changes_, which is what WaitChange
 * watches.
 */
#include "agent/client/submissions.h"

#include <algorithm>

namespace kestrovan {
namespace {

uint64_t IdHash(std::string_view id) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : id) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void SubmissionTracker::Sending(int64_t seq, std::string_view id, int64_t request_bytes,
                                int64_t queue_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  sent_.push_back(Sent{seq, IdHash(id), 0, static_cast<uint32_t>(request_bytes),
                       static_cast<uint32_t>(queue_bytes), false});
  unanswered_count_++;
  unanswered_bytes_ += request_bytes;
  next_seq_ = seq + 1;
  // Only the first submission starts the kNoAnswerAfter period; later ones do not push it back.
  if (!first_sent_at_) first_sent_at_ = Clock::now();
}

SubmissionTracker::Sent* SubmissionTracker::find(int64_t seq) {
  // The binary search relies on seq increasing from call to call. The result is null once the
  // entry has been popped, as when its answer was counted before its write was reported.
  auto it = std::lower_bound(sent_.begin(), sent_.end(), seq,
                             [](const Sent& s, int64_t v) { return s.seq < v; });
  return it != sent_.end() && it->seq == seq ? &*it : nullptr;
}

void SubmissionTracker::Written(int64_t seq, bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  // A failed write leaves written_at at 0, so the write rule never counts it, but waiters are
  // still woken.
  if (Sent* s = find(seq); s && ok) s->written_at = Nanos(Clock::now());
  changes_++;
  cv_.notify_all();
}

void SubmissionTracker::Answered(std::string_view id, const std::string& error) {
  const uint64_t h = IdHash(id);
  std::lock_guard<std::mutex> lock(mu_);
  // Answers come in the order of the requests, as a rule: the search starts at the oldest
  // unanswered submission.
  for (size_t i = first_unanswered_; i < sent_.size(); i++) {
    Sent& s = sent_[i];
    if (s.answered || s.id_hash != h) continue;
    s.answered = true;
    unanswered_count_--;
    unanswered_bytes_ -= s.request_bytes;
    any_answer_ = true;
    if (!error.empty()) {
      if (errors_++ == 0) first_error_ = error;
    }
    // Steps over answers that came out of order: if entry 1 was answered earlier, answering entry
    // 0 moves the index from 0 to 2.
    while (first_unanswered_ < sent_.size() && sent_[first_unanswered_].answered) {
      first_unanswered_++;
    }
    changes_++;
    cv_.notify_all();
    return;
  }
}

int64_t SubmissionTracker::NextSeq() {
  std::lock_guard<std::mutex> lock(mu_);
  return next_seq_;
}

bool SubmissionTracker::HasRoom() {
  std::lock_guard<std::mutex> lock(mu_);
  return !any_answer_ || write_rule_ ||
         (unanswered_count_ < kWindowCount && unanswered_bytes_ < kWindowBytes);
}

void SubmissionTracker::popDelivered(Clock::duration hold,
                                     std::optional<Clock::time_point> ended_at) {
  // The latest write time that has been held long enough. The end of the connection stops the
  // clock: with a hold of 5 s and an end at 100 s, only writes finished by 95 s count.
  const int64_t held_by = Nanos(ended_at ? *ended_at : Clock::now()) -
                          std::chrono::duration_cast<std::chrono::nanoseconds>(hold).count();
  while (!sent_.empty()) {
    const Sent& s = sent_.front();
    const bool delivered =
        s.answered || (write_rule_ && s.written_at != 0 && s.written_at <= held_by);
    if (!delivered) break;
    // Delivered by the write rule without an answer, so its share of the unanswered totals is
    // given back here.
    if (!s.answered) {
      unanswered_count_--;
      unanswered_bytes_ -= s.request_bytes;
    }
    delivered_bytes_ += s.queue_bytes;
    delivered_end_ = s.seq + 1;
    sent_.pop_front();
    if (first_unanswered_ > 0) first_unanswered_--;
  }
  while (first_unanswered_ < sent_.size() && sent_[first_unanswered_].answered) {
    first_unanswered_++;
  }
}

bool SubmissionTracker::Settled(Clock::duration hold, std::optional<Clock::time_point> ended_at) {
  std::lock_guard<std::mutex> lock(mu_);
  popDelivered(hold, ended_at);
  return sent_.empty();
}

SubmissionTracker::Delivered SubmissionTracker::DeliveredPrefix(
    Clock::duration hold, std::optional<Clock::time_point> ended_at) {
  std::lock_guard<std::mutex> lock(mu_);
  popDelivered(hold, ended_at);
  Delivered d;
  d.end_seq = sent_.empty() ? std::max(delivered_end_, next_seq_) : sent_.front().seq;
  d.bytes = delivered_bytes_;
  return d;
}

bool SubmissionTracker::SwitchToWriteRule(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (any_answer_ || write_rule_ || !first_sent_at_ || now - *first_sent_at_ < kNoAnswerAfter) {
    return false;
  }
  write_rule_ = true;
  changes_++;
  cv_.notify_all();
  return true;
}

std::pair<int64_t, std::string> SubmissionTracker::TakeErrors() {
  std::lock_guard<std::mutex> lock(mu_);
  std::pair<int64_t, std::string> out{errors_, first_error_};
  errors_ = 0;
  first_error_.clear();
  return out;
}

void SubmissionTracker::WaitChange(Clock::time_point t) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only changes made after this point end the wait early.
  const uint64_t seen = changes_;
  cv_.wait_until(lock, t, [&] { return changes_ != seen; });
}

}  // namespace kestrovan
