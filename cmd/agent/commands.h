// The commands that describe or check a satellite instead of running one.
#pragma once

#include <memory>
#include <string>

#include "agent/client/hub_trust.h"
#include "agent/config/config.h"
#include "cmd/agent/flags.h"
#include "common/base/error.h"

namespace kestrovan {

// Checks what loading a configuration leaves for later: every hub URL parses, every custom
// command's patterns compile ("config field 'hub_url': invalid hub URL ...").
Status CheckConfigValues(const Config& cfg);

// The hub's trust as the configuration file, or the command line, sets it: the settings checked
// (CA file, server name, pins) and every hub URL allowed (no ws:// to a host that is not
// loopback unless cleartext is allowed). -allow-cleartext counts with a configuration file too.
// Errors name the setting: "config field 'tls_pins': invalid pin ...", "-hub: invalid hub URL
// \"ws://h/ws\": ws:// to a host that is not loopback ...".
Expected<std::shared_ptr<HubTrust>> CheckHubTrust(const Config& cfg, bool allow_cleartext_flag);
Expected<std::shared_ptr<HubTrust>> CheckHubTrust(const Flags& flags);

// -status: reads the status file a running satellite keeps and prints it for a person. Returns
// the exit status: 0 running and connected, 1 running but not connected, 3 not running (or no
// file, or a file that is not a status file).
int PrintStatus(const std::string& status_file);

// -check-config: loads the configuration file as the start would, then CheckConfigValues and
// CheckHubTrust. Prints "configuration OK" and the resolved TLS settings and returns 0, or prints
// the error and returns 1 (2 without a file to check). The flags -insecure and -allow-cleartext
// count, as they do at the start.
int CheckConfig(const std::string& config_path, bool insecure_flag, bool allow_cleartext_flag);

// -show-hub-certs URL: a TLS handshake with the hub (and nothing more: no upgrade request, no
// token), under the TLS settings of -config or of the flags. Prints the chain the hub presented,
// each certificate with its pin, and whether those settings trust it. Returns 0 trusted, 1 not
// (or no handshake), 2 for a usage error (no wss:// URL, settings that do not load).
int ShowHubCerts(const Flags& flags);

}  // namespace kestrovan
