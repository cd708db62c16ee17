/*
 * Decodes and checks the parameters of a traceroute job and writes its result as JSON. A record is
 * decoded first and then passed to Validate, which fills in defaults in place and returns the
 * first failure, taking the host before the hop limit and the timeout.
 */
#include "common/metrics/traceroute.h"

#include "common/metrics/patterns.h"

namespace kestrovan {

Status TracerouteParams::Validate() {
  if (Status st = CheckHost(&Host); !st.ok()) return st;
  // Zero or less selects the default; a value above the maximum is refused and not lowered to it.
  if (MaxHops <= 0) {
    MaxHops = kTracerouteDefaultMaxHops;
  } else if (MaxHops > kTracerouteMaxMaxHops) {
    return Error(ErrorKind::kInvalid, "traceroute max hops exceeds maximum allowed value (64)");
  }
  if (Timeout <= 0) {
    Timeout = kTracerouteDefaultTimeout;
  } else if (Timeout > kTracerouteMaxTimeout) {
    return Error(ErrorKind::kInvalid,
                 "traceroute timeout exceeds maximum allowed value (15 seconds)");
  }
  return Status::Ok();
}

Status DecodeTracerouteParams(std::string_view raw, TracerouteParams* out) {
  return json::DecodeText(raw, [&](json::Reader& r) {
    return json::DecodeObject(r, "TracerouteParams", {"host", "max_hops", "timeout"},
                              [&](size_t i, const json::FieldRef& f, json::Reader& rd) -> Status {
                                // The index follows the name list above, so both must change
                                // together; default stands for "timeout".
                                switch (i) {
                                  case 0:
                                    return json::ReadStringField(rd, f, &out->Host);
                                  case 1:
                                    return json::ReadIntField(rd, f, &out->MaxHops);
                                  default:
                                    return json::ReadIntField(rd, f, &out->Timeout);
                                }
                              });
  });
}

Status TracerouteResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("host");
  w.String(Host);
  w.Key("hops");
  w.BeginArray();
  for (const TracerouteHop& hop : Hops) {
    w.BeginObject();
    w.Key("hop");
    w.Int(hop.Hop);
    w.Key("host");
    w.String(hop.Host);
    w.Key("ip");
    w.String(hop.IP);
    w.Key("rtts_ms");
    w.BeginArray();
    for (double rtt : hop.RTTs) {
      // A failed number ends the writing at once, with arrays and objects still open, so the text
      // written so far is not complete JSON.
      if (Status st = w.Double(rtt); !st.ok()) return st;
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  if (!RawOutput.empty()) {
    w.Key("raw_output");
    w.String(RawOutput);
  }
  w.EndObject();
  return Status::Ok();
}

}  // namespace kestrovan
