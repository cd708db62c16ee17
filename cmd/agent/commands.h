// The commands that describe or check a satellite instead of running one.
#pragma once

#include <string>

namespace kestrovan {

// -status: reads the status file a running satellite keeps and prints it for a person. Returns
// the exit status: 0 running and connected, 1 running but not connected, 3 not running (or no
// file, or a file that is not a status file).
int PrintStatus(const std::string& status_file);

// -check-config: loads the configuration file as the start would, checks its hub URLs and
// compiles every custom command's patterns. Prints "configuration OK" and returns 0, or prints
// the error and returns 1 (2 without a file to check).
int CheckConfig(const std::string& config_path);

}  // namespace kestrovan
