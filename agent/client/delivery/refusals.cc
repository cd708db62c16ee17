/*
 * Keeps one record per refused result, keyed by a hash of its fields. The list ages_ holds the
 * same keys in order of last refusal, and each record stores its iterator into that list, so the
 * two containers must change together. Comparing taken_ with its value at the previous refusal
 * decides whether a new refusal counts.
 */
#include "agent/client/delivery/refusals.h"

#include <string>
#include <string_view>

namespace kestrovan {
namespace {

void Mix(uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;  // FNV-1a
  }
  // A separator, so that ("ab", "c") and ("a", "bc") differ.
  h ^= 0xff;
  h *= 1099511628211ULL;
}

}  // namespace

uint64_t RefusedResults::Fingerprint(const MetricSubmission& m) {
  uint64_t h = 1469598103934665603ULL;
  Mix(h, m.TaskID);
  Mix(h, m.AgentID);
  Mix(h, m.Method);
  Mix(h, std::to_string(m.Timestamp));
  Mix(h, m.Result);
  Mix(h, m.Error);
  return h;
}

Clock::time_point RefusedResults::NotBefore(uint64_t fingerprint) const {
  auto it = records_.find(fingerprint);
  return it == records_.end() ? Clock::time_point::min() : it->second.not_before;
}

// Must keep the same rule as Refused: with count 2 recorded at taken_ 5, this gives 2 while taken_
// is 5 and 3 once it is 6.
int RefusedResults::CountWithOneMore(uint64_t fingerprint) const {
  auto it = records_.find(fingerprint);
  if (it == records_.end()) return 1;
  return it->second.count + (taken_ > it->second.taken_at_last ? 1 : 0);
}

void RefusedResults::Refused(uint64_t fingerprint, Clock::time_point again) {
  auto [it, fresh] = records_.try_emplace(fingerprint);
  Record& r = it->second;
  r.count = fresh ? 1 : r.count + (taken_ > r.taken_at_last ? 1 : 0);
  r.taken_at_last = taken_;
  r.not_before = again;
  if (!fresh) ages_.erase(r.age);
  r.age = ages_.insert(ages_.end(), fingerprint);
  // The record just refused sits at the back, so the front one evicted here is another.
  if (records_.size() > kMaxRecords) {
    records_.erase(ages_.front());
    ages_.pop_front();
  }
}

void RefusedResults::Forget(uint64_t fingerprint) {
  auto it = records_.find(fingerprint);
  if (it == records_.end()) return;
  ages_.erase(it->second.age);
  records_.erase(it);
}

}  // namespace kestrovan
