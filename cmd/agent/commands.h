// The commands that describe or check a satellite instead of running one.
#pragma once

#include <string>

#include "agent/config/config.h"
#include "common/base/error.h"

namespace kestrovan {

// Exit status of a start that ended because the configuration file still lacks what only its
// operator knows (78, "configuration error" among the BSD sysexits codes): the service unit
// neither restarts on it nor counts it as a failure.
constexpr int kExitNotConfigured = 78;

// The packaged service's configuration, which only root reads, and the copy of it that the
// service is started with (its unit copies the file for the service's user before each start
// and reload).
constexpr const char kServiceConfigFile[] = "/etc/kestrovan-satellite/config.json";
constexpr const char kServiceConfigCopy[] = "/run/kestrovan-satellite/config.json";

// The one line that says what to set, and where, in a configuration file that is complete but
// for the operator's part: it names no hub ("hub_url") though it names the agent ("agent_id"),
// as the packaged file does until it is edited. For the service's copy it names the file the
// operator edits. Empty for every other file: one that loads, or one that fails for another
// reason (LoadConfig's error says why).
std::string NotConfiguredLine(const std::string& config_path);

// Checks what loading a configuration leaves for later: every hub URL parses, every custom
// command's patterns compile ("config field 'hub_url': invalid hub URL ...").
Status CheckConfigValues(const Config& cfg);

// Where the packaged service keeps its state: its key pair, schedules, result cache and status
// file.
constexpr const char kServiceStateDirectory[] = "/var/lib/kestrovan-satellite";

// -status: reads the status file a running satellite keeps and prints it for a person, with the
// path it read. A bare file name is looked up in the working directory and then in
// kServiceStateDirectory. Returns the exit status: 0 running and connected, 1 running but not
// connected (or connected while its delivery is stalled), 3 not running (or no file, or a file
// that is not a status file).
int PrintStatus(const std::string& status_file);

// -check-config: loads the configuration file as the start would, then CheckConfigValues. Prints
// "configuration OK" and returns 0, or prints the error (the start's not-configured line for a
// file that lacks the operator's part) and returns 1 (2 without a file to check).
int CheckConfig(const std::string& config_path);

}  // namespace kestrovan
