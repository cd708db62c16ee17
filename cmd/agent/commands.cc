/*
 * Describes a satellite, its configuration or its hub and hands back an exit status, without
 * running a satellite. Settings from a configuration file and from the command line are first
 * brought into the same HubTrustSettings and ProxySetting, so one set of checks serves both.
 * CheckConfig loads a file and passes it to CheckConfigValues, which ends in CheckHubTrust, while
 * ShowHubCerts builds the trust itself and then makes one handshake. PrintStatus uses none of
 * that: it parses the status record and judges it by its process and its age. Failures travel up
 * as Status or Expected, and the functions that return an int print them to stderr.
 */
#include "cmd/agent/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "agent/client/core/agent.h"
#include "agent/client/jobs/custom_commands.h"
#include "agent/client/link/url.h"
#include "agent/client/link/ws_client.h"
#include "agent/config/config.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

// A status file older than this describes an agent that is gone or wedged.
constexpr std::chrono::seconds kStale(90);

// Seconds since the epoch of an RFC 3339 UTC time ("2026-12-15T09:00:00Z"), or -1.
long long ParseUTC(const std::string& text) {
  // The seventh conversion takes the one character after the seconds, so "09:00:00.5Z" yields '.'
  // and "09:00:00+01:00" yields '+', and both are refused with -1.
  tm t{};
  char zone = 0;
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday,
             &t.tm_hour, &t.tm_min, &t.tm_sec, &zone) != 7 ||
      zone != 'Z') {
    return -1;
  }
  // A tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm reads the
  // fields as UTC; mktime would shift them by the local zone.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<long long>(timegm(&t));
}

// The status file as -status reads it: a regular file opened without following a link at its
// end, and never waited on. -status is often run by root, and the service's state directory is
// the service's user's to change: a link or a FIFO put there under the status file's name must
// not make root read another file, nor hang.
Expected<std::string> ReadStatusFile(const std::string& path) {
  constexpr size_t kLongest = size_t{1} << 20;  // a status record is a few hundred bytes
  // O_NOFOLLOW makes the open fail when the last component is a link, though links among the
  // directories before it are still followed. O_NONBLOCK lets the open of a FIFO without a writer
  // return at once.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  struct stat st {};
  std::string text;
  // The type is asked of the open descriptor and not of the path, so the file checked is the file
  // read even if the name is replaced in between. An fstat error is stored here, before close can
  // change errno.
  Status read = fstat(fd, &st) != 0 ? Status(Error::Sys("stat", path, errno))
                : !S_ISREG(st.st_mode)
                    ? Status(Error(ErrorKind::kInvalid, "open " + path + ": not a regular file"))
                    : ReadAvailable(fd, kLongest, path, &text);
  close(fd);
  if (!read.ok()) return read.error();
  return text;
}

// Each unit runs on until the next one reaches two, and division rounds down: 119 gives "119 s",
// 120 gives "2 min", 7199 gives "119 min" and 7200 gives "2 h". A time ahead of this machine's
// clock gives no text at all. The result begins with a space, so callers append it directly.
std::string Age(long long seconds) {
  if (seconds < 0) return "";
  if (seconds < 120) return " (" + std::to_string(seconds) + " s ago)";
  if (seconds < 7200) return " (" + std::to_string(seconds / 60) + " min ago)";
  if (seconds < 172800) return " (" + std::to_string(seconds / 3600) + " h ago)";
  return " (" + std::to_string(seconds / 86400) + " days ago)";
}

// " (in 3 days)" for a time ahead, " (expired 2 h ago)" for one past.
std::string Until(long long seconds) {
  if (seconds < 0) return " (expired" + Age(-seconds).substr(1);
  // There is no step in seconds here, so 59 s ahead reads "in 0 min". From 172800 s on the time is
  // told in days, beginning with 2.
  if (seconds < 7200) return " (in " + std::to_string(seconds / 60) + " min)";
  if (seconds < 172800) return " (in " + std::to_string(seconds / 3600) + " h)";
  return " (in " + std::to_string(seconds / 86400) + " days)";
}

