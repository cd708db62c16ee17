// The commands that describe or check a satellite instead of running one.
#pragma once

#include <memory>
#include <string>

#include "agent/client/link/hub_trust.h"
#include "agent/client/link/url.h"
#include "agent/config/config.h"
#include "cmd/agent/flags.h"
#include "common/base/error.h"

namespace kestrovan {

// The one line that says what to set, and where, in a configuration file that is complete but
// for the operator's part: it names no hub ("hub_url") though it names the agent ("agent_id"),
// as the packaged file does until it is edited. It follows the fatal line of such a file, at the
// start and in -check-config. Empty for every other file: one that loads, or one that fails for
// another reason.
std::string NotConfiguredLine(const std::string& config_path);

// What the checks of a configuration do with a custom command's pattern that does not compile.
// A start warns, one line per pattern ("WARNING: custom command %q: invalid regex rule in config
// for parameter %q: %w"), and runs: the command answers each call with the pattern's error, and
// everything else works. -check-config and a reload refuse the file (a running site keeps the
// settings it has; a site that cannot start is dark).
enum class BrokenPatterns { kRefuse, kWarn };

// Checks what loading a configuration leaves for later, as the start, a reload and -check-config
// do: every hub URL parses ("config field 'hub_url': invalid hub URL ..."), "hub_proxy" is a
// proxy URL or "direct" (HubProxyOf), every custom command's patterns compile (as patterns says),
// and the hub's trust loads (CheckHubTrust), which it returns.
Expected<std::shared_ptr<HubTrust>> CheckConfigValues(const Config& cfg, bool allow_cleartext_flag,
                                                      BrokenPatterns patterns);

// Where the packaged service keeps its state: its key pair, schedules, result cache and status
// file.
constexpr const char kServiceStateDirectory[] = "/var/lib/kestrovan-satellite";

// The hub's trust as the configuration file, or the command line, sets it: the settings checked
// (CA file, server name, pins) and every hub URL allowed (no ws:// to a host that is not
// loopback unless cleartext is allowed). -allow-cleartext counts with a configuration file too.
// Errors name the setting: "config field 'tls_pins': invalid pin ...", "-hub: invalid hub URL
// \"ws://h/ws\": ws:// to a host that is not loopback ...".
Expected<std::shared_ptr<HubTrust>> CheckHubTrust(const Config& cfg, bool allow_cleartext_flag);
Expected<std::shared_ptr<HubTrust>> CheckHubTrust(const Flags& flags);

// -status: reads the status file a running satellite keeps and prints it for a person, with the
// path it read. A bare file name is looked up in the working directory and then in
// kServiceStateDirectory. Returns the exit status: 0 running and connected, 1 running but not
// connected (or connected while its delivery is stalled), 3 not running (or no file, or a file
// that is not a status file).
int PrintStatus(const std::string& status_file);

// How the hub connections choose their proxy, from "hub_proxy" or -hub-proxy. Errors name the
// setting and never show the credentials: "config field 'hub_proxy': proxy scheme \"socks4\" is
// not supported".
Expected<ProxySetting> HubProxyOf(const Config& cfg);
Expected<ProxySetting> HubProxyOf(const Flags& flags);

// For -check-config: the proxy setting, then each hub URL of the list with the proxy it is
// reached through ("proxy socks5://10.0.0.1:1080 (hub_proxy)") or "direct", and why. The proxy
// variables are read from this process's environment.
std::string DescribeHubProxies(const std::string& hub_urls, const ProxySetting& setting);

// -check-config: loads the configuration file as the start would, then CheckConfigValues. Prints
// "configuration OK", the resolved TLS settings and each hub URL's proxy, and returns 0, or prints
// the error (followed by the not-configured line for a file that lacks the operator's part) and
// returns 1 (2 without a file to check). The flags -insecure and -allow-cleartext count, as they do
// at the start.
int CheckConfig(const std::string& config_path, bool insecure_flag, bool allow_cleartext_flag);

// -show-hub-certs URL: a TLS handshake with the hub (and nothing more: no upgrade request, no
// token), under the TLS settings of -config or of the flags. Prints the chain the hub presented,
// each certificate with its pin, and whether those settings trust it. Returns 0 trusted, 1 not
// (or no handshake), 2 for a usage error (no wss:// URL, settings that do not load).
int ShowHubCerts(const Flags& flags);

}  // namespace kestrovan
