/*
 * Decodes a ping job's parameters, normalises them, and writes the job's result as JSON.
 * DecodePingParams only fills the fields; defaults and upper bounds come in with Validate, which
 * has to run after it and before Count and Timeout are used.
 */
#include "common/metrics/ping.h"

#include <utility>

#include "common/metrics/patterns.h"

namespace kestrovan {

Status PingParams::Validate() {
  if (Status st = CheckHost(&Host); !st.ok()) return st;
  // Zero and negative counts become 4, 10 still passes and 11 is refused; Timeout below works
  // likewise with 5 and 15.
  if (Count <= 0) {
    Count = kPingDefaultCount;
  } else if (Count > kPingMaxCount) {
    return Error(ErrorKind::kInvalid, "ping count exceeds maximum allowed value (10)");
  }
  if (Timeout <= 0) {
    Timeout = kPingDefaultTimeout;
  } else if (Timeout > kPingMaxTimeout) {
    return Error(ErrorKind::kInvalid, "ping timeout exceeds maximum allowed value (15 seconds)");
  }
  return Status::Ok();
}

Status DecodePingParams(std::string_view raw, PingParams* out) {
  return json::DecodeText(raw, [&](json::Reader& r) {
    return json::DecodeObject(r, "PingParams", {"host", "count", "timeout"},
                              [&](size_t i, const json::FieldRef& f, json::Reader& rd) -> Status {
                                // i is the key's position in the list of names above, so the list
                                // and these cases must change together.
                                switch (i) {
                                  case 0:
                                    return json::ReadStringField(rd, f, &out->Host);
                                  case 1:
                                    return json::ReadIntField(rd, f, &out->Count);
                                  default:
                                    return json::ReadIntField(rd, f, &out->Timeout);
                                }
                              });
  });
}

Status PingResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("host");
  w.String(Host);
  w.Key("packets_sent");
  w.Int(PacketsSent);
  w.Key("packets_received");
  w.Int(PacketsReceived);
  const std::pair<const char*, double> numbers[] = {
      {"packet_loss_percentage", PacketLoss},
      {"min_rtt_ms", MinRTT},
      {"avg_rtt_ms", AvgRTT},
      {"max_rtt_ms", MaxRTT},
  };
  // A number that cannot be written ends the function before EndObject, so w then holds an
  // unfinished object that must not be used.
  for (const auto& [key, value] : numbers) {
    w.Key(key);
    if (Status st = w.Double(value); !st.ok()) return st;
  }
  if (!RawOutput.empty()) {
    w.Key("raw_output");
    w.String(RawOutput);
  }
  w.EndObject();
  return Status::Ok();
}

}  // namespace kestrovan