HubTrustSettings TrustSettingsOf(const Config& cfg, bool allow_cleartext_flag) {
  HubTrustSettings s;
  s.ca_file = cfg.TLSCAFile;
  // The name is set only when the file has the field, so a field that is present but empty is
  // passed on as given and not taken for an absent one.
  if (cfg.TLSServerNameGiven) s.server_name = cfg.TLSServerName;
  s.pins = cfg.TLSPins;
  s.allow_cleartext = allow_cleartext_flag || cfg.AllowCleartext;
  return s;
}

HubTrustSettings TrustSettingsOf(const Flags& flags) {
  HubTrustSettings s;
  s.ca_file = flags.tls_ca_file;
  s.server_name = flags.tls_server_name;
  size_t start = 0;
  // The bound is <= so that an empty last piece is still a valid position: for "a," the second
  // round starts at 2, the length, finds nothing and ends. Pieces are trimmed and empty ones
  // dropped, so "a, ,b" gives the two pins "a" and "b", and an empty flag gives none.
  while (start <= flags.tls_pins.size()) {
    size_t comma = flags.tls_pins.find(',', start);
    std::string_view pin = TrimSpace(
        std::string_view(flags.tls_pins)
            .substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!pin.empty()) s.pins.emplace_back(pin);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  s.allow_cleartext = flags.allow_cleartext;
  return s;
}

// Returns at the first URL refused, with the setting and the quoted URL put before the reason;
// URLs after it are not looked at.
Status CheckCleartextURLs(const std::string& hub_urls, bool allow, const std::string& setting) {
  for (const std::string& url : SplitHubURLs(hub_urls)) {
    if (Status st = CheckCleartext(url, allow); !st.ok()) {
      return st.error().Wrap(setting + ": invalid hub URL " + Quote(url));
    }
  }
  return Status::Ok();
}

}  // namespace

// The trust is built first because its own allow_cleartext() decides which URLs pass. A caller
// therefore receives a trust only together with a list of URLs that it permits.
Expected<std::shared_ptr<HubTrust>> CheckHubTrust(const Config& cfg, bool allow_cleartext_flag) {
  auto trust =
      HubTrust::New(TrustSettingsOf(cfg, allow_cleartext_flag), SettingsSource::kConfigFile);
  if (!trust.ok()) return trust.error();
  Status urls =
      CheckCleartextURLs(cfg.HubURL, (*trust)->allow_cleartext(), "config field 'hub_url'");
  if (!urls.ok()) return urls.error();
  return trust;
}

// The -hub value is split just as "hub_url" is, so each URL of a list given there is checked.
Expected<std::shared_ptr<HubTrust>> CheckHubTrust(const Flags& flags) {
  auto trust = HubTrust::New(TrustSettingsOf(flags), SettingsSource::kFlags);
  if (!trust.ok()) return trust.error();
  Status urls = CheckCleartextURLs(flags.hub, (*trust)->allow_cleartext(), "-hub");
  if (!urls.ok()) return urls.error();
  return trust;
}

