#include "agent/client/delivery/submissions.h"

#include <algorithm>
#include <charconv>

namespace kestrovan {
namespace {

constexpr std::string_view kPingPrefix = "ks-";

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

Clock::duration Since(Clock::time_point now, int64_t nanos) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(Nanos(now) - nanos));
}

}  // namespace

SubmissionTracker::Sent* SubmissionTracker::bySlot(uint64_t slot) {
  if (slot < base_slot_ || slot - base_slot_ >= sent_.size()) return nullptr;
  return &sent_[slot - base_slot_];
}

SubmissionTracker::Sent* SubmissionTracker::bySeq(int64_t seq) {
  auto it = std::lower_bound(sent_.begin(), sent_.end(), seq,
                             [](const Sent& s, int64_t v) { return s.seq < v; });
  return it != sent_.end() && it->seq == seq ? &*it : nullptr;
}

uint64_t SubmissionTracker::slotOf(const Sent& s) const {
  return base_slot_ + static_cast<uint64_t>(&s - &sent_.front());
}

void SubmissionTracker::unlinkHead(const Sent& s) {
  auto chain = unanswered_.find(s.id_hash);
  if (chain == unanswered_.end()) return;
  if (s.next_same_id == 0) {
    unanswered_.erase(chain);
  } else {
    chain->second.head = s.next_same_id - 1;
  }
}

void SubmissionTracker::changed() {
  changes_++;
  cv_.notify_all();
}

void SubmissionTracker::Sending(int64_t seq, std::string_view id, int64_t request_bytes,
                                int64_t queue_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t h = IdHash(id);
  const uint64_t slot = base_slot_ + sent_.size();
  sent_.push_back(Sent{seq, h, 0, 0, static_cast<uint32_t>(request_bytes),
                       static_cast<uint32_t>(queue_bytes), Fate::kWaiting, false});
  auto [it, first] = unanswered_.try_emplace(h, Chain{slot, slot});
  if (!first) {
    if (Sent* tail = bySlot(it->second.tail)) tail->next_same_id = slot + 1;
    it->second.tail = slot;
  }
  undelivered_count_++;
  undelivered_bytes_ += request_bytes;
  next_seq_ = seq + 1;
}

void SubmissionTracker::Written(int64_t seq, bool ok, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Sent* s = bySeq(seq); s && ok) s->written_at = Nanos(at);
  changed();
}

void SubmissionTracker::deliver(Sent& s, Fate fate, Clock::time_point at) {
  if (s.fate != Fate::kWaiting) return;
  s.fate = fate;
  undelivered_count_--;
  undelivered_bytes_ -= s.request_bytes;
  if (fate != Fate::kMoved) progress_at_ = Nanos(at);
}

void SubmissionTracker::answer(uint64_t slot, const std::string& error, Clock::time_point when) {
  Sent& s = *bySlot(slot);
  unlinkHead(s);
  s.answered = true;
  answered_max_seq_ = std::max(answered_max_seq_, s.seq);
  if (!error.empty() && errors_++ == 0) first_error_ = error;
  deliver(s, Fate::kAnswered, when);
}

void SubmissionTracker::Answered(std::string_view id, bool id_is_null, const std::string& error,
                                 Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mu_);
  // Whatever it answers, the hub answers: back to answers.
  answer_at_ = Nanos(at);
  pongs_ = false;
  answered_any_ = true;
  if (id_is_null) {
    // A request it could not read: only an error says so, and it stands for the oldest one.
    if (error.empty()) return;
    for (Sent& s : sent_) {
      if (!s.answered) {
        answer(slotOf(s), error, at);
        break;
      }
    }
  } else if (auto chain = unanswered_.find(IdHash(id)); chain != unanswered_.end()) {
    answer(chain->second.head, error, at);
  }
  advance();
  changed();
}

void SubmissionTracker::UsePongs() {
  std::lock_guard<std::mutex> lock(mu_);
  pongs_ = true;
  changed();
}

