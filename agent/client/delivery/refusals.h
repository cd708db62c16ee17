// What the flush remembers of the results the hub has refused "not now": when each may go again,
// and how often it has been refused while the hub took others.
//
// A result is known by a fingerprint of its content, so that its record follows it when it is
// queued again behind the others (a new place in the queue). The records are bounded: when there
// are kMaxRecords, the one refused longest ago goes to make room, and the result it was for is
// only sent again sooner and counted afresh. Nothing is stored on disk: a restart starts afresh.
//
// A refusal counts towards the drop of a poisoned result when it is the result's first, or when
// the hub has taken other results since the result's previous refusal: a hub that refuses
// everything for a while (its store is down) makes no result poisoned.
//
// Thread safety: none; the flush loop owns it.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

#include "common/base/context.h"
#include "common/metrics/schedule.h"

namespace kestrovan {

class RefusedResults {
 public:
  static constexpr size_t kMaxRecords = 1024;

  static uint64_t Fingerprint(const MetricSubmission& m);

  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }
  // When the result may go again: the time of its last refusal plus the wait given then; the
  // clock's earliest time when it has no record.
  Clock::time_point NotBefore(uint64_t fingerprint) const;
  // The hub has taken n more results.
  void NoteTaken(int64_t n) { taken_ += n; }
  // The count of counting refusals the result would have with one more refusal now.
  int CountWithOneMore(uint64_t fingerprint) const;
  // One more refusal of the result; it may go again after `again`.
  void Refused(uint64_t fingerprint, Clock::time_point again);
  // The result has left the queue (dropped): its record goes.
  void Forget(uint64_t fingerprint);

 private:
  struct Record {
    int count = 0;
    int64_t taken_at_last = 0;  // taken_ at its last refusal
    Clock::time_point not_before;
    std::list<uint64_t>::iterator age;  // its place in ages_
  };
  std::unordered_map<uint64_t, Record> records_;
  std::list<uint64_t> ages_;  // fingerprints, last refused last
  int64_t taken_ = 0;
};

}  // namespace kestrovan
