// The configuration file: one JSON object read once at start and never written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/json/json.h"
#include "common/metrics/schedule.h"

namespace kestrovan {

constexpr const char kDefaultCachePath[] = "kestrovan-satellite-cache.json";
constexpr int64_t kDefaultMaxConcurrentJobs = 256;

// The checks for one named parameter of an executable custom command.
struct ParamRule {
  std::string Regex;                       // searched in the value's text; empty: no check
  std::vector<std::string> AllowedValues;  // exact texts allowed; empty: any
  bool Required = false;
  bool operator==(const ParamRule&) const = default;
};

// One operator-defined command.
struct CustomCommandConfig {
  std::string Type;  // "file_read", else an executable
  std::string Executable;
  std::vector<std::string> Args;
  std::map<std::string, ParamRule> ParamRules;
  std::vector<std::string> AllowedPaths;
  int64_t MaxBytes = 0;
  int64_t TimeoutSeconds = 0;
  std::vector<std::string> Env;
  bool operator==(const CustomCommandConfig&) const = default;
};

using CustomCommands = std::map<std::string, CustomCommandConfig>;

struct Config {
  std::string HubURL;
  std::string AuthToken;
  std::string PrivateKeyPath;
  std::string AgentID;
  std::string CachePath;
  bool InsecureSkipVerify = false;
  CustomCommands Commands;
  int64_t CacheMaxBytes = kDefaultCacheMaxBytes;  // bound of the cache file; 0: none
  int64_t MaxConcurrentJobs = kDefaultMaxConcurrentJobs;
  // Which hub is trusted (checked when the settings are built, see agent/client/hub_trust.h).
  std::string TLSCAFile{};
  std::string TLSServerName{};
  bool TLSServerNameGiven = false;  // "tls_server_name" was present and not null
  std::vector<std::string> TLSPins{};
  bool AllowCleartext = false;
  double ReconnectJitter = 0;  // spread of the reconnect pauses, 0 to 1
  // The proxy of every hub connection: a proxy URL or "direct"; empty: the proxy variables of
  // the environment decide (checked when the settings are built, see agent/client/link/url.h).
  std::string HubProxy{};
  // Whether the hub answers metric submissions; false: a pong counts as their delivery.
  bool HubAnswersSubmissions = true;
};

// Reads and checks the configuration file. Only its first JSON value is read. Errors:
// "failed to open config file: %w", "failed to decode config JSON: %w",
// "config field 'hub_url' is required", "config field 'agent_id' is required",
// "config field 'cache_max_bytes' must not be negative",
// "config field 'max_concurrent_jobs' must be at least 1",
// "config field 'reconnect_jitter' must be between 0 and 1".
Expected<Config> LoadConfig(const std::string& path);

// Decodes a configuration object from its JSON text (the first value of text).
Status DecodeConfig(std::string_view text, Config* out);

}  // namespace kestrovan