namespace {

// InspectTls reports two things apart: its result fails when there was no handshake, while verdict
// says whether the settings accept the chain. That is why the certificates and pins of an
// untrusted hub are still printed before the function returns 1.
int ShowHubCertsWith(const std::string& url, const std::shared_ptr<HubTrust>& trust, bool insecure,
                     const ProxySetting& proxy) {
  WsClient client;
  WsDialOptions opts;
  opts.trust = trust;
  opts.insecure_skip_verify = insecure;
  opts.proxy = proxy;
  Status verdict;
  auto peer = client.InspectTls(Context::Background(), url, opts, &verdict);
  if (!peer.ok()) {
    fprintf(stderr, "kestrovan-satellite: no TLS handshake with %s: %s\n", url.c_str(),
            peer.error().message().c_str());
    return 1;
  }
  const size_t n = peer->chain.size();
  printf("The hub at %s presented %zu %s:\n", url.c_str(), n,
         n == 1 ? "certificate" : "certificates, its own first");
  for (size_t i = 0; i < peer->chain.size(); i++) {
    const CertificateInfo& c = peer->chain[i];
    printf("\n%zu  subject    %s\n", i, c.subject.c_str());
    printf("   issuer     %s\n", c.issuer.c_str());
    printf("   not after  %s\n", c.not_after.c_str());
    printf("   pin        %s\n", c.pin.c_str());
  }
  printf("\n");
  if (!verdict.ok()) {
    printf("Not trusted under the current TLS settings: %s\n", verdict.error().message().c_str());
    return 1;
  }
  // The verdict is good from here on, so the rest only words the reason for it. With verification
  // off, a matching pin is the one ground left, and without pins there is none.
  const HubTrustSettings& s = trust->settings();
  std::string why;
  if (insecure) {
    why = s.pins.empty() ? "only because verification is disabled (-insecure / "
                           "insecure_skip_verify)"
                         : "the hub's key matches a pin (its chain is not verified: -insecure / "
                           "insecure_skip_verify)";
  } else {
    // ShowHubCerts has already parsed this URL, so the empty host is only a fallback. NameFor
    // gives the name that was checked, which may be a configured one instead of the host.
    auto u = ParseWsURL(url);
    why = "the chain verifies against " +
          (s.ca_file.empty() ? std::string("the system's trusted roots")
                             : "the CA file " + s.ca_file) +
          " for the name " + trust->NameFor(u.ok() ? u->host : "");
    if (!s.pins.empty()) why += ", and a key of the chain matches a pin";
  }
  printf("Trusted under the current TLS settings: %s\n", why.c_str());
  return 0;
}

}  // namespace

int ShowHubCerts(const Flags& flags) {
  const std::string& url = *flags.show_hub_certs;
  auto parsed = ParseWsURL(url);
  if (!parsed.ok() || !parsed->tls) {
    fprintf(stderr, "kestrovan-satellite: -show-hub-certs needs a wss:// URL, not %s\n",
            Quote(url).c_str());
    return 2;
  }
  bool insecure = flags.insecure;
  // This error only fills the variable, as an Expected holds either a value or an error; both
  // branches below replace it before it is read.
  Expected<std::shared_ptr<HubTrust>> trust = Error::New("");
  // The handshake goes the way the agent's connections go: through the same proxy.
  Expected<ProxySetting> proxy = HubProxyOf(flags);
  // With -config the file supplies both trust and proxy. Of the TLS flags only -insecure and
  // -allow-cleartext still count, each able to switch its setting on but not off. A -hub-proxy
  // value is dropped here, even one that does not parse.
  if (!flags.config.empty()) {
    auto cfg = LoadConfig(flags.config);
    if (!cfg.ok()) {
      fprintf(stderr, "Error loading config file: %s\n", cfg.error().message().c_str());
      return 2;
    }
    insecure = insecure || cfg->InsecureSkipVerify;
    trust =
        HubTrust::New(TrustSettingsOf(*cfg, flags.allow_cleartext), SettingsSource::kConfigFile);
    proxy = HubProxyOf(*cfg);
  } else {
    trust = HubTrust::New(TrustSettingsOf(flags), SettingsSource::kFlags);
  }
  if (!trust.ok() || !proxy.ok()) {
    fprintf(stderr, "kestrovan-satellite: %s\n",
            (!trust.ok() ? trust.error() : proxy.error()).message().c_str());
    return 2;
  }
  return ShowHubCertsWith(url, *trust, insecure, *proxy);
}

