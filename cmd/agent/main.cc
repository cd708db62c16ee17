// kestrovan-satellite: settings from flags or a configuration file, the agent's key, the agent,
// and a graceful stop on SIGINT or SIGTERM. Exit status 0 after a stop, 1 after a fatal start-up
// error, 2 after a command-line error.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/client/agent.h"
#include "agent/client/jobs.h"
#include "agent/config/config.h"
#include "cmd/agent/flags.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/thread.h"
#include "common/crypto/keys.h"
#include "common/metrics/patterns.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

[[noreturn]] void Fatal(const std::string& line) {
  Log(line);
  _exit(1);
}

std::string KeyOrEmpty(const std::string& key_path) {
  if (key_path.empty()) return "";
  auto info = Stat(key_path);
  if (!info.ok() && info.error().sys_errno() == ENOENT) {
    Log("Agent private key file " + key_path + " not found. Generating a new Ed25519 key pair...");
    std::string pub_path = key_path + ".pub";
    auto kp = GenerateAndSaveEd25519Keys(key_path, pub_path);
    if (!kp.ok()) Fatal("Failed to generate and save key pair: " + kp.error().message());
    const std::string rule = "  " + std::string(50, '=');
    Log("Generated key pair successfully:");
    Log("  Private Key: " + key_path);
    Log("  Public Key:  " + pub_path);
    Log("  Base64 Public Key for registration:");
    Log(rule);
    Log("  " + Base64Encode(kp->public_key));
    Log(rule);
    return kp->private_key;
  }
  auto key = LoadPrivateKeyPEM(key_path);
  if (!key.ok()) Fatal("Failed to load agent private key: " + key.error().message());
  Log("Loaded agent private key from " + key_path);
  return std::move(key).value();
}

// Every job holds a few descriptors (its pipes, the cache file): the default soft limit of 1024
// would make a few hundred jobs at once fail. Raised to the hard limit, as many language
// runtimes do; the children get the same limit, which they never need lowered.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

int Main(int argc, char** argv) {
  Flags flags;
  std::string message;
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (ParseFlags(args, argv[0], &flags, &message)) {
    case FlagsOutcome::kHelp:
      fputs(message.c_str(), stderr);
      return 0;
    case FlagsOutcome::kError:
      fputs(message.c_str(), stderr);
      return 2;
    case FlagsOutcome::kRun:
      break;
  }

  // SIGINT and SIGTERM are taken by the shutdown task only; SIGPIPE never ends the agent.
  // Threads started from here on inherit the blocked mask; child processes get it reset.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A shell may start the agent with SIGINT ignored (a background job); blocked signals reach
  // sigwait either way, but start from the default dispositions.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  (void)Patterns();  // compiled once, before any job runs

  std::string hub_url, token, id, key_path, cache_path;
  AgentOptions options;
  bool insecure = flags.insecure;
  CustomCommands commands;
  bool from_file = !flags.config.empty();
  if (from_file) {
    Log("Loading configuration from file: " + flags.config);
    auto cfg = LoadConfig(flags.config);
    if (!cfg.ok()) Fatal("Error loading config file: " + cfg.error().message());
    hub_url = cfg->HubURL;
    token = cfg->AuthToken;
    id = cfg->AgentID;
    key_path = cfg->PrivateKeyPath;
    cache_path = cfg->CachePath;
    insecure = insecure || cfg->InsecureSkipVerify;
    commands = std::move(cfg->Commands);
    options.cache_max_bytes = cfg->CacheMaxBytes;
    options.max_concurrent_jobs = static_cast<size_t>(cfg->MaxConcurrentJobs);
  } else {
    hub_url = flags.hub;
    token = flags.token;
    id = flags.id;
    key_path = flags.key;
    options.cache_max_bytes = flags.cache_max_bytes;
    options.max_concurrent_jobs = static_cast<size_t>(flags.max_concurrent_jobs);
  }

  std::string private_key = KeyOrEmpty(key_path);
  Log("Starting kestrovan-satellite " + Quote(id) + "...");
  std::unique_ptr<Agent> agent =
      NewAgent(hub_url, token, id, private_key, cache_path, DefaultJobTable(), options);
  if (insecure) {
    Log("WARNING: TLS certificate verification is disabled (-insecure / insecure_skip_verify)");
    agent->SetInsecureSkipVerify(true);
  }
  if (from_file && !commands.empty()) {
    Log("Loaded " + std::to_string(commands.size()) + " custom command definitions from config");
    agent->SetCustomCommands(std::move(commands));
  }

  Thread shutdown;
  Status started = shutdown.Start([&agent, stop_signals] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    Log("Received shutdown signal. Stopping satellite gracefully...");
    agent->Stop();
  });
  if (!started.ok()) Fatal("Failed to start the shutdown task: " + started.error().message());

  agent->Start();
  // Start returns only after Stop; let Stop finish before the agent is torn down.
  shutdown.Join();
  agent.reset();
  return 0;
}

}  // namespace
}  // namespace kestrovan

int main(int argc, char** argv) { return kestrovan::Main(argc, argv); }
