// Server schedules and the submissions that carry their outcomes to the hub.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/json/json.h"

namespace kestrovan {

// One server schedule, as the hub sends it and the schedules file keeps it.
struct ScheduledTask {
  std::string ID;
  int64_t IntervalSeconds = 0;  // 0 or less: run once
  std::string Method;
  std::string Params;  // raw JSON; written as null when empty
};

// A list of schedules; `null` remembers that the hub sent the JSON literal null.
struct ScheduleList {
  std::vector<ScheduledTask> tasks;
  bool null = false;
};

// The default bound of the result cache file, in bytes (cache_max_bytes); 0 means no bound.
constexpr int64_t kDefaultCacheMaxBytes = int64_t{1} << 30;

// One outcome of a scheduled job, as queued in the result cache and sent to the hub.
struct MetricSubmission {
  std::string TaskID;
  std::string AgentID;
  std::string Method;
  int64_t Timestamp = 0;
  std::string Result;  // raw JSON; left out when empty
  std::string Error;   // left out when empty
};

// Decoders for whole JSON texts, and encoders (compact, keys in record order).
Status DecodeScheduleList(std::string_view text, ScheduleList* out);
std::string EncodeScheduleList(const ScheduleList& list);
Status DecodeSubmissions(std::string_view text, std::vector<MetricSubmission>* out);
std::string EncodeSubmissions(const std::vector<MetricSubmission>& list);
void WriteSubmission(json::Writer& w, const MetricSubmission& m);
// One submission on its own, as it stands in the cache file's array.
std::string EncodeSubmission(const MetricSubmission& m);
// Decodes one element of the cache file; text must hold exactly one JSON value that has already
// passed json::Validate or json::ValidateFirst.
Status DecodeValidatedSubmission(std::string_view text, MetricSubmission* out);

}  // namespace kestrovan
