// The bodies of the fuzz targets: one plain function per reader of outside input.
//
// Each body takes one input as libFuzzer hands it over, feeds it to its reader and checks the
// reader's promises (round trips, idempotence, invariants of the results). A broken promise
// aborts with a message naming the check, which libFuzzer and the replay test report as a crash.
// Bodies return 0 and keep no state between inputs, except FuzzDispatch's one agent.
//
// Thread safety: a body may run on any thread, one input at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrovan::fuzz {

// JSON syntax check, generic values and the writer (Validate, ValidateFirst, Parse, Encode,
// Writer::Raw, TextForm).
int FuzzJson(const uint8_t* data, size_t size);
// JSON-RPC records: DecodeRequest/DecodeResponse and the encoders of what decoded.
int FuzzRpc(const uint8_t* data, size_t size);
// One whole hub message through Agent::handleRequest, up to the point where a job would start.
int FuzzDispatch(const uint8_t* data, size_t size);
// The configuration file (DecodeConfig).
int FuzzConfig(const uint8_t* data, size_t size);
// The output parsers of the host's tools.
int FuzzPingOutput(const uint8_t* data, size_t size);
int FuzzTracerouteOutput(const uint8_t* data, size_t size);
int FuzzSnmpOutput(const uint8_t* data, size_t size);
int FuzzVmwareOutput(const uint8_t* data, size_t size);
// Job parameters: decoding, Validate and the tool's argument list.
int FuzzPingParams(const uint8_t* data, size_t size);
int FuzzSnmpParams(const uint8_t* data, size_t size);
int FuzzTracerouteParams(const uint8_t* data, size_t size);
int FuzzVmwareParams(const uint8_t* data, size_t size);
// Server schedule lists and queued metric submissions.
int FuzzSchedules(const uint8_t* data, size_t size);
int FuzzSubmissions(const uint8_t* data, size_t size);
// Custom command parameters against a definition's rules (nothing is started).
int FuzzCustom(const uint8_t* data, size_t size);
// Lexical path cleaning and glob matching.
int FuzzPaths(const uint8_t* data, size_t size);
// Text forms: Quote, FormatFloat, TrimSpace, ToValidUTF8, json::TextForm.
int FuzzText(const uint8_t* data, size_t size);

using Body = int (*)(const uint8_t*, size_t);

struct Target {
  std::string_view name;  // the folder of its corpus and regressions, and the binary fuzz_<name>
  Body body;
};

// Every target, in a fixed order.
std::span<const Target> AllTargets();

// The target called name, or nullptr.
const Target* FindTarget(std::string_view name);

}  // namespace kestrovan::fuzz
