/*
 * Runs the traceroute program found on PATH against one host and turns its printed text into hops.
 * The job entry point leaves decoding and error prefixes to the shared probe helper and supplies
 * the run step, which hands the captured text to the parser. The parser needs nothing but text,
 * and lines it cannot read as hops are dropped without an error.
 */
#include "agent/client/jobs/probe_run.h"
#include "agent/client/jobs/probes.h"
#include "common/base/text.h"
#include "common/platform/process.h"

namespace kestrovan {

Expected<JobResult> executeTraceroute(const Context& ctx, std::string_view params) {
  return executeProbe<TracerouteParams>(
      params, DecodeTracerouteParams, "traceroute execution failed",
      [&](const TracerouteParams& p) {
        return runTracerouteCommand(ctx, p.Host, p.MaxHops, p.Timeout);
      });
}

Expected<TracerouteResult> runTracerouteCommand(const Context& ctx, const std::string& host,
                                                int64_t max_hops, int64_t timeout) {
  Expected<std::string> path = LookPath("traceroute");
  if (!path.ok()) return Error(ErrorKind::kNotFound, "traceroute command not found in PATH");
  ToolCommand cmd;
  cmd.name = "traceroute";
  cmd.path = std::move(path).value();
  // The host must not begin with "-", since no "--" separates it from the options. Timeout 5, 30
  // hops and host h give -w 5 -m 30 h.
  cmd.args = {"-w", std::to_string(timeout), "-m", std::to_string(max_hops), host};
  ToolRun run = runToolWithTimeout(ctx, timeout, cmd);
  if (!run.ok()) {
    return Error(run.failure->kind(), StrCat("traceroute failed (exit status ", run.FailureText(),
                                             ", output: ", Quote(run.output), ")"));
  }
  return parseTracerouteOutput(host, run.output);
}

namespace {

// One hop line: "1  gateway (192.168.1.1)  0.512 ms  0.498 ms  0.601 ms". Returns false for a
// line that is not a hop line.
bool readHop(std::string_view line, TracerouteHop* hop) {
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 2) return false;
  std::optional<int64_t> number = parseDecimalInt(fields[0]);
  if (!number) return false;
  hop->Hop = *number;
  if (fields[1] == "*") {
    // The first probe got no reply: later replies on the line are not looked at.
    // (assign, not "= \"*\"": g++ 12 warns falsely about the literal's copy here)
    hop->Host.assign(1, '*');
    hop->IP.assign(1, '*');
    return true;
  }
  hop->Host = std::string(fields[1]);
  // With numeric output there is no separate name, so this field serves as both host and address.
  hop->IP = hop->Host;
  size_t next = 2;
  if (fields.size() > 2 && fields[2].size() >= 2 && fields[2].front() == '(' &&
      fields[2].back() == ')') {
    std::string_view ip = fields[2];
    while (!ip.empty() && (ip.front() == '(' || ip.front() == ')')) ip.remove_prefix(1);
    while (!ip.empty() && (ip.back() == '(' || ip.back() == ')')) ip.remove_suffix(1);
    hop->IP = std::string(ip);
    next = 3;
  }
  // "42 3.5 ms !H 2.5 ms" gives 3.5 and 2.5: a number counts when the next field is exactly "ms".
  while (next < fields.size()) {
    if (fields[next] != "*" && next + 1 < fields.size() && fields[next + 1] == "ms") {
      if (std::optional<double> rtt = parseFloat(fields[next])) {
        hop->RTTs.push_back(*rtt);
        next += 2;
        continue;
      }
    }
    next++;  // "*", further responders, annotations such as !H, numbers without "ms"
  }
  return true;
}

}  // namespace

Expected<TracerouteResult> parseTracerouteOutput(const std::string& host, std::string_view output) {
  TracerouteResult r;
  r.Host = host;
  r.RawOutput = std::string(output);
  for (std::string_view piece : splitAll(output, "\n")) {
    std::string_view line = TrimSpace(piece);
    if (line.empty() || line.starts_with("traceroute to")) continue;
    TracerouteHop hop;
    // Hops stay in printed order, with repeated numbers kept.
    if (readHop(line, &hop)) r.Hops.push_back(std::move(hop));
  }
  return r;
}

}  // namespace kestrovan
