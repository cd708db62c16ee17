// The parsers of the host tools' output (ping, traceroute, the net-snmp tools, govc).
#include <cmath>
#include <cstring>
#include <string>

#include "agent/client/jobs/probe_run.h"
#include "agent/client/jobs/probes.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

constexpr char kHost[] = "host.example";

// The same output with every line ending in a carriage return as well.
std::string WithCRLF(std::string_view s) {
  std::string out;
  // "a\nb" becomes "a\r\nb", and an existing "\r\n" becomes "\r\r\n", so the parsers must cope
  // with repeated carriage returns too. A last line without a newline stays as it is.
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

bool SameDouble(double a, double b) {
  // Comparing bytes tells 0.0 from -0.0, which == would not; the second test accepts two NaNs
  // whatever their bits, which == would reject.
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// The encoded result, or "" when it cannot be encoded; what is written is valid JSON.
std::string EncodeResult(const json::Encodable& r, bool must_encode) {
  Expected<std::string> enc = json::EncodeToString(r);
  // must_encode is set by callers whose result holds nothing JSON cannot express; for the others,
  // an unsupported value is the one accepted reason to fail.
  FUZZ_CHECK(enc.ok() || !must_encode);
  if (!enc.ok()) {
    FUZZ_CHECK_MSG(enc.error().message().rfind("json: unsupported value: ", 0) == 0,
                   enc.error().message());
    return "";
  }
  FUZZ_CHECK_MSG(json::Validate(*enc).ok(), *enc);
  return *enc;
}

}  // namespace

int FuzzPingOutput(const uint8_t* data, size_t size) {
  const std::string_view output = AsText(data, size);
  Expected<PingResult> r = parsePingOutput(kHost, output);
  // The second parse must agree with the first in every field compared below. RawOutput is checked
  // for the first parse only, since the two inputs differ.
  Expected<PingResult> crlf = parsePingOutput(kHost, WithCRLF(output));
  FUZZ_CHECK(r.ok() == crlf.ok());
  if (!r.ok()) {
    FUZZ_CHECK(r.error().message() == "failed to parse ping command output statistics");
  } else {
    // Statistics that report zero packets sent must come back as an error, not as a result.
    FUZZ_CHECK(r->PacketsSent != 0);
    FUZZ_CHECK(r->Host == kHost && r->RawOutput == output);
    FUZZ_CHECK(r->PacketsSent == crlf->PacketsSent);
    FUZZ_CHECK(r->PacketsReceived == crlf->PacketsReceived);
    FUZZ_CHECK(SameDouble(r->PacketLoss, crlf->PacketLoss));
    FUZZ_CHECK(SameDouble(r->MinRTT, crlf->MinRTT));
    FUZZ_CHECK(SameDouble(r->AvgRTT, crlf->AvgRTT));
    FUZZ_CHECK(SameDouble(r->MaxRTT, crlf->MaxRTT));
    bool finite = std::isfinite(r->PacketLoss) && std::isfinite(r->MinRTT) &&
                  std::isfinite(r->AvgRTT) && std::isfinite(r->MaxRTT);
    std::string enc = EncodeResult(*r, finite);
    // Valid JSON is never empty, so "" means the encoder refused: it must do so exactly when one
    // of the four numbers is infinite or NaN.
    FUZZ_CHECK(enc.empty() != finite);
  }

  // The number readers of tool output agree with each other.
  for (std::string_view field : splitFields(output)) {
    std::optional<int64_t> i = parseDecimalInt(field);
    std::optional<double> d = parseFloat(field);
    if (i) {
      FUZZ_CHECK(d.has_value());
      // Large integers are rounded by the cast, and parseFloat must round alike: 9007199254740993
      // has to give 9007199254740992 both ways.
      FUZZ_CHECK_MSG(*d == static_cast<double>(*i), std::string(field));
    }
  }
  return 0;
}

int FuzzTracerouteOutput(const uint8_t* data, size_t size) {
  const std::string_view output = AsText(data, size);
  Expected<TracerouteResult> r = parseTracerouteOutput(kHost, output);
  // Unlike the ping parser, this one may not fail on any text, empty output included.
  FUZZ_CHECK(r.ok());
  Expected<TracerouteResult> crlf = parseTracerouteOutput(kHost, WithCRLF(output));
  FUZZ_CHECK(crlf.ok());
  // Equal sizes are established before the loop, which indexes both lists with the same i.
  FUZZ_CHECK(r->Hops.size() == crlf->Hops.size());
  bool finite = true;
  for (size_t i = 0; i < r->Hops.size(); i++) {
    const TracerouteHop& a = r->Hops[i];
    const TracerouteHop& b = crlf->Hops[i];
    FUZZ_CHECK(a.Hop == b.Hop && a.Host == b.Host && a.IP == b.IP);
    FUZZ_CHECK(!a.Host.empty());
    // A parenthesised address loses every parenthesis at either end ("()" leaves nothing).
    if (a.IP != a.Host) {
      // The empty case is tested first because front() and back() need at least one character.
      FUZZ_CHECK(a.IP.empty() || (a.IP.front() != '(' && a.IP.front() != ')' &&
                                  a.IP.back() != '(' && a.IP.back() != ')'));
    }
    FUZZ_CHECK(a.RTTs.size() == b.RTTs.size());
    for (size_t j = 0; j < a.RTTs.size(); j++) {
      FUZZ_CHECK(SameDouble(a.RTTs[j], b.RTTs[j]));
      // One infinite or NaN time in any hop makes the whole result impossible to encode; with no
      // times at all, finite stays true and encoding must succeed.
      finite = finite && std::isfinite(a.RTTs[j]);
    }
  }
  std::string enc = EncodeResult(*r, finite);
  if (finite) {
    Expected<json::Value> v = json::Parse(enc);
    FUZZ_CHECK(v.ok());
    FUZZ_CHECK(v->object["hops"].array.size() == r->Hops.size());
  }
  return 0;
}

int FuzzSnmpOutput(const uint8_t* data, size_t size) {
  const std::string_view output = AsText(data, size);
  SNMPWalkResult r = parseSNMPWalkOutput("192.0.2.1:161", ".1.3.6", output);
  SNMPWalkResult crlf = parseSNMPWalkOutput("192.0.2.1:161", ".1.3.6", WithCRLF(output));
  FUZZ_CHECK(r.RawOutput == output);
  FUZZ_CHECK(r.Entries.size() == crlf.Entries.size());
  size_t lines_with_eq = 0;
  for (std::string_view line : splitAll(output, "\n")) {
    if (line.find('=') != std::string_view::npos) lines_with_eq++;
  }
  // An entry needs a line with '=' to come from, so "a = 1\nb\nc = 2" may yield two entries at
  // most. Fewer are accepted, as the parser may skip lines.
  FUZZ_CHECK(r.Entries.size() <= lines_with_eq);
  for (size_t i = 0; i < r.Entries.size(); i++) {
    const SNMPWalkEntry& a = r.Entries[i];
    const SNMPWalkEntry& b = crlf.Entries[i];
    FUZZ_CHECK(a.OID == b.OID && a.Type == b.Type && a.Value == b.Value);
    // The OID has to end before the first '=' of its line; any later one belongs to the rest.
    FUZZ_CHECK(a.OID.find('=') == std::string::npos);
  }
  std::string enc = EncodeResult(r, true);
  Expected<json::Value> v = json::Parse(enc);
  FUZZ_CHECK(v.ok());
  // With no entries the key must still hold an empty array; the size check alone would not show
  // that the value is an array.
  FUZZ_CHECK(v->object["entries"].kind == json::Kind::kArray);
  FUZZ_CHECK(v->object["entries"].array.size() == r.Entries.size());
  return 0;
}

int FuzzVmwareOutput(const uint8_t* data, size_t size) {
  const std::string_view output = AsText(data, size);
  Expected<std::vector<VMwareVM>> vms = parseVMwareInventory(output);
  // The whole output must be a single JSON value here, so text after it is an error, unlike in the
  // configuration file.
  Status valid = json::Validate(output);
  if (!valid.ok()) {
    FUZZ_CHECK(!vms.ok() && vms.error().message() == valid.error().message());
    return 0;
  }
  if (!vms.ok()) {
    // Once the syntax has passed, only a value of the wrong type may make the parser fail.
    FUZZ_CHECK_MSG(vms.error().message().rfind("json: cannot unmarshal ", 0) == 0,
                   vms.error().message());
    return 0;
  }
  VMwareDiscoverResult result;
  result.Host = kHost;
  result.VMs = *vms;
  // The parser must not hand on a machine without a name.
  for (const VMwareVM& vm : result.VMs) FUZZ_CHECK(!vm.Name.empty());
  std::string enc = EncodeResult(result, true);
  Expected<json::Value> v = json::Parse(enc);
  FUZZ_CHECK(v.ok());
  FUZZ_CHECK(v->object["vms"].array.size() == result.VMs.size());
  // No raw output was set on this result, so the key must be left out altogether. count is used
  // because operator[] would insert the key.
  FUZZ_CHECK(v->object.count("raw_output") == 0);
  return 0;
}

}  // namespace kestrovan::fuzz
