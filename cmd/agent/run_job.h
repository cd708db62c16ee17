// -run-job METHOD [PARAMS]: one job run on the spot, as the hub would have it run.
#pragma once

#include "cmd/agent/flags.h"

namespace kestrovan {

// The answer's id: the hub's requests carry their own; a job run here has this one.
constexpr const char kRunJobAnswerID[] = "run-job";

// Runs the job *flags.run_job with the parameters flags.args[0] (one JSON value; "{}" when
// there is none) through the executors a hub request goes to: the built-in probes and, with
// -config, the file's custom commands (built-in names first). Prints the answer the hub would
// receive, one JSON-RPC response line with the id kRunJobAnswerID, on standard output.
//
// Returns the exit status: 0 for a result, 1 for an error answer ("method not found" included),
// 2 for a usage error, printed to standard error: no method, more than one argument after the
// flags, PARAMS that is not one JSON value, an administrative method (only a hub sends those), a
// -config file that does not load. A pattern of the file that does not compile is logged as at a
// start and fails only its command.
//
// Connects to nothing, reads no key, writes no state file. SIGINT, SIGTERM or SIGHUP cancel the
// job (its programs are killed); nothing is printed on standard output and the process then ends
// by that signal. Call before any thread starts: it sets the signal mask.
int RunJob(const Flags& flags);

}  // namespace kestrovan