// Works in four steps: find and read the file, check the four fields the verdict rests on, judge
// from process and age whether the satellite runs, then print the lines. Everything that prevents
// a verdict returns 3, the same as a satellite that is not running.
int PrintStatus(const std::string& given) {
  // A bare name is the satellite's own in its working directory: this folder's, else the
  // service's.
  std::string status_file = given;
  auto text = ReadStatusFile(status_file);
  const bool bare = given.find('/') == std::string::npos;
  // Only a file that is absent here sends the search on to the service's directory. One that
  // exists but cannot be read is reported as it is, so another satellite's state is not shown in
  // its place. status_file changes along with the second read, so later messages and the "file"
  // line name the path really used.
  if (!text.ok() && text.error().kind() == ErrorKind::kNotFound && bare) {
    status_file = std::string(kServiceStateDirectory) + "/" + given;
    text = ReadStatusFile(status_file);
    if (!text.ok() && text.error().kind() == ErrorKind::kNotFound) {
      fprintf(stderr,
              "kestrovan-satellite: no status file %s in this folder or in %s: no satellite runs "
              "here or as the service (or give -status-file)\n",
              given.c_str(), kServiceStateDirectory);
      return 3;
    }
  }
  if (!text.ok()) {
    // Only a name with a slash gets here as not found; a bare one has returned above.
    if (text.error().kind() == ErrorKind::kNotFound) {
      fprintf(stderr,
              "kestrovan-satellite: no status file %s: no satellite runs in this folder (or "
              "give -status-file)\n",
              status_file.c_str());
    } else if (text.error().sys_errno() == EACCES && bare) {
      fprintf(stderr, "kestrovan-satellite: %s (the service's state is readable by root only)\n",
              text.error().message().c_str());
    } else {
      fprintf(stderr, "kestrovan-satellite: %s\n", text.error().message().c_str());
    }
    return 3;
  }
  auto record = json::Parse(*text);
  // A field of the wrong kind counts as missing, and when the text is not a JSON object every
  // lookup gives null, so the single test below covers all these cases. The pointers lead into
  // record, which must stay alive and unchanged while they are used.
  auto field = [&](const std::string& key, json::Kind kind) -> const json::Value* {
    if (!record.ok() || record->kind != json::Kind::kObject) return nullptr;
    auto it = record->object.find(key);
    return it != record->object.end() && it->second.kind == kind ? &it->second : nullptr;
  };
  const json::Value* version = field("version", json::Kind::kString);
  const json::Value* pid = field("pid", json::Kind::kNumber);
  const json::Value* updated = field("updated_at", json::Kind::kString);
  const json::Value* connected = field("connected", json::Kind::kBool);
  // The age below is computed from updated_at, so a value that ParseUTC answers with -1
  // disqualifies the file here.
  if (!version || !pid || !updated || !connected || ParseUTC(updated->string) < 0) {
    fprintf(stderr, "kestrovan-satellite: %s is not a status file of the satellite%s\n",
            status_file.c_str(), record.ok() ? "" : (": " + record.error().message()).c_str());
    return 3;
  }

  const long long now = static_cast<long long>(time(nullptr));
  const long long age = now - ParseUTC(updated->string);
  const pid_t agent = static_cast<pid_t>(pid->number);
  // Signal 0 delivers nothing and only tests that the process exists. EPERM means that it does
  // exist but belongs to another user, as the service's may. The test for a positive number comes
  // first because kill treats 0 and negative numbers as process groups.
  const bool alive = agent > 0 && (kill(agent, 0) == 0 || errno == EPERM);
  // A process number can be reused after its owner has ended, so a live process is not enough and
  // the file must be fresh too: 89 s counts as running, 90 s does not. A time slightly ahead of
  // this clock gives a negative age and passes.
  const bool running = alive && age < kStale.count();
  std::string state;
  if (!alive) {
    state = "not running (process " + std::to_string(agent) + " is gone)";
  } else if (!running) {
    state = "not running (the file was last written" + Age(age) + ")";
  } else {
    state = connected->boolean ? "running, connected" : "running, not connected";
  }
  // Results that have waited long with none leaving the disk, although the hub was there.
  const json::Value* stalled = field("delivery_stalled_since", json::Kind::kString);
  // A stall is mentioned only while the satellite runs; in an old file it says nothing about the
  // present.
  if (running && stalled) state += "; delivery stalled since " + stalled->string;

  // The known fields in their order, then any others.
  const std::vector<std::string> order = {
      "version",         "agent_id",         "pid",
      "started_at",      "updated_at",       "hub_url",
      "connected",       "connected_since",  "hub_certificate",
      "last_error",      "connections",      "clock_offset_seconds",
      "queue_entries",   "queue_bytes",      "queue_error",
      "results_dropped", "last_delivery_at", "delivery_stalled_since",
      "schedules",       "jobs_running"};
  std::vector<std::pair<std::string, std::string>> lines = {{"state", state},
                                                            {"file", status_file}};
  auto text_of = [&](const std::string& key, const json::Value& v) {
    if (v.is_null()) return std::string("-");
    if (key == "hub_certificate" && v.kind == json::Kind::kObject) {
      // A member that is missing or not a string becomes empty text. An empty not_after then makes
      // ParseUTC give -1, and the line goes out without a remaining time.
      auto member = [&](const char* name) {
        auto it = v.object.find(name);
        return it != v.object.end() && it->second.kind == json::Kind::kString ? it->second.string
                                                                              : std::string();
      };
      const std::string not_after = member("not_after");
      const long long at = ParseUTC(not_after);
      return member("subject") + ", expires " + not_after + (at >= 0 ? Until(at - now) : "");
    }
    if (v.kind == json::Kind::kString) {
      // Each key ending in "_at", and connected_since, gets its age appended if the value parses
      // as a time. The suffix rule covers unlisted fields as well. The size test guards the
      // subtraction, which would wrap around for a shorter key.
      long long at = key.size() > 3 && key.compare(key.size() - 3, 3, "_at") == 0
                         ? ParseUTC(v.string)
                         : (key == "connected_since" ? ParseUTC(v.string) : -1);
      return v.string + (at >= 0 ? Age(now - at) : "");
    }
    return json::TextForm(v);
  };
  for (const auto& key : order) {
    auto it = record->object.find(key);
    if (it != record->object.end()) lines.emplace_back(key, text_of(key, it->second));
  }
  // A field that order does not list is still printed, so a new one in the record shows up without
  // a change here, only without a fixed place.
  for (const auto& [key, v] : record->object) {
    bool known = false;
    for (const auto& k : order) known = known || k == key;
    if (!known) lines.emplace_back(key, text_of(key, v));
  }
  // The longest key sets the column: with delivery_stalled_since present, the values start after
  // 22 characters and two spaces. printf takes the width for '*' as an int, hence the cast.
  size_t width = 0;
  for (const auto& [key, value] : lines) width = std::max(width, key.size());
  for (const auto& [key, value] : lines) {
    printf("%-*s  %s\n", static_cast<int>(width), key.c_str(), value.c_str());
  }
  // Whether it runs is decided first, because the recorded "connected" of a dead or silent
  // satellite is out of date.
  if (!running) return 3;
  return connected->boolean && !stalled ? 0 : 1;
}

