// Steps shared by the built-in probes: the executor frame, the run of a host tool, and the
// reading of numbers and fields from tool output.
//
// Every function here is safe to call from any number of threads at once; none keeps state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/metrics/executor.h"

namespace kestrovan {

// ---------------------------------------------------------------------------------------------
// Executor frame.

// The executor steps of every probe: decode the raw parameters with decode(raw, &params)
// ("failed to parse params: %w"), call params.Validate() ("validation failed: %w"), then
// run(params) (run_failure_prefix + ": %w"). On success the run's result becomes the job result.
template <class Params, class Decode, class Run>
Expected<JobResult> executeProbe(std::string_view raw, Decode&& decode,
                                 std::string_view run_failure_prefix, Run&& run) {
  Params params;
  if (Status st = decode(raw, &params); !st.ok()) {
    return st.error().Wrap("failed to parse params");
  }
  if (Status st = params.Validate(); !st.ok()) return st.error().Wrap("validation failed");
  auto result = run(params);
  if (!result.ok()) return result.error().Wrap(run_failure_prefix);
  using Result = std::decay_t<decltype(result.value())>;
  return JobResult(std::make_shared<const Result>(std::move(result).value()));
}

// ---------------------------------------------------------------------------------------------
// Tool runs.

struct ToolCommand {
  std::string name;  // argv[0]; looked up in PATH when path is empty
  std::string path;  // the program when already resolved; empty: look name up at the start
  std::vector<std::string> args;
  // Entries added to the agent's environment, replacing inherited ones of the same name.
  std::vector<std::string> extra_env;
};

struct ToolRun {
  // Standard output and standard error together, in the order written, without size limit.
  std::string output;
  // Why the run failed, when it did: the start error (`exec: "ping": executable file not found
  // in $PATH`, "fork/exec PATH: permission denied", "context deadline exceeded" when the scope
  // was already done), or the end of a child that did not exit with 0 ("exit status 2",
  // "signal: killed"). A kill at the scope's deadline has kind kTimeout, on cancellation
  // kCanceled.
  std::optional<Error> failure;

  bool ok() const { return !failure.has_value(); }
  // The failure's text, "" after success.
  std::string FailureText() const { return failure ? failure->message() : std::string(); }
};

// Runs the tool directly (no shell) under scope: standard input from /dev/null, the agent's
// working directory and environment plus cmd.extra_env, the child killed when the scope's
// deadline passes or the scope is cancelled. Blocks until the child has ended and been reaped.
ToolRun runTool(const Context& scope, const ToolCommand& cmd);

// The child run of a probe: runTool under a deadline of timeout_seconds derived from ctx, which
// covers the whole run and is released before returning.
ToolRun runToolWithTimeout(const Context& ctx, int64_t timeout_seconds, const ToolCommand& cmd);

// ---------------------------------------------------------------------------------------------
// Reading tool output.

// A decimal integer with an optional sign and nothing else; nullopt when s does not read or is
// out of the int64 range.
std::optional<int64_t> parseDecimalInt(std::string_view s);

// A floating-point number: decimal ("0.045", "1e-3", ".5"), hexadecimal with a binary exponent
// ("0x1p-2"), or "inf", "infinity" (optionally signed) and "nan" in any letter case. nullopt when
// s does not read or overflows the double range; an underflow reads as zero.
std::optional<double> parseFloat(std::string_view s);

// Splits s at runs of white space (Unicode), dropping empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// Splits s at every occurrence of sep (which must not be empty); n occurrences give n+1 pieces.
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep);

// s with every occurrence of what removed.
std::string removeAll(std::string_view s, std::string_view what);

}  // namespace kestrovan
