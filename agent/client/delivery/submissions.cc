/*
 * Follows submissions from Sending and Written to an answer, a pong or a move, and counts the
 * finished ones off the front of sent_. Entries are addressed by slot numbers that stay the same
 * as the front is popped, and unanswered_ links the slots of one id hash so that an answer finds
 * the oldest. Whatever settles a waiting submission takes it off its chain, lowers awaiting_ and
 * changes its state before advance() and changed() run. Locking is done in the public methods; the
 * private helpers expect mu_ to be held and, as it is not recursive, must not call a public one.
 */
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

AnswerKind KindOfAnswer(const std::optional<RPCError>& error) {
  if (!error) return AnswerKind::kTaken;
  switch (error->Code) {
    case kParseError:
    case kInvalidRequest:
    case kMethodNotFound:
    case kInvalidParams:
      return AnswerKind::kRefused;
    default:
      return AnswerKind::kNotNow;
  }
}

SubmissionTracker::Sent* SubmissionTracker::bySlot(uint64_t slot) {
  // The first test must come first, as the unsigned subtraction would wrap for a slot already
  // popped. With base_slot_ 5 and three entries, slots 5 to 7 are found, 4 and 8 are not.
  if (slot < base_slot_ || slot - base_slot_ >= sent_.size()) return nullptr;
  return &sent_[slot - base_slot_];
}

uint64_t SubmissionTracker::slotOfSeq(int64_t seq) const {
  // The binary search relies on Sending being called with increasing seq. Gaps between them are
  // fine: a seq that was not sent gives kNoSlot.
  auto it = std::lower_bound(sent_.begin(), sent_.end(), seq,
                             [](const Sent& s, int64_t v) { return s.seq < v; });
  if (it == sent_.end() || it->seq != seq) return kNoSlot;
  return base_slot_ + static_cast<uint64_t>(it - sent_.begin());
}

SubmissionTracker::Sent* SubmissionTracker::bySeq(int64_t seq) {
  const uint64_t slot = slotOfSeq(seq);
  return slot == kNoSlot ? nullptr : bySlot(slot);
}

void SubmissionTracker::unlinkHead(const Sent& s) {
  auto chain = unanswered_.find(s.id_hash);
  if (chain == unanswered_.end()) return;
  // Links hold slot + 1, since slot 0 is a real slot and 0 has to mean the end of the chain.
  if (s.next_same_id == 0) {
    unanswered_.erase(chain);
  } else {
    chain->second.head = s.next_same_id - 1;
  }
}

void SubmissionTracker::unlink(uint64_t slot) {
  const Sent& s = *bySlot(slot);
  auto chain = unanswered_.find(s.id_hash);
  if (chain == unanswered_.end()) return;
  if (chain->second.head == slot) {
    unlinkHead(s);
    return;
  }
  // Finds the predecessor and links past the slot: in a chain 0, 2, 4, taking out 2 changes the
  // link in 0 from 3 to 5.
  for (uint64_t at = chain->second.head;;) {
    Sent* p = bySlot(at);
    if (!p || p->next_same_id == 0) return;
    if (p->next_same_id == slot + 1) {
      p->next_same_id = s.next_same_id;
      // Without this, the next Sending with the same id would link from an entry that is off the
      // chain, and its answer would not find it.
      if (chain->second.tail == slot) chain->second.tail = at;
      return;
    }
    at = p->next_same_id - 1;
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
                       static_cast<uint32_t>(queue_bytes), State::kWaiting});
  auto [it, first] = unanswered_.try_emplace(h, Chain{slot, slot});
  if (!first) {
    if (Sent* tail = bySlot(it->second.tail)) tail->next_same_id = slot + 1;
    it->second.tail = slot;
  }
  held_bytes_ += request_bytes;
  awaiting_++;
  next_seq_ = seq + 1;
}

void SubmissionTracker::Written(int64_t seq, bool ok, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mu_);
  // A failed write leaves written_at at 0, so Quiet does not time it, but waiters are still woken.
  if (Sent* s = bySeq(seq); s && ok) s->written_at = Nanos(at);
  changed();
}

