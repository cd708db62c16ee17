// Server schedule lists (from the hub and the schedules file) and queued metric submissions
// (the cache file): what decodes encodes, and the encoding decodes to the same records.
#include <string>

#include "common/json/json.h"
#include "common/metrics/schedule.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

// Gives raw Params and Result the form they take once written, for comparison with what the second
// decoding returns.
std::string Compact(std::string_view raw) {
  json::Writer w;
  w.Raw(raw);
  return w.Take();
}

// Reads st.error() without testing st first, so it may be called only after a failed decoding.
void CheckSyntaxError(std::string_view text, const Status& st) {
  Status valid = json::Validate(text);
  if (valid.ok()) {
    FUZZ_CHECK_MSG(st.error().message().rfind("json: cannot unmarshal ", 0) == 0,
                   st.error().message());
  } else {
    FUZZ_CHECK(st.error().message() == valid.error().message());
  }
}

}  // namespace

int FuzzSchedules(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  ScheduleList list;
  Status st = DecodeScheduleList(text, &list);
  if (!st.ok()) {
    CheckSyntaxError(text, st);
    return 0;
  }
  const std::string encoded = EncodeScheduleList(list);
  // The encoder returns plain text with no status, so its output is validated on its own before
  // the decoder sees it.
  FUZZ_CHECK_MSG(json::Validate(encoded).ok(), encoded);
  ScheduleList back;
  Status st2 = DecodeScheduleList(encoded, &back);
  FUZZ_CHECK_MSG(st2.ok(), encoded + "\n  " + (st2.ok() ? "" : st2.error().message()));
  // Compared separately because the number of tasks could not show that this flag was lost.
  FUZZ_CHECK(back.null == list.null);
  // Must come before the loop, which indexes back.tasks by the size of list.tasks.
  FUZZ_CHECK(back.tasks.size() == list.tasks.size());
  for (size_t i = 0; i < list.tasks.size(); i++) {
    const ScheduledTask& a = list.tasks[i];
    const ScheduledTask& b = back.tasks[i];
    FUZZ_CHECK(a.ID == b.ID && a.IntervalSeconds == b.IntervalSeconds && a.Method == b.Method);
    // Empty Params are written as null and read back as the text "null", the one place where the
    // second record may differ beyond the rewriting of raw JSON.
    FUZZ_CHECK(b.Params == (a.Params.empty() ? "null" : Compact(a.Params)));
  }
  // Holds for empty Params too: "" in list and "null" in back must encode alike.
  FUZZ_CHECK(EncodeScheduleList(back) == encoded);
  return 0;
}

// Takes the same round trip as FuzzSchedules: decode, encode, decode, compare each entry, then
// encode again.
int FuzzSubmissions(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  std::vector<MetricSubmission> list;
  Status st = DecodeSubmissions(text, &list);
  if (!st.ok()) {
    CheckSyntaxError(text, st);
    return 0;
  }
  const std::string encoded = EncodeSubmissions(list);
  FUZZ_CHECK_MSG(json::Validate(encoded).ok(), encoded);
  std::vector<MetricSubmission> back;
  Status st2 = DecodeSubmissions(encoded, &back);
  FUZZ_CHECK_MSG(st2.ok(), encoded + "\n  " + (st2.ok() ? "" : st2.error().message()));
  FUZZ_CHECK(back.size() == list.size());
  for (size_t i = 0; i < list.size(); i++) {
    const MetricSubmission& a = list[i];
    const MetricSubmission& b = back[i];
    FUZZ_CHECK(a.TaskID == b.TaskID && a.AgentID == b.AgentID && a.Method == b.Method &&
               a.Timestamp == b.Timestamp && a.Error == b.Error);
    // Unlike Params in a schedule, an empty Result gets no special case here.
    FUZZ_CHECK(b.Result == Compact(a.Result));
  }
  FUZZ_CHECK(EncodeSubmissions(back) == encoded);
  return 0;
}

}  // namespace kestrovan::fuzz
