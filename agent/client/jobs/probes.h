// The built-in network probes: one executor per probe family, with the run and parse steps it is
// made of (declared here so that tests can drive each step on its own).
//
// Every executor has the shape of Executor (common/metrics/executor.h): it takes the caller's
// cancellation scope (the agent's root scope) and the job's raw JSON parameters, and fails with
// "failed to parse params: %w", "validation failed: %w" or its own run failure prefix. Run
// functions take values that passed Validate, start the host's tool directly (never through a
// shell) under a deadline derived from the scope, and kill it when the deadline passes or the
// scope is cancelled. Parse functions are pure.
//
// Thread safety: no shared mutable state; any number of probes may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/metrics/executor.h"
#include "common/metrics/ping.h"
#include "common/metrics/snmp.h"
#include "common/metrics/traceroute.h"
#include "common/metrics/vmware.h"

namespace kestrovan {

// ---------------------------------------------------------------------------------------------
// Ping (method "ping").

// Run failures come under "ping execution failed: %w". On success the result is a PingResult.
Expected<JobResult> executePing(const Context& ctx, std::string_view params);

// Runs "ping -c COUNT -W TIMEOUT HOST" (ping looked up only at the start) under a deadline of
// timeout seconds, which does not grow with the count. A run that does not end with exit status
// 0 fails with "ping command failed (exit status %v, output: %q)" with the start error, "exit
// status N" or "signal: killed", and the whole output, even when the output holds statistics.
Expected<PingResult> runPingCommand(const Context& ctx, const std::string& host, int64_t count,
                                    int64_t timeout);

// Reads the statistics line ("N packets transmitted, N received, N% packet loss") and the
// summary line ("rtt min/avg/max/mdev = ..." or "round-trip min/avg/max/stddev = ...") of
// ping's output; numbers that do not read stay 0. Fails with "failed to parse ping command
// output statistics" when no packet was counted as sent.
Expected<PingResult> parsePingOutput(const std::string& host, std::string_view output);

// ---------------------------------------------------------------------------------------------
// Traceroute (method "traceroute").

// Run failures come under "traceroute execution failed: %w". On success the result is a
// TracerouteResult.
Expected<JobResult> executeTraceroute(const Context& ctx, std::string_view params);

// Runs "traceroute -w TIMEOUT -m MAX_HOPS HOST" under a deadline of timeout seconds for the
// whole run. Fails with "traceroute command not found in PATH" (nothing started), or with
// "traceroute failed (exit status %v, output: %q)" when the run does not end with exit status 0;
// hops printed before a kill are not returned.
Expected<TracerouteResult> runTracerouteCommand(const Context& ctx, const std::string& host,
                                                int64_t max_hops, int64_t timeout);

// One hop per output line that starts with a hop number; the header, blank lines and
// continuation lines are skipped. Lines are taken as printed (no sorting or merging). Never
// fails.
Expected<TracerouteResult> parseTracerouteOutput(const std::string& host, std::string_view output);

// ---------------------------------------------------------------------------------------------
// VMware VM discovery (methods "vmware_list_vms", "discover_vmware_vms", "vmware_discover_vms").

// Run failures come under "vmware discovery execution failed: %w". On success the result is a
// VMwareDiscoverResult.
Expected<JobResult> executeVMwareDiscover(const Context& ctx, std::string_view params);

// Lists the endpoint's virtual machines with govc (found in PATH, else /usr/bin/govc): one
// "find . -type m" run, then "vm.info -json -- PATHS" runs of at most 50 paths each, one after
// another, all under one deadline of timeout seconds. govc gets the endpoint, the credentials and
// a fresh private home folder ($TMPDIR/govc-satellite-UID-*, removed on every path) through its
// environment only; the password is never put on a command line or logged. Errors:
// "govc command not found in PATH or /usr/bin/govc", "failed to create temporary govc home: %w",
// "govc find failed (%v): %s", "govc vm.info failed (%v): %s" (the run failure and the trimmed
// output). A vm.info output that is not an inventory report adds no machine and no error.
Expected<VMwareDiscoverResult> runVMwareDiscoverCommand(const Context& ctx, const std::string& host,
                                                        const std::string& username,
                                                        const std::string& password,
                                                        int64_t timeout);

// Reads the machines of one "vm.info -json" output: each element of "VirtualMachines" with a
// name (Config.Name, else Summary.Config.Name) gives a VMwareVM with Self.Value and the power
// state (Runtime.PowerState, else Summary.Runtime.PowerState). Member names are matched exactly,
// else without regard to case; other members are ignored. Fails with the decoder's error when the
// output is not one such JSON object.
Expected<std::vector<VMwareVM>> parseVMwareInventory(std::string_view output);

// ---------------------------------------------------------------------------------------------
// SNMP (methods "snmp", "snmpget", "snmpwalk"), versions 1, 2c and 3.
//
// Secrets (the community and the version 3 pass phrases) never reach the tool's command line,
// where every local user could read them: each run writes them into a private configuration
// folder (0700, file 0600) that the tool finds through SNMPCONFPATH, and removes that folder when
// the run ends, whichever way it ends.

// Executors for the "snmpget" and "snmpwalk" jobs. Errors: "failed to parse params: ...",
// "validation failed: ...", "snmpget execution failed: ..." / "snmpwalk execution failed: ...".
Expected<JobResult> executeSNMPGet(const Context& ctx, std::string_view params);
Expected<JobResult> executeSNMPWalk(const Context& ctx, std::string_view params);

// Run one tool for a validated record. Errors: "snmpwalk command not found in PATH", and
// "snmpwalk failed (exit status %v, output: %q)" for a start failure, a non-zero exit or a kill at
// the deadline or on cancellation (likewise for snmpget).
Expected<SNMPWalkResult> runSNMPGetCommand(const Context& ctx, const SNMPParams& params);
Expected<SNMPWalkResult> runSNMPWalkCommand(const Context& ctx, const SNMPParams& params);

// Turns the tool's output into bindings, one per line of the form "NAME = TYPE: VALUE" (or
// "NAME = TEXT", typed "UNKNOWN"); lines without "=" are skipped. A value that spans several lines
// keeps only its first line, and a continuation line holding "=" reads as a binding of its own.
// Never fails.
SNMPWalkResult parseSNMPWalkOutput(std::string_view target, std::string_view oid,
                                   std::string_view output);

namespace snmp_internal {

// The tool's argument list without its secrets, and the configuration text that carries them.
struct SecretSplit {
  std::vector<std::string> args;  // BuildCLIArgs() minus "-c", "-A", "-X" and their values
  std::string conf;               // defCommunity / defAuthPassphrase / defPrivPassphrase lines
};
// Splits args as BuildCLIArgs() builds them: option-value pairs, then the target and the OID.
// Fails for a secret holding a line break or NUL, which no configuration line can carry.
Expected<SecretSplit> SplitSecrets(const std::vector<std::string>& args);

// The configuration search path the tools use when SNMPCONFPATH is not set: the system, shared
// and library folders, then the user's own ".snmp" folder.
std::string DefaultConfPath();

}  // namespace snmp_internal

}  // namespace kestrovan
