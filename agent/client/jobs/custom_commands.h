// Operator-defined commands from the configuration file: file reads and configured programs.
//
// A definition is used as it stands at the time of each run; nothing is checked when the
// configuration is loaded, so a broken pattern, a missing program or an empty allowed-paths list
// is only reported when the command is invoked.
//
// Thread safety: every function works on its arguments only (the caller passes a private copy of
// the definition); any number of runs may be in flight at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "common/base/context.h"
#include "common/base/error.h"
#include "common/json/json.h"
#include "common/metrics/executor.h"

namespace kestrovan {

// A job's parameters: parameter name to JSON value.
using ParamMap = std::map<std::string, json::Value>;

constexpr int64_t kDefaultFileReadMaxBytes = 1048576;
constexpr int64_t kDefaultCustomOutputMaxBytes = 524288;
constexpr int64_t kDefaultCustomTimeoutSeconds = 60;

// Decodes the raw parameters (empty or "null": no parameters; otherwise a JSON object) and runs
// the definition: a file read when def.Type is exactly "file_read", else a program. The result is
// a JSON object. Errors of the two kinds are returned unwrapped; a decoding failure gives
// "invalid parameters JSON for custom command %q: %w".
Expected<JobResult> executeCustomCommand(const Context& ctx, const std::string& name,
                                         std::string_view params, const CustomCommandConfig& def);

// Returns up to the limit (def.MaxBytes, default 1 MiB) of the file named by the parameter "path"
// (else "file"), if the cleaned path is allowed by def.AllowedPaths. Result members: "path",
// "size_bytes", "read_bytes", "content", "truncated". Only regular files are read: a directory or
// any other kind of file (a named pipe, a device) is refused before it is opened. Memory used is
// bounded by what the file yields, never by the limit alone.
Expected<json::Value> executeFileRead(const ParamMap& params, const CustomCommandConfig& def);

// Checks the parameters against def.ParamRules, builds the argument list from def.Args and runs
// def.Executable directly (no shell) under the deadline (def.TimeoutSeconds, default 60 s) derived
// from ctx. Result members: "executable", "args", "exit_code" (-1 when ended by a signal),
// "duration_ms", "stdout", "stderr" (each cut to def.MaxBytes, default 512 KiB, with
// "\n...[truncated]" appended when cut; no more than that is ever held). A program that fails
// or is killed is a result; only one that cannot be started is an error.
Expected<json::Value> executeCustomBinary(const Context& ctx, const std::string& name,
                                          const ParamMap& params, const CustomCommandConfig& def);

// Compiles every pattern of the definitions' parameter rules, the way a run would, and returns
// one error for each that does not compile: "custom command %q: invalid regex rule in config for
// parameter %q: %w", in the order of the commands and their parameters. (Runs compile a pattern
// only when its parameter is present, so a broken one would otherwise go unnoticed until then.)
std::vector<Error> BrokenCustomCommandPatterns(const CustomCommands& commands);

}  // namespace kestrovan
