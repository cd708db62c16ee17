// Command-line flags of the satellite: one or two dashes, "-name value" or "-name=value", bare
// booleans or "-name=true|false"; parsing stops at the first argument that is not a flag (or
// after "--"), and the arguments from there on are kept in Flags::args.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan {

struct Flags {
  std::string config;
  std::string hub = "ws://localhost:8080/ws";
  std::string token;
  std::string id = "satellite-site-a";
  std::string key = "kestrovan-satellite.key";
  bool insecure = false;
  int64_t cache_max_bytes = int64_t{1} << 30;  // bound of the result cache file; 0: none
  int64_t max_concurrent_jobs = 256;
  double reconnect_jitter = 0;          // spread of the reconnect pauses, 0 to 1
  bool hub_answers_submissions = true;  // false: a pong counts as a submission's delivery
  bool token_given = false;  // -token was on the command line (else KESTROVAN_SATELLITE_TOKEN)
  // Commands instead of running the agent.
  bool version = false;  // print the version
  bool status = false;   // describe the agent running in this folder
  std::string status_file = "kestrovan-satellite-status.json";
  bool check_config = false;  // check the -config file
  // Which hub is trusted. -allow-cleartext, like -insecure, counts with -config too.
  std::string tls_ca_file;
  std::optional<std::string> tls_server_name;
  std::string tls_pins;  // comma-separated
  bool allow_cleartext = false;
  // The proxy of the hub connections: a proxy URL or "direct"; empty: the proxy variables.
  std::string hub_proxy;
  std::optional<std::string> show_hub_certs;  // show the certificates of the hub at this URL
  std::optional<std::string> run_job;         // run the job of this method here and exit
  // The arguments after the flags (after "--" when it ends them): -run-job's PARAMS.
  std::vector<std::string> args;
};

enum class FlagsOutcome { kRun, kHelp, kError };

// Parses args (without the program name). On kHelp and kError, *message holds what to print to
// standard error: the usage summary, preceded by the error for kError.
FlagsOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program,
                        Flags* flags, std::string* message);

}  // namespace kestrovan