// Does not pop anything, so s stays valid throughout; the caller must run advance() afterwards.
void SubmissionTracker::answer(uint64_t slot, const std::optional<RPCError>& error) {
  Sent& s = *bySlot(slot);
  unlink(slot);
  awaiting_--;
  answered_max_seq_ = std::max(answered_max_seq_, s.seq);
  // A claimed hole takes its answer too: a move that fails then leaves it answered.
  switch (KindOfAnswer(error)) {
    case AnswerKind::kTaken:
      taken_++;
      not_now_streak_ = 0;
      s.state = State::kTaken;
      break;
    case AnswerKind::kRefused:
      not_now_streak_ = 0;
      // Only the first text since the last TakeErrors is kept; later refusals just raise the
      // count.
      if (errors_.refused++ == 0) errors_.first_refused = RPCErrorText(*error);
      s.state = State::kRefused;
      break;
    case AnswerKind::kNotNow: {
      not_now_streak_++;
      std::string text = RPCErrorText(*error);
      if (errors_.not_now++ == 0) errors_.first_not_now = text;
      s.state = State::kNotNow;
      not_now_.emplace_back(s.seq, std::move(text));
      break;
    }
  }
}

void SubmissionTracker::Answered(std::string_view id, bool id_is_null,
                                 const std::optional<RPCError>& error, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mu_);
  // Whatever it answers, the hub's application is there.
  heard_at_ = std::max(heard_at_, Nanos(at));
  answered_any_ = true;
  if (id_is_null) {
    // A request it could not read: only an error says so, and it stands for the oldest one.
    if (!error) return;
    for (size_t i = 0; i < sent_.size(); i++) {
      if (sent_[i].state == State::kWaiting || sent_[i].state == State::kClaimed) {
        answer(base_slot_ + i, error);
        break;
      }
    }
  } else if (auto chain = unanswered_.find(IdHash(id)); chain != unanswered_.end()) {
    // The head of a chain is still unanswered, because answered, read and moved entries are
    // unlinked. An id with no chain changes no submission.
    answer(chain->second.head, error);
  }
  advance();
  changed();
}

void SubmissionTracker::SetPongsDeliver(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pongs_deliver_ == on) return;
  pongs_deliver_ = on;
  changed();
}

std::string SubmissionTracker::Pinging() {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t n = ++pings_;
  // Covers what was sent up to now: with base_slot_ 4 and three entries held this is 7, so the
  // pong reaches slots up to 6.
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
  // Returning here leaves pings_out_ as it is, so once pongs deliver, a pong with a higher number
  // still covers these pings.
  if (!pongs_deliver_) return;
  // Pongs come in the order of the pings: this one covers the ones before it too.
  uint64_t covers = read_slots_;
  // If pings 1 and 2 are out, a pong for 2 removes both and takes the larger coverage. A repeated
  // pong removes none and delivers nothing.
  while (!pings_out_.empty() && pings_out_.front().first <= n) {
    covers = std::max(covers, pings_out_.front().second);
    pings_out_.pop_front();
  }
  bool delivered = false;
  for (uint64_t slot = std::max(read_slots_, base_slot_); slot < covers; slot++) {
    Sent* s = bySlot(slot);
    // Answered entries keep their state, and a claimed one is left for MoveEnded to settle.
    if (!s || s->state != State::kWaiting) continue;
    unlink(slot);
    s->state = State::kRead;
    awaiting_--;
    delivered = true;
  }
  read_slots_ = covers;
  // A pong that delivered nothing must not restart the time that Quiet measures.
  if (delivered) heard_at_ = std::max(heard_at_, Nanos(at));
  advance();
  changed();
}

bool SubmissionTracker::ClaimHole(int64_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  Sent* s = bySeq(seq);
  if (!s || s->state != State::kWaiting) return false;
  // The entry stays on its chain and in awaiting_, so an answer that arrives during the move can
  // still find it.
  s->state = State::kClaimed;
  return true;
}

void SubmissionTracker::MoveEnded(int64_t seq, bool moved) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t slot = slotOfSeq(seq);
  if (slot == kNoSlot) return;  // delivered meanwhile, and counted in the prefix
  Sent* s = bySlot(slot);
  if (!moved) {
    // Not queued again: a claimed hole waits again, unless its answer came meanwhile.
    if (s->state == State::kClaimed) s->state = State::kWaiting;
    return;
  }
  if (s->state == State::kClaimed) {
    // Moved before its answer came: it awaits nothing on this connection any more.
    unlink(slot);
    awaiting_--;
  } else if (s->state == State::kNotNow) {
    auto it = std::find_if(not_now_.begin(), not_now_.end(),
                           [&](const auto& p) { return p.first == seq; });
    if (it != not_now_.end()) not_now_.erase(it);
  }
  // An answer that came while it was being moved is one more delivery of the copy, later.
  s->state = State::kMoved;
  advance();
  changed();
}

void SubmissionTracker::Excuse(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  heard_at_ = std::max(heard_at_, Nanos(now));
}

