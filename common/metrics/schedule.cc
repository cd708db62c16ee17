/*
 * Converts schedules and submissions between records and JSON. DecodeTask and DecodeSubmission
 * each read one object and are handed to json::DecodeList for whole arrays; WriteSubmission lays
 * out one submission for both the single and the list encoder, so the two forms agree. Params and
 * Result stay JSON text in strings throughout.
 */
#include "common/metrics/schedule.h"

namespace kestrovan {
namespace {

Status DecodeTask(json::Reader& r, ScheduledTask* t) {
  return json::DecodeObject(r, "ScheduledTask", {"id", "interval_seconds", "method", "params"},
                            [&](size_t i, const json::FieldRef& f, json::Reader& rd) -> Status {
                              switch (i) {
                                case 0:
                                  return json::ReadStringField(rd, f, &t->ID);
                                case 1:
                                  return json::ReadIntField(rd, f, &t->IntervalSeconds);
                                case 2:
                                  return json::ReadStringField(rd, f, &t->Method);
                                default:
                                  // Kept as the exact text received, spacing included; a JSON null
                                  // is stored as the four characters null, while an absent key
                                  // leaves Params empty.
                                  return json::ReadRawField(rd, f, &t->Params);
                              }
                            });
}

Status DecodeSubmission(json::Reader& r, MetricSubmission* m) {
  return json::DecodeObject(r, "MetricSubmission",
                            {"task_id", "agent_id", "method", "timestamp", "result", "error"},
                            [&](size_t i, const json::FieldRef& f, json::Reader& rd) -> Status {
                              switch (i) {
                                case 0:
                                  return json::ReadStringField(rd, f, &m->TaskID);
                                case 1:
                                  return json::ReadStringField(rd, f, &m->AgentID);
                                case 2:
                                  return json::ReadStringField(rd, f, &m->Method);
                                case 3:
                                  return json::ReadIntField(rd, f, &m->Timestamp, "int64");
                                case 4:
                                  return json::ReadRawField(rd, f, &m->Result);
                                default:
                                  return json::ReadStringField(rd, f, &m->Error);
                              }
                            });
}

}  // namespace

Status DecodeScheduleList(std::string_view text, ScheduleList* out) {
  return json::DecodeText(text, [&](json::Reader& r) {
    // The last argument records a literal null, which would otherwise look like an empty list once
    // decoded.
    return json::DecodeList(r, "[]metrics.ScheduledTask", &out->tasks, DecodeTask, &out->null);
  });
}

std::string EncodeScheduleList(const ScheduleList& list) {
  // The flag wins over the tasks: a list decoded from null and then filled is still written as
  // null until the flag is cleared.
  if (list.null) return "null";
  json::Writer w;
  w.BeginArray();
  for (const auto& t : list.tasks) {
    w.BeginObject();
    w.Key("id");
    w.String(t.ID);
    w.Key("interval_seconds");
    w.Int(t.IntervalSeconds);
    w.Key("method");
    w.String(t.Method);
    w.Key("params");
    // Absent params and a JSON null are both written as null, so the difference is lost after one
    // round trip.
    if (t.Params.empty()) {
      w.Null();
    } else {
      w.Raw(t.Params);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

Status DecodeSubmissions(std::string_view text, std::vector<MetricSubmission>* out) {
  return json::DecodeText(text, [&](json::Reader& r) {
    return json::DecodeList(r, "[]metrics.MetricSubmission", out, DecodeSubmission);
  });
}

void WriteSubmission(json::Writer& w, const MetricSubmission& m) {
  w.BeginObject();
  w.Key("task_id");
  w.String(m.TaskID);
  w.Key("agent_id");
  w.String(m.AgentID);
  w.Key("method");
  w.String(m.Method);
  w.Key("timestamp");
  w.Int(m.Timestamp);
  // Empty means absent, so a result that is the JSON literal null, held as the text null, is still
  // written. Result and Error are tested apart: a submission may carry both, one or neither.
  if (!m.Result.empty()) {
    w.Key("result");
    w.Raw(m.Result);
  }
  if (!m.Error.empty()) {
    w.Key("error");
    w.String(m.Error);
  }
  w.EndObject();
}

std::string EncodeSubmission(const MetricSubmission& m) {
  json::Writer w;
  WriteSubmission(w, m);
  return w.Take();
}

Status DecodeValidatedSubmission(std::string_view text, MetricSubmission* out) {
  // Reads straight from a Reader instead of going through json::DecodeText, relying on the
  // caller's earlier validation; nothing here looks at what follows the value.
  json::Reader r(text);
  return DecodeSubmission(r, out);
}

std::string EncodeSubmissions(const std::vector<MetricSubmission>& list) {
  json::Writer w;
  w.BeginArray();
  for (const auto& m : list) WriteSubmission(w, m);
  w.EndArray();
  return w.Take();
}

}  // namespace kestrovan