// CheckConfig asks for this line after LoadConfig has refused the file, so the file is read and
// decoded again here. If that fails too, the empty result leaves the earlier error as the only
// message.
std::string NotConfiguredLine(const std::string& config_path) {
  auto text = ReadFile(config_path);
  Config cfg;
  if (!text.ok() || !DecodeConfig(*text, &cfg).ok()) return "";
  if (!cfg.HubURL.empty() || cfg.AgentID.empty()) return "";
  const std::string what = cfg.AuthToken.empty() ? "\"hub_url\" and \"auth_token\"" : "\"hub_url\"";
  return "Not configured yet: set " + what + " in " + config_path +
         ", then start the satellite again";
}

// The first failure is returned, in the order URLs, proxy, patterns, trust. Reading URLs and proxy
// comes before the warnings, so a file refused for either logs none.
Expected<std::shared_ptr<HubTrust>> CheckConfigValues(const Config& cfg, bool allow_cleartext_flag,
                                                      BrokenPatterns patterns) {
  for (const std::string& url : SplitHubURLs(cfg.HubURL)) {
    if (auto parsed = ParseWsURL(url); !parsed.ok()) {
      return Error(ErrorKind::kInvalid, "config field 'hub_url': invalid hub URL " + Quote(url) +
                                            ": " + parsed.error().message());
    }
  }
  if (auto proxy = HubProxyOf(cfg); !proxy.ok()) return proxy.error();
  std::vector<Error> broken = BrokenCustomCommandPatterns(cfg.Commands);
  // Under kRefuse the loop below is reached only with an empty list, so its warnings belong to
  // kWarn alone.
  if (!broken.empty() && patterns == BrokenPatterns::kRefuse) return broken.front();
  for (const Error& e : broken) Log(LogPriority::kWarning, "WARNING: " + e.message());
  return CheckHubTrust(cfg, allow_cleartext_flag);
}

