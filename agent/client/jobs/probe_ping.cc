/*
 * Runs the system's ping and turns its text into a PingResult. executePing decodes the params and
 * passes them to runPingCommand, which runs the tool under a deadline and gives the output to
 * parsePingOutput. The parser looks for two kinds of line and skips the rest.
 */
#include "agent/client/jobs/probe_run.h"
#include "agent/client/jobs/probes.h"
#include "common/base/text.h"

namespace kestrovan {

Expected<JobResult> executePing(const Context& ctx, std::string_view params) {
  return executeProbe<PingParams>(
      params, DecodePingParams, "ping execution failed",
      [&](const PingParams& p) { return runPingCommand(ctx, p.Host, p.Count, p.Timeout); });
}

Expected<PingResult> runPingCommand(const Context& ctx, const std::string& host, int64_t count,
                                    int64_t timeout) {
  ToolCommand cmd;
  cmd.name = "ping";
  cmd.args = {"-c", std::to_string(count), "-W", std::to_string(timeout), host};
  // timeout is used twice, as the -W argument and as the deadline of the whole run: ten requests
  // with a timeout of 1 are killed before they finish.
  ToolRun run = runToolWithTimeout(ctx, timeout, cmd);
  if (!run.ok()) {
    // Keeps the failure's kind, so a cancelled run still reports kCanceled.
    return Error(run.failure->kind(), StrCat("ping command failed (exit status ", run.FailureText(),
                                             ", output: ", Quote(run.output), ")"));
  }
  return parsePingOutput(host, run.output);
}

namespace {

// The statistics line: "4 packets transmitted, 3 received, 25% packet loss, time 3004ms".
void readStatistics(std::string_view line, PingResult* r) {
  std::vector<std::string_view> pieces = splitAll(line, ",");
  if (pieces.size() < 3) return;
  r->PacketsSent =
      parseDecimalInt(TrimSpace(removeAll(pieces[0], "packets transmitted"))).value_or(0);
  r->PacketsReceived = parseDecimalInt(TrimSpace(removeAll(pieces[1], "received"))).value_or(0);
  std::string loss(TrimSpace(removeAll(pieces[2], "packet loss")));
  r->PacketLoss = parseFloat(removeAll(loss, "%")).value_or(0);
}

// The summary line: "rtt min/avg/max/mdev = 0.045/0.056/0.069/0.010 ms".
void readRoundTrips(std::string_view line, PingResult* r) {
  std::vector<std::string_view> sides = splitAll(line, "=");
  if (sides.size() != 2) return;
  std::string values = removeAll(TrimSpace(sides[1]), " ms");
  std::vector<std::string_view> parts = splitAll(values, "/");
  // Three values suffice, as the deviation is not stored.
  if (parts.size() < 3) return;
  r->MinRTT = parseFloat(parts[0]).value_or(0);
  r->AvgRTT = parseFloat(parts[1]).value_or(0);
  r->MaxRTT = parseFloat(parts[2]).value_or(0);
}

}  // namespace

Expected<PingResult> parsePingOutput(const std::string& host, std::string_view output) {
  PingResult r;
  r.Host = host;
  r.RawOutput = std::string(output);
  for (std::string_view piece : splitAll(output, "\n")) {
    std::string_view line = TrimSpace(piece);
    // The loop does not stop at a match, so a later statistics line overwrites an earlier one.
    if (line.find("packets transmitted") != std::string_view::npos) {
      readStatistics(line, &r);
    } else if (line.starts_with("rtt min/avg/max/mdev") ||
               line.starts_with("round-trip min/avg/max/stddev")) {
      readRoundTrips(line, &r);
    }
  }
  // Also covers a missing statistics line and an unreadable count, which both leave 0.
  if (r.PacketsSent == 0) {
    return Error(ErrorKind::kInvalid, "failed to parse ping command output statistics");
  }
  return r;
}

}  // namespace kestrovan
