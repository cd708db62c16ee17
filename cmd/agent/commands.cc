#include "cmd/agent/commands.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "agent/client/agent.h"
#include "agent/client/custom_commands.h"
#include "agent/client/url.h"
#include "agent/config/config.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

// A status file older than this describes an agent that is gone or wedged.
constexpr std::chrono::seconds kStale(90);

// Seconds since the epoch of an RFC 3339 UTC time ("2026-12-15T09:00:00Z"), or -1.
long long ParseUTC(const std::string& text) {
  tm t{};
  char zone = 0;
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday,
             &t.tm_hour, &t.tm_min, &t.tm_sec, &zone) != 7 ||
      zone != 'Z') {
    return -1;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<long long>(timegm(&t));
}

std::string Age(long long seconds) {
  if (seconds < 0) return "";
  if (seconds < 120) return " (" + std::to_string(seconds) + " s ago)";
  if (seconds < 7200) return " (" + std::to_string(seconds / 60) + " min ago)";
  if (seconds < 172800) return " (" + std::to_string(seconds / 3600) + " h ago)";
  return " (" + std::to_string(seconds / 86400) + " days ago)";
}

}  // namespace

int PrintStatus(const std::string& status_file) {
  auto text = ReadFile(status_file);
  if (!text.ok()) {
    if (text.error().kind() == ErrorKind::kNotFound) {
      fprintf(stderr,
              "kestrovan-satellite: no status file %s: no satellite runs in this folder (or "
              "give -status-file)\n",
              status_file.c_str());
    } else {
      fprintf(stderr, "kestrovan-satellite: %s\n", text.error().message().c_str());
    }
    return 3;
  }
  auto record = json::Parse(*text);
  auto field = [&](const std::string& key, json::Kind kind) -> const json::Value* {
    if (!record.ok() || record->kind != json::Kind::kObject) return nullptr;
    auto it = record->object.find(key);
    return it != record->object.end() && it->second.kind == kind ? &it->second : nullptr;
  };
  const json::Value* version = field("version", json::Kind::kString);
  const json::Value* pid = field("pid", json::Kind::kNumber);
  const json::Value* updated = field("updated_at", json::Kind::kString);
  const json::Value* connected = field("connected", json::Kind::kBool);
  if (!version || !pid || !updated || !connected || ParseUTC(updated->string) < 0) {
    fprintf(stderr, "kestrovan-satellite: %s is not a status file of the satellite%s\n",
            status_file.c_str(), record.ok() ? "" : (": " + record.error().message()).c_str());
    return 3;
  }

  const long long now = static_cast<long long>(time(nullptr));
  const long long age = now - ParseUTC(updated->string);
  const pid_t agent = static_cast<pid_t>(pid->number);
  const bool alive = agent > 0 && (kill(agent, 0) == 0 || errno == EPERM);
  const bool running = alive && age < kStale.count();
  std::string state;
  if (!alive) {
    state = "not running (process " + std::to_string(agent) + " is gone)";
  } else if (!running) {
    state = "not running (the file was last written" + Age(age) + ")";
  } else {
    state = connected->boolean ? "running, connected" : "running, not connected";
  }

  // The known fields in their order, then any others.
  const std::vector<std::string> order = {"version",
                                          "agent_id",
                                          "pid",
                                          "started_at",
                                          "updated_at",
                                          "hub_url",
                                          "connected",
                                          "connected_since",
                                          "last_error",
                                          "connections",
                                          "clock_offset_seconds",
                                          "queue_entries",
                                          "queue_bytes",
                                          "queue_error",
                                          "results_dropped",
                                          "last_delivery_at",
                                          "schedules",
                                          "jobs_running"};
  std::vector<std::pair<std::string, std::string>> lines = {{"state", state}};
  auto text_of = [&](const std::string& key, const json::Value& v) {
    if (v.is_null()) return std::string("-");
    if (v.kind == json::Kind::kString) {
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
  for (const auto& [key, v] : record->object) {
    bool known = false;
    for (const auto& k : order) known = known || k == key;
    if (!known) lines.emplace_back(key, text_of(key, v));
  }
  size_t width = 0;
  for (const auto& [key, value] : lines) width = std::max(width, key.size());
  for (const auto& [key, value] : lines) {
    printf("%-*s  %s\n", static_cast<int>(width), key.c_str(), value.c_str());
  }
  if (!running) return 3;
  return connected->boolean ? 0 : 1;
}

Status CheckConfigValues(const Config& cfg) {
  for (const std::string& url : SplitHubURLs(cfg.HubURL)) {
    if (auto parsed = ParseWsURL(url); !parsed.ok()) {
      return Error(ErrorKind::kInvalid, "config field 'hub_url': invalid hub URL " + Quote(url) +
                                            ": " + parsed.error().message());
    }
  }
  return CheckCustomCommandPatterns(cfg.Commands);
}

int CheckConfig(const std::string& config_path) {
  if (config_path.empty()) {
    fprintf(stderr, "kestrovan-satellite: -check-config needs -config FILE\n");
    return 2;
  }
  auto cfg = LoadConfig(config_path);
  if (!cfg.ok()) {
    fprintf(stderr, "Error loading config file: %s\n", cfg.error().message().c_str());
    return 1;
  }
  if (Status st = CheckConfigValues(*cfg); !st.ok()) {
    fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  printf("configuration OK\n");
  return 0;
}

}  // namespace kestrovan
