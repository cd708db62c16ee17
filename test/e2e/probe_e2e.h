// Shared pieces of the probe end-to-end tests: a hub with one satellite connected to it, the
// decoded answers of jobs, and a look at the satellite's child processes through /proc.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "test/support/satellite_process.h"
#include "tools/hub/hub.h"

namespace kestrovan::probe_e2e {

using namespace std::chrono_literals;

// One job's answer as the hub received it.
struct Answer {
  std::string text;  // the whole message
  bool is_error = false;
  json::Value result;  // when !is_error
  int64_t code = 0;    // when is_error
  std::string message;
  std::string id;  // the text form of the answer's id
};

// Decodes an answer; fails the current test when it is not a JSON-RPC answer.
inline Answer DecodeAnswer(const std::string& text) {
  Answer a;
  a.text = text;
  Expected<json::Value> v = json::Parse(text);
  if (!v.ok() || v->kind != json::Kind::kObject) {
    ADD_FAILURE() << "not a JSON object: " << text;
    return a;
  }
  auto& obj = v->object;
  if (auto id = obj.find("id"); id != obj.end()) a.id = json::TextForm(id->second);
  if (auto err = obj.find("error"); err != obj.end()) {
    a.is_error = true;
    auto& e = err->second.object;
    if (e.count("code")) a.code = static_cast<int64_t>(e.at("code").number);
    if (e.count("message")) a.message = e.at("message").string;
  } else if (auto res = obj.find("result"); res != obj.end()) {
    a.result = res->second;
  } else {
    ADD_FAILURE() << "neither result nor error: " << text;
  }
  return a;
}

// A member of a JSON object value (a null value when missing).
inline const json::Value& Member(const json::Value& v, const std::string& key) {
  static const json::Value kMissing;
  auto it = v.object.find(key);
  return it == v.object.end() ? kMissing : it->second;
}

// A hub on loopback with one satellite connected to it, in a private working directory.
class Rig {
 public:
  // Starts both and waits until the connection is open; nullptr (and a test failure) when that
  // does not happen. env is added to the satellite's environment.
  static std::unique_ptr<Rig> Start(const std::vector<std::string>& env = {},
                                    const std::vector<std::string>& extra_args = {}) {
    std::unique_ptr<Rig> rig(new Rig());
    rig->hub_ = std::make_unique<Hub>(HubOptions{});
    if (Status st = rig->hub_->Start(); !st.ok()) {
      ADD_FAILURE() << st.error().message();
      return nullptr;
    }
    std::vector<std::string> args = {"-hub", rig->hub_->URL()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto sat = SatelliteProcess::Start(args, rig->dir_.path(), env);
    if (!sat.ok()) {
      ADD_FAILURE() << sat.error().message();
      return nullptr;
    }
    rig->sat_ = std::move(sat).value();
    if (!rig->WaitForConnection(1)) {
      ADD_FAILURE() << "no connection: " << ::testing::PrintToString(rig->sat_->Lines());
      return nullptr;
    }
    return rig;
  }

  Hub& hub() { return *hub_; }
  SatelliteProcess& sat() { return *sat_; }
  const TempDir& dir() const { return dir_; }

  // Waits until the hub has accepted its n-th connection and that connection is open.
  bool WaitForConnection(size_t n) {
    return hub_->WaitFor(
        [&] {
          auto conns = hub_->Connections();
          return conns.size() >= n && conns.back().is_open;
        },
        20s);
  }

  // Sends a request (params_json empty: no "params" member) and decodes its answer.
  Answer Call(const std::string& method, const std::string& params_json,
              Clock::duration timeout = 60s) {
    Expected<std::string> text = hub_->Call(method, params_json, timeout);
    if (!text.ok()) {
      ADD_FAILURE() << method << ": " << text.error().message();
      return Answer{};
    }
    return DecodeAnswer(*text);
  }

 private:
  Rig() = default;
  // Destroyed in reverse order: the satellite goes before its folder and its hub.
  std::unique_ptr<Hub> hub_;
  TempDir dir_;
  std::unique_ptr<SatelliteProcess> sat_;
};

// A whole small file (/proc files report no size, so it is read as a stream); "" when missing.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every process id listed in /proc.
inline std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

// The parent of a live (not zombie) process; -1 when it is gone or a zombie.
inline pid_t LiveParentOf(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');  // the command name may hold anything, ")" included
  if (paren == std::string::npos || paren + 4 >= stat.size()) return -1;
  char state = stat[paren + 2];
  if (state == 'Z' || state == 'X') return -1;
  return static_cast<pid_t>(strtol(stat.c_str() + paren + 4, nullptr, 10));
}

// The argument list of a process, its NUL separators shown as spaces.
inline std::string Cmdline(pid_t pid) {
  std::string c = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& ch : c) {
    if (ch == '\0') ch = ' ';
  }
  if (!c.empty() && c.back() == ' ') c.pop_back();
  return c;
}

// The live children of parent whose argument list begins with prefix.
inline std::vector<pid_t> ChildrenRunning(pid_t parent, const std::string& prefix) {
  std::vector<pid_t> out;
  for (pid_t pid : AllPids()) {
    if (LiveParentOf(pid) == parent && Cmdline(pid).rfind(prefix, 0) == 0) out.push_back(pid);
  }
  return out;
}

// Whether pid is a live process whose argument list begins with prefix.
inline bool RunningAs(pid_t pid, const std::string& prefix) {
  return LiveParentOf(pid) != -1 && Cmdline(pid).rfind(prefix, 0) == 0;
}

// The names in a folder, "." and ".." left out.
inline std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

}  // namespace kestrovan::probe_e2e
