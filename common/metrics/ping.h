// Parameters and result of the ping probe (method "ping").
//
// PingParams is decoded from a job's JSON parameters and normalised by Validate before anything
// reaches the tool's command line; PingResult is the job's answer. Plain values owned by one job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/json/json.h"

namespace kestrovan {

constexpr int64_t kPingDefaultCount = 4;
constexpr int64_t kPingMaxCount = 10;
constexpr int64_t kPingDefaultTimeout = 5;  // seconds
constexpr int64_t kPingMaxTimeout = 15;     // seconds

struct PingParams {
  std::string Host;     // "host"
  int64_t Count = 0;    // "count": echo requests
  int64_t Timeout = 0;  // "timeout": seconds, the reply wait and the deadline of the whole run

  // Normalises in place (Host trimmed; Count and Timeout of 0 or less take their defaults) and
  // returns the first failure, in this order: "host cannot be empty", "invalid or unsafe host
  // name", "ping count exceeds maximum allowed value (10)", "ping timeout exceeds maximum allowed
  // value (15 seconds)".
  Status Validate();
};

// Decodes raw JSON parameters into *out. Empty input fails with "unexpected end of JSON input";
// null leaves *out as it is.
Status DecodePingParams(std::string_view raw, PingParams* out);

class PingResult : public json::Encodable {
 public:
  std::string Host;             // "host": the validated host, as given to the tool
  int64_t PacketsSent = 0;      // "packets_sent"
  int64_t PacketsReceived = 0;  // "packets_received"
  double PacketLoss = 0;        // "packet_loss_percentage": 25 for 25%
  double MinRTT = 0;            // "min_rtt_ms"
  double AvgRTT = 0;            // "avg_rtt_ms"
  double MaxRTT = 0;            // "max_rtt_ms"
  std::string RawOutput;        // "raw_output", left out when empty

  // Members in the order above. Fails for a number that is not finite.
  Status WriteJSON(json::Writer& w) const override;
};

}  // namespace kestrovan
