// kestrovan-satellite: settings from flags or a configuration file, the agent's key, the agent,
// a graceful stop on SIGINT or SIGTERM and a reload of the configuration file on SIGHUP; the
// service manager's notifications and watchdog when it asks for them; and the commands
// -version, -status, -check-config, -show-hub-certs and -run-job. Exit status 0 after a stop, 1
// after a fatal start-up error, 2 after a command-line error.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/client/core/agent.h"
#include "agent/client/jobs/jobs.h"
#include "agent/config/config.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/flags.h"
#include "cmd/agent/run_job.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/thread.h"
#include "common/base/version.h"
#include "common/crypto/keys.h"
#include "common/platform/files.h"
#include "common/platform/notify.h"
#include "common/platform/process.h"

namespace kestrovan {
namespace {

// A loop not seen at work for this long counts as wedged (they note themselves every few
// seconds, whatever they wait for).
constexpr std::chrono::seconds kAliveWithin(20);

[[noreturn]] void Fatal(const std::string& line) {
  Log(LogPriority::kError, line);
  _exit(1);
}

// The fatal line of a configuration file that lacks the operator's part, then the line that says
// what to set and where. The service manager shows the second as the service's status, and hears
// that the start is done before the process ends: a fresh installation is one failed start of a
// unit that does not restart on status 1, not a start job that failed as well.
[[noreturn]] void EndNotConfigured(const ServiceNotifier& notifier, const std::string& fatal,
                                   const std::string& hint) {
  Log(LogPriority::kError, fatal);
  Log(LogPriority::kError, hint);
  (void)notifier.Notify("READY=1\nSTATUS=" + EscapeUnprintable(hint));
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
// runtimes do. The programs the agent runs start with the limit the agent was given: tools that
// loop over every possible descriptor, or use select(), expect the usual one.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  SetChildOpenFileLimit(lim);
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

// The token variable goes, so that the programs the agent runs never see it; and its value is
// wiped from the environment block the process started with, which /proc/PID/environ shows to
// every program running as the same user (unsetenv only drops the pointer to it).
std::string TakeTokenVariable() {
  char* value = getenv("KESTROVAN_SATELLITE_TOKEN");
  if (!value) return "";
  std::string token(value);
  unsetenv("KESTROVAN_SATELLITE_TOKEN");
  explicit_bzero(value, token.size());
  return token;
}

// The job bound as the pools take it: a configured bound past what size_t holds (on a 32-bit
// system) means no practical bound, never a wrapped small one.
size_t JobBound(int64_t n) {
  return static_cast<uint64_t>(n) > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(n);
}

constexpr char kVerificationDisabled[] =
    "WARNING: TLS certificate verification is disabled (-insecure / insecure_skip_verify)";
constexpr char kTrustedByPin[] =
    "The hub's TLS certificate chain is not verified (-insecure / insecure_skip_verify): the hub "
    "is trusted by its pinned key alone (tls_pins / -tls-pin)";

// What the log says of the hub connections' proxy when it is set (or, after a reload, unset).
// Only scheme, host and port: never the credentials.
std::string HubProxyLine(const ProxySetting& proxy) {
  switch (proxy.mode) {
    case ProxySetting::Mode::kProxy:
      return "Hub connections go through the proxy " + proxy.Display() +
             " (hub_proxy / -hub-proxy); loopback hubs are reached directly";
    case ProxySetting::Mode::kDirect:
      return "Hub connections go direct (hub_proxy / -hub-proxy): the proxy variables are not read";
    case ProxySetting::Mode::kEnvironment:
      break;
  }
  return "Hub connections follow the proxy variables (no hub_proxy)";
}

// What a reload reads from the configuration file, and what it leaves for the next start.
void ReloadConfig(Agent& agent, const std::string& path, const Config& running, bool insecure_flag,
                  bool allow_cleartext_flag) {
  // A file that -check-config refuses is refused here too: the running settings stay.
  auto cfg = LoadConfig(path);
  auto trust = cfg.ok() ? CheckConfigValues(*cfg, allow_cleartext_flag, BrokenPatterns::kRefuse)
                        : Expected<std::shared_ptr<HubTrust>>(cfg.error());
  if (!trust.ok()) {
    Log("Reloading configuration from " + path +
        " failed, running on unchanged: " + trust.error().message());
    return;
  }
  AgentSettings settings;
  settings.hub_urls = cfg->HubURL;
  settings.token = cfg->AuthToken;
  settings.id = cfg->AgentID;
  settings.insecure_skip_verify = insecure_flag || cfg->InsecureSkipVerify;
  settings.commands = cfg->Commands;
  settings.trust = *trust;
  settings.reconnect_jitter = cfg->ReconnectJitter;
  settings.hub_proxy = *HubProxyOf(*cfg);  // checked with the rest
  settings.hub_answers_submissions = cfg->HubAnswersSubmissions;
  std::vector<std::string> changed = agent.Reload(settings);
  std::vector<std::string> later;
  if (cfg->PrivateKeyPath != running.PrivateKeyPath) later.push_back("private_key_path");
  if (cfg->CachePath != running.CachePath) later.push_back("cache_path");
  if (cfg->CacheMaxBytes != running.CacheMaxBytes) later.push_back("cache_max_bytes");
  if (cfg->MaxConcurrentJobs != running.MaxConcurrentJobs) later.push_back("max_concurrent_jobs");
  std::string line = "Reloaded configuration from " + path + ": ";
  if (changed.empty()) {
    line += "no change";
  } else {
    line += "changed";
    for (size_t i = 0; i < changed.size(); i++) line += (i ? ", " : " ") + changed[i];
    bool reconnect = false;
    for (const auto& c : changed) {
      reconnect = reconnect ||
                  (c != "commands" && c != "reconnect_jitter" && c != "hub_answers_submissions");
    }
    if (reconnect) line += "; reconnecting to the Hub";
  }
  if (!later.empty()) {
    line += ";";
    for (size_t i = 0; i < later.size(); i++) line += (i ? ", " : " ") + later[i];
    line += " take effect at the next start";
  }
  Log(line);
  for (const auto& c : changed) {
    if (c == "hub_proxy") Log(HubProxyLine(settings.hub_proxy));
  }
  const bool pinned = !settings.trust->settings().pins.empty();
  bool trust_changed = false;
  for (const auto& c : changed) trust_changed = trust_changed || c == "tls_pins";
  if (settings.insecure_skip_verify &&
      ((!insecure_flag && !running.InsecureSkipVerify) || trust_changed)) {
    Log(pinned ? kTrustedByPin : kVerificationDisabled);
  }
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
  if (flags.version) {
    printf("kestrovan-satellite %s\n", AgentVersion());
    return 0;
  }
  if (flags.status) return PrintStatus(flags.status_file);
  if (flags.check_config) {
    return CheckConfig(flags.config, flags.insecure, flags.allow_cleartext);
  }
  if (flags.show_hub_certs) return ShowHubCerts(flags);

  // Before any thread starts: what the service manager and the environment hand over.
  const ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
  const std::string env_token = TakeTokenVariable();
  // A job run on the spot: its programs see the environment the agent's jobs see.
  if (flags.run_job) return RunJob(flags);

  // SIGINT, SIGTERM and SIGHUP are taken by the signal task only; SIGPIPE never ends the agent.
  // Threads started from here on inherit the blocked mask; child processes get it reset.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  // A shell may start the agent with SIGINT ignored (a background job); blocked signals reach
  // sigwait either way, but start from the default dispositions.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  // Few malloc arenas: every job thread would otherwise get one of its own and keep what it
  // freed, and a burst of jobs would leave the idle agent many times its size.
  mallopt(M_ARENA_MAX, 2);

  std::string hub_url, token, id, key_path, cache_path;
  AgentOptions options;
  bool insecure = flags.insecure;
  CustomCommands commands;
  Config loaded;
  std::shared_ptr<HubTrust> trust;
  ProxySetting hub_proxy;
  bool from_file = !flags.config.empty();
  if (from_file) {
    Log("Loading configuration from file: " + flags.config);
    auto cfg = LoadConfig(flags.config);
    if (!cfg.ok()) {
      const std::string fatal = "Error loading config file: " + cfg.error().message();
      if (std::string hint = NotConfiguredLine(flags.config); !hint.empty()) {
        EndNotConfigured(notifier, fatal, hint);
      }
      Fatal(fatal);
    }
    // A file that -check-config refuses (a hub URL that cannot be dialled, TLS settings that do
    // not load, cleartext to a remote hub) ends the start with the same line, as a reload refuses
    // it. A pattern that does not compile only warns here: that one command answers with its
    // error, the rest of the site works.
    auto checked = CheckConfigValues(*cfg, flags.allow_cleartext, BrokenPatterns::kWarn);
    if (!checked.ok()) Fatal(checked.error().message());
    trust = *checked;
    hub_proxy = *HubProxyOf(*cfg);  // checked with the rest
    loaded = *cfg;
    hub_url = cfg->HubURL;
    token = cfg->AuthToken;
    id = cfg->AgentID;
    key_path = cfg->PrivateKeyPath;
    cache_path = cfg->CachePath;
    insecure = insecure || cfg->InsecureSkipVerify;
    commands = std::move(cfg->Commands);
    options.cache_max_bytes = cfg->CacheMaxBytes;
    options.max_concurrent_jobs = JobBound(cfg->MaxConcurrentJobs);
    options.reconnect_jitter = cfg->ReconnectJitter;
    options.hub_answers_submissions = cfg->HubAnswersSubmissions;
  } else {
    auto checked = CheckHubTrust(flags);
    if (!checked.ok()) Fatal("Error in the command line: " + checked.error().message());
    trust = *checked;
    auto proxy = HubProxyOf(flags);
    if (!proxy.ok()) Fatal("Error in the command line: " + proxy.error().message());
    hub_proxy = *proxy;
    hub_url = flags.hub;
    token = flags.token_given ? flags.token : env_token;
    id = flags.id;
    key_path = flags.key;
    options.cache_max_bytes = flags.cache_max_bytes;
    options.max_concurrent_jobs = JobBound(flags.max_concurrent_jobs);
    options.reconnect_jitter = flags.reconnect_jitter;
    options.hub_answers_submissions = flags.hub_answers_submissions;
  }

  std::string private_key = KeyOrEmpty(key_path);
  Log(std::string("kestrovan-satellite ") + AgentVersion());
  Log("Starting kestrovan-satellite " + Quote(id) + "...");
  std::unique_ptr<Agent> agent =
      NewAgent(hub_url, token, id, private_key, cache_path, DefaultJobTable(), options);
  agent->SetHubTrust(trust);
  if (hub_proxy.mode != ProxySetting::Mode::kEnvironment) {
    Log(HubProxyLine(hub_proxy));
    agent->SetHubProxy(hub_proxy);
  }
  if (insecure) {
    Log(trust->settings().pins.empty() ? kVerificationDisabled : kTrustedByPin);
    agent->SetInsecureSkipVerify(true);
  }
  if (from_file && !commands.empty()) {
    Log("Loaded " + std::to_string(commands.size()) + " custom command definitions from config");
    agent->SetCustomCommands(std::move(commands));
  }

  // The service manager hears of every change of the connection, and that the agent is ready.
  // The state may carry a hub's text (a close reason): escaped, it stays one STATUS= line.
  if (notifier.enabled()) {
    agent->SetStateListener([&notifier](const std::string& state) {
      (void)notifier.Notify("STATUS=" + EscapeUnprintable(state));
    });
    (void)notifier.Notify("READY=1\nSTATUS=Started");
  }
  // The watchdog is fed at half its interval, and only while the agent's loops are alive: a
  // wedged agent is left for the manager to restart.
  std::mutex watchdog_mu;
  std::condition_variable watchdog_cv;
  bool stopping = false;
  Thread watchdog;
  if (auto interval = notifier.watchdog()) {
    Status st = watchdog.Start(
        [&, every = *interval / 2] {
          std::unique_lock<std::mutex> lock(watchdog_mu);
          while (!watchdog_cv.wait_for(lock, every, [&] { return stopping; })) {
            lock.unlock();
            if (agent->Alive(kAliveWithin)) (void)notifier.Notify("WATCHDOG=1");
            lock.lock();
          }
        },
        kSmallStackBytes);
    if (!st.ok()) Log("Failed to start the watchdog: " + st.error().message());
  }

  Thread signals;
  Status started = signals.Start([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&handled, &sig) != 0) continue;
      if (sig == SIGHUP) {
        if (from_file) {
          ReloadConfig(*agent, flags.config, loaded, flags.insecure, flags.allow_cleartext);
        } else {
          Log("Received SIGHUP; there is no configuration file to reload (-config was not given)");
        }
        continue;
      }
      Log("Received shutdown signal. Stopping satellite gracefully...");
      (void)notifier.Notify("STOPPING=1");
      agent->Stop();
      return;
    }
  });
  if (!started.ok()) Fatal("Failed to start the shutdown task: " + started.error().message());

  agent->Start();
  // Start returns only after Stop; let Stop finish before the agent is torn down.
  signals.Join();
  {
    std::lock_guard<std::mutex> lock(watchdog_mu);
    stopping = true;
  }
  watchdog_cv.notify_all();
  watchdog.Join();
  // The stop cancelled every job; one stuck where no cancellation reaches (a read from a hung
  // mount, say) does not hold the process: it ends with it.
  if (!agent->WaitIdle(kChildKillGrace)) {
    Log("Jobs still running after the stop are left to end with the process");
    _exit(0);
  }
  agent.reset();
  return 0;
}

}  // namespace
}  // namespace kestrovan

int main(int argc, char** argv) { return kestrovan::Main(argc, argv); }
