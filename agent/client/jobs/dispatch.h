// The pieces of a job request that the agent's dispatch and a job run on the spot (-run-job)
// share: which methods only a hub may send, the run of one job through the method table, and the
// answer the hub receives for it.
//
// Thread safety: the functions work on their arguments only; any number may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/client/core/agent.h"
#include "common/base/context.h"
#include "common/base/error.h"
#include "common/json/json.h"

namespace kestrovan {

// The administrative methods: sync_schedules, update_failover_urls and agent_status. They act on
// the running agent and are served only on a hub connection.
bool IsAdminMethod(std::string_view method);

// Runs a job under scope: the built-in executor of that name in table, else the custom command
// given (its definition). Without either: "method not found: %s". An exception out of the job
// becomes an "internal error: ..." error.
Expected<JobResult> ExecuteJob(const JobTable& table, const Context& scope,
                               const std::string& method, std::string_view params,
                               const std::optional<CustomCommandConfig>& custom);

// The answer to a job as the hub receives it, encoded: its result, or its error as -32603 with
// the error's text. A result that cannot be encoded is logged ("Failed to format response
// payload: %v") and answered with -32603 "Failed to marshal response result". Empty when the
// answer itself cannot be encoded (logged: "Failed to marshal full response: %v"). The result
// is released before this returns. *is_error, when given, tells whether the answer is an error.
std::string EncodeJobAnswer(const json::Value& id, Expected<JobResult> result,
                            bool* is_error = nullptr);

}  // namespace kestrovan
