/*
 * Reports a failed check and holds the table that ties each target name to its body. The check
 * macros end in CheckFailed, which writes to stderr and never returns, while a caller picks a body
 * through FindTarget or walks them with AllTargets.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {

void CheckFailed(const char* file, int line, const char* condition, std::string_view detail) {
  std::string text =
      std::string(file) + ":" + std::to_string(line) + ": check failed: " + condition;
  if (!detail.empty()) text += "\n  " + std::string(detail);
  std::fprintf(stderr, "%s\n", text.c_str());
  // abort does not have to flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

namespace {

constexpr Target kTargets[] = {
    {"json", FuzzJson},
    {"rpc", FuzzRpc},
    {"dispatch", FuzzDispatch},
    {"config", FuzzConfig},
    {"ping_output", FuzzPingOutput},
    {"traceroute_output", FuzzTracerouteOutput},
    {"snmp_output", FuzzSnmpOutput},
    {"vmware_output", FuzzVmwareOutput},
    {"ping_params", FuzzPingParams},
    {"snmp_params", FuzzSnmpParams},
    {"traceroute_params", FuzzTracerouteParams},
    {"vmware_params", FuzzVmwareParams},
    {"schedules", FuzzSchedules},
    {"submissions", FuzzSubmissions},
    {"custom", FuzzCustom},
    {"paths", FuzzPaths},
    {"text", FuzzText},
};

}  // namespace

std::span<const Target> AllTargets() { return kTargets; }

// The match is exact, and the pointer leads into the static table, so it stays valid for the whole
// run.
const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace kestrovan::fuzz
