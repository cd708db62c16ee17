// Parameters and result of the traceroute probe (method "traceroute").
//
// TracerouteParams is decoded from a job's JSON parameters and normalised by Validate before
// anything reaches the tool's command line; TracerouteResult is the job's answer, one
// TracerouteHop per hop line of the tool's output. Plain values owned by one job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/json/json.h"

namespace kestrovan {

constexpr int64_t kTracerouteDefaultMaxHops = 30;
constexpr int64_t kTracerouteMaxMaxHops = 64;
constexpr int64_t kTracerouteDefaultTimeout = 5;  // seconds
constexpr int64_t kTracerouteMaxTimeout = 15;     // seconds

struct TracerouteParams {
  std::string Host;     // "host"
  int64_t MaxHops = 0;  // "max_hops": largest hop number probed
  int64_t Timeout = 0;  // "timeout": seconds, the per-probe wait and the deadline of the whole run

  // Normalises in place (Host trimmed; MaxHops and Timeout of 0 or less take their defaults)
  // and returns the first failure, in this order: "host cannot be empty", "invalid or unsafe
  // host name", "traceroute max hops exceeds maximum allowed value (64)", "traceroute timeout
  // exceeds maximum allowed value (15 seconds)".
  Status Validate();
};

// Decodes raw JSON parameters into *out. Empty input fails with "unexpected end of JSON input";
// null leaves *out as it is.
Status DecodeTracerouteParams(std::string_view raw, TracerouteParams* out);

struct TracerouteHop {
  int64_t Hop = 0;           // "hop": as printed at the start of the line
  std::string Host;          // "host": the first responder as printed, "*" without reply
  std::string IP;            // "ip": its address without parentheses, else Host
  std::vector<double> RTTs;  // "rtts_ms": in line order; written [] when empty

  bool operator==(const TracerouteHop&) const = default;
};

class TracerouteResult : public json::Encodable {
 public:
  std::string Host;                 // "host": the validated host, as given to the tool
  std::vector<TracerouteHop> Hops;  // "hops": in output order; written [] when empty
  std::string RawOutput;            // "raw_output", left out when empty

  // Members in the order above. Fails for a time that is not finite.
  Status WriteJSON(json::Writer& w) const override;
};

}  // namespace kestrovan