std::string SubmissionTracker::Pinging() {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t n = ++pings_;
  pinged_slots_ = base_slot_ + sent_.size();
  pings_out_.emplace_back(n, pinged_slots_);
  return std::string(kPingPrefix) + std::to_string(n);
}

void SubmissionTracker::Ponged(std::string_view payload, Clock::time_point at) {
  if (payload.substr(0, kPingPrefix.size()) != kPingPrefix) return;
  payload.remove_prefix(kPingPrefix.size());
  uint64_t n = 0;
  auto [end, bad] = std::from_chars(payload.data(), payload.data() + payload.size(), n);
  if (bad != std::errc() || end != payload.data() + payload.size()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Pongs come in the order of the pings: this one covers the ones before it too.
  uint64_t covers = read_slots_;
  while (!pings_out_.empty() && pings_out_.front().first <= n) {
    covers = std::max(covers, pings_out_.front().second);
    pings_out_.pop_front();
  }
  for (uint64_t slot = std::max(read_slots_, base_slot_); slot < covers; slot++) {
    if (Sent* s = bySlot(slot)) deliver(*s, Fate::kRead, at);
  }
  read_slots_ = covers;
  advance();
  changed();
}

void SubmissionTracker::MovedAside(int64_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Sent* s = bySeq(seq)) deliver(*s, Fate::kMoved, Clock::now());
  advance();
  changed();
}

void SubmissionTracker::Excuse(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  progress_at_ = std::max(progress_at_, Nanos(now));
  answer_at_ = std::max(answer_at_, Nanos(now));
}

void SubmissionTracker::advance() {
  while (!sent_.empty() && sent_.front().fate != Fate::kWaiting) {
    Sent& s = sent_.front();
    // The oldest unanswered one of its id: it heads its chain.
    if (!s.answered) unlinkHead(s);
    delivered_bytes_ += s.queue_bytes;
    delivered_end_ = s.seq + 1;
    sent_.pop_front();
    base_slot_++;
  }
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
  const uint64_t seen = changes_;
  cv_.wait_until(lock, t, [&] { return changes_ != seen; });
}

int64_t SubmissionTracker::NextSeq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_seq_;
}

bool SubmissionTracker::HasRoom() const {
  std::lock_guard<std::mutex> lock(mu_);
  return undelivered_count_ < kWindowCount && undelivered_bytes_ < kWindowBytes;
}

bool SubmissionTracker::Settled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_.empty();
}

SubmissionTracker::Prefix SubmissionTracker::Delivered() const {
  std::lock_guard<std::mutex> lock(mu_);
  Prefix p;
  p.end_seq = sent_.empty() ? std::max(delivered_end_, next_seq_) : sent_.front().seq;
  p.bytes = delivered_bytes_;
  return p;
}

Clock::duration SubmissionTracker::Unanswered(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (sent_.empty() || sent_.front().written_at == 0) return Clock::duration::zero();
  return Since(now, std::max(sent_.front().written_at, answer_at_));
}

Clock::duration SubmissionTracker::Quiet(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (sent_.empty() || sent_.front().written_at == 0) return Clock::duration::zero();
  return Since(now, std::max(sent_.front().written_at, progress_at_));
}

bool SubmissionTracker::UsingPongs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pongs_;
}

bool SubmissionTracker::EverAnswered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answered_any_;
}

bool SubmissionTracker::NeedsPing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pongs_ && pinged_slots_ < base_slot_ + sent_.size() && undelivered_count_ > 0;
}

std::vector<int64_t> SubmissionTracker::Holes(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int64_t> holes;
  const int64_t before =
      Nanos(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(kHoleAfter).count();
  for (const Sent& s : sent_) {
    // Written in order: the rest are younger.
    if (s.written_at == 0 || s.written_at > before || s.seq >= answered_max_seq_) break;
    if (s.fate == Fate::kWaiting) holes.push_back(s.seq);
  }
  return holes;
}

}  // namespace kestrovan
