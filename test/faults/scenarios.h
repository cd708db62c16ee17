// The fault and load scenarios. Each runs one satellite (the binary of opts.satellite) against
// hubs on loopback, checks what it must, and returns its figures with any failed check.
#pragma once

#include "test/faults/harness.h"

namespace kestrovan::faults {

// Hub trouble while schedules produce results (scenarios_hub.cc).
Figures HubRestarts(const Options& opts);
Figures HubDropsMidFlush(const Options& opts);
Figures HubStopsPinging(const Options& opts);
Figures HubSendsGarbage(const Options& opts);
Figures HubRefusesUpgrade(const Options& opts);

// A thousand job requests at once under a low open-file limit (scenario_load.cc).
Figures ThousandRequests(const Options& opts);

// The folder of the state files runs out of space (scenario_disk.cc).
Figures DiskFull(const Options& opts);

}  // namespace kestrovan::faults