int CheckConfig(const std::string& config_path, bool insecure_flag, bool allow_cleartext_flag) {
  if (config_path.empty()) {
    fprintf(stderr, "kestrovan-satellite: -check-config needs -config FILE\n");
    return 2;
  }
  auto cfg = LoadConfig(config_path);
  if (!cfg.ok()) {
    fprintf(stderr, "Error loading config file: %s\n", cfg.error().message().c_str());
    if (std::string line = NotConfiguredLine(config_path); !line.empty()) {
      fprintf(stderr, "%s\n", line.c_str());
    }
    return 1;
  }
  // kRefuse makes this stricter than a start: a pattern that a start would only warn about fails
  // the check.
  auto trust = CheckConfigValues(*cfg, allow_cleartext_flag, BrokenPatterns::kRefuse);
  if (!trust.ok()) {
    fprintf(stderr, "%s\n", trust.error().message().c_str());
    return 1;
  }
  // The proxy is dereferenced without a test because CheckConfigValues has just parsed the same
  // value successfully. That check has to stay ahead of this line.
  printf("configuration OK\n%s%s",
         (*trust)->Describe(insecure_flag || cfg->InsecureSkipVerify).c_str(),
         DescribeHubProxies(cfg->HubURL, *HubProxyOf(*cfg)).c_str());
  return 0;
}

// The two overloads differ only in the name put before an error, which tells the operator where
// the bad value was set.
Expected<ProxySetting> HubProxyOf(const Config& cfg) {
  auto proxy = ParseProxySetting(cfg.HubProxy);
  if (!proxy.ok()) return proxy.error().Wrap("config field 'hub_proxy'");
  return proxy;
}

Expected<ProxySetting> HubProxyOf(const Flags& flags) {
  auto proxy = ParseProxySetting(flags.hub_proxy);
  if (!proxy.ok()) return proxy.error().Wrap("-hub-proxy");
  return proxy;
}

// Has no failure of its own: a URL that does not parse or a proxy that cannot be used becomes text
// on its line, and the remaining URLs are still described.
std::string DescribeHubProxies(const std::string& hub_urls, const ProxySetting& setting) {
  std::string out = "hub_proxy             ";
  out += setting.mode == ProxySetting::Mode::kEnvironment
             ? "none: the proxy variables decide (as this command's environment sets them; the "
               "service's own may differ)\n"
             : setting.Display() + "\n";
  for (const std::string& url : SplitHubURLs(hub_urls)) {
    out += "hub URL " + url + ": ";
    auto u = ParseWsURL(url);
    if (!u.ok()) {
      out += u.error().message() + "\n";
      continue;
    }
    auto choice = ChooseProxy(setting, u->tls, u->host, u->port);
    if (!choice.ok()) {
      out += "the proxy variables name a proxy that cannot be used: " + choice.error().message() +
             "\n";
    } else if (choice->proxy) {
      // When a proxy was chosen, source tells where it came from; otherwise it tells why there is
      // none. "loopback" is a fixed word that is replaced by a sentence below, and other reasons
      // are printed as they come.
      out += "proxy " + choice->proxy->Display() + " (" + choice->source + ")\n";
    } else if (choice->source == "loopback") {
      out += "direct (a loopback hub is never reached through a proxy)\n";
    } else {
      out += "direct (" + choice->source + ")\n";
    }
  }
  return out;
}

}  // namespace kestrovan