void SubmissionTracker::advance() {
  // With 10 queue bytes each, a front of taken, moved, waiting adds 20 to delivered_bytes_ but 1
  // to delivered_count_, then stops at the waiting one.
  while (!sent_.empty()) {
    Sent& s = sent_.front();
    if (!Delivered(s.state) && s.state != State::kMoved) break;
    delivered_bytes_ += s.queue_bytes;
    delivered_end_ = s.seq + 1;
    if (Delivered(s.state)) delivered_count_++;
    held_bytes_ -= s.request_bytes;
    sent_.pop_front();
    // Has to rise with each pop, or the slots stored in chains and pings would point at the wrong
    // entries.
    base_slot_++;
  }
}

SubmissionTracker::Errors SubmissionTracker::TakeErrors() {
  std::lock_guard<std::mutex> lock(mu_);
  Errors out = std::move(errors_);
  // Moving leaves the integer counts as they were, so they have to be reset here.
  errors_ = Errors{};
  return out;
}

void SubmissionTracker::WaitChange(Clock::time_point t) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only changes made after this point end the wait; the counter also keeps a spurious wakeup from
  // ending it.
  const uint64_t seen = changes_;
  cv_.wait_until(lock, t, [&] { return changes_ != seen; });
}

int64_t SubmissionTracker::NextSeq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_seq_;
}

bool SubmissionTracker::HasRoom() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested without the size of the next request, so one sent at a byte under kWindowBytes takes
  // the total past it.
  return sent_.size() < kWindowCount && held_bytes_ < kWindowBytes;
}

bool SubmissionTracker::Awaiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return awaiting_ > 0;
}

bool SubmissionTracker::Settled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_.empty();
}

SubmissionTracker::Prefix SubmissionTracker::Delivered() const {
  std::lock_guard<std::mutex> lock(mu_);
  Prefix p;
  // With 7 taken, 8 waiting and 9 taken, this is 8: the answer to 9 does not show until 8 is
  // settled.
  p.end_seq = sent_.empty() ? std::max(delivered_end_, next_seq_) : sent_.front().seq;
  p.bytes = delivered_bytes_;
  p.delivered = delivered_count_;
  return p;
}

Clock::duration SubmissionTracker::Quiet(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (awaiting_ == 0) return Clock::duration::zero();
  // The oldest written submission that still waits for the hub's word.
  for (const Sent& s : sent_) {
    if (s.state != State::kWaiting && s.state != State::kClaimed) continue;
    if (s.written_at == 0) return Clock::duration::zero();  // written in order: none is
    // Written at 10 s and last heard at 50 s, the silence at 61 s is 11 s, not 51 s.
    return Since(now, std::max(s.written_at, heard_at_));
  }
  return Clock::duration::zero();
}

// Answers with a null or unknown id count here too; pongs do not.
bool SubmissionTracker::EverAnswered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answered_any_;
}

bool SubmissionTracker::NeedsPing() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The last test avoids a ping when everything sent since the previous one has already been
  // answered or moved.
  return pongs_deliver_ && pinged_slots_ < base_slot_ + sent_.size() && awaiting_ > 0;
}

std::vector<SubmissionTracker::Aside> SubmissionTracker::ToMoveAside(
    Clock::time_point now, Clock::duration min_age) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Aside> out;
  // The latest write time that is old enough: at 100 s with a min_age of 60 s, writes up to 40 s
  // qualify. A min_age of zero skips this test, so even unwritten submissions can be holes.
  const int64_t before =
      Nanos(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(min_age).count();
  auto not_now = not_now_.begin();
  for (const Sent& s : sent_) {
    if (s.seq > answered_max_seq_) break;  // nothing after it was answered
    if (s.state == State::kNotNow) {
      while (not_now != not_now_.end() && not_now->first < s.seq) ++not_now;
      out.push_back(Aside{
          s.seq, false,
          not_now != not_now_.end() && not_now->first == s.seq ? not_now->second : std::string()});
    } else if (s.state == State::kWaiting && s.seq < answered_max_seq_ &&
               (min_age <= Clock::duration::zero() ||
                (s.written_at != 0 && s.written_at <= before))) {
      out.push_back(Aside{s.seq, true, {}});
    }
  }
  return out;
}

bool SubmissionTracker::HasNotNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !not_now_.empty();
}

// Only answers change the streak; pongs, moves and TakeErrors leave it alone.
int64_t SubmissionTracker::NotNowStreak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return not_now_streak_;
}

// A running total that leaves out submissions refused for good or covered by a pong, so it can be
// lower than Prefix::delivered.
int64_t SubmissionTracker::Taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

}  // namespace kestrovan
