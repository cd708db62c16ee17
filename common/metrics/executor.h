// The shape shared by every job executor (probes and custom commands).
//
// An executor takes the caller's cancellation scope and the job's raw JSON parameters (possibly
// empty) and returns the job's result, something that writes itself as JSON, or an error whose
// text carries the whole context chain ("validation failed: host cannot be empty").
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/json/json.h"

namespace kestrovan {

using JobResult = std::shared_ptr<const json::Encodable>;
using Executor = std::function<Expected<JobResult>(const Context& ctx, std::string_view params)>;

}  // namespace kestrovan
