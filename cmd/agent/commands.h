// The commands that describe or check a satellite instead of running one.
#pragma once

#include <string>

#include "agent/config/config.h"
#include "common/base/error.h"

namespace kestrovan {

// Checks what loading a configuration leaves for later: every hub URL parses, every custom
// command's patterns compile ("config field 'hub_url': invalid hub URL ...").
Status CheckConfigValues(const Config& cfg);

// -status: reads the status file a running satellite keeps and prints it for a person. Returns
// the exit status: 0 running and connected, 1 running but not connected (or connected while its
// delivery is stalled), 3 not running (or no file, or a file that is not a status file).
int PrintStatus(const std::string& status_file);

// -check-config: loads the configuration file as the start would, then CheckConfigValues. Prints
// "configuration OK" and returns 0, or prints the error and returns 1 (2 without a file to check).
int CheckConfig(const std::string& config_path);

}  // namespace kestrovan
