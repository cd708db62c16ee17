// The jobs of the satellite: the built-in probes by method name and the custom commands.
#pragma once

#include "agent/client/core/agent.h"

namespace kestrovan {

// The method table shared by on-demand jobs and schedules.
JobTable DefaultJobTable();

}  // namespace kestrovan
