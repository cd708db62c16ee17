// A thousand job requests at once, with an open-file limit far below what a thousand children
// need: every request must get an answer (a result or a JSON-RPC error that says what failed),
// the satellite must survive, and its descriptors, threads and children must come back.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "common/json/json.h"
#include "test/faults/scenarios.h"

namespace kestrovan::faults {

Figures ThousandRequests(const Options& opts) {
  Harness h("1000-jobs", opts);
  constexpr rlim_t kOpenFiles = 256;
  constexpr int kRequests = 1000;
  // Request ids kFirstId and up, clear of the ids the hub gives its own calls.
  constexpr int kFirstId = 100001;
  Hub* hub = h.StartHub();
  if (!hub || !h.Launch(hub->URL(), h.dir(), kOpenFiles)) return h.fig();
  if (!h.Check(h.WaitNewConnection(*hub, 0), "the satellite connects")) return h.fig();
  h.fig().before = h.Baseline();

  // Every fifth request pings the loopback; the others start a program that sleeps two seconds,
  // so that many children and their pipes are alive together.
  auto request = [](int id) {
    if (id % 5 == 0) {
      return R"({"jsonrpc":"2.0","method":"ping","params":{"host":"127.0.0.1","count":1},"id":)" +
             std::to_string(id) + "}";
    }
    return R"({"jsonrpc":"2.0","method":"nap","params":{},"id":)" + std::to_string(id) + "}";
  };

  std::atomic<bool> sampling{true};
  ProcessCounts peak{0, 0, 0};
  std::thread sampler([&] {
    while (sampling) {
      ProcessCounts c = CountsOf(h.pid());
      peak.fds = std::max(peak.fds, c.fds);
      peak.threads = std::max(peak.threads, c.threads);
      peak.children = std::max(peak.children, c.children);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto start = Clock::now();
  for (int id = kFirstId; id < kFirstId + kRequests; id++) (void)hub->Send(request(id));
  h.fig().hub_sent = kRequests;

  // Answers by id: the result, or the error's message.
  std::map<int, std::string> answers;
  auto collect = [&] {
    answers.clear();
    for (const auto& m : hub->Messages()) {
      auto v = json::Parse(m.payload);
      if (!v.ok() || v->kind != json::Kind::kObject) continue;
      auto id = v->object.find("id");
      if (id == v->object.end() || id->second.kind != json::Kind::kNumber ||
          id->second.number < kFirstId || id->second.number >= kFirstId + kRequests) {
        continue;
      }
      auto err = v->object.find("error");
      if (err != v->object.end() && err->second.kind == json::Kind::kObject) {
        auto msg = err->second.object.find("message");
        answers[static_cast<int>(id->second.number)] =
            msg == err->second.object.end() ? "error without message" : msg->second.string;
      } else if (v->object.count("result")) {
        answers[static_cast<int>(id->second.number)] = "";
      }
    }
    return answers.size() >= static_cast<size_t>(kRequests);
  };
  bool all = hub->WaitFor(collect, 180s);
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  collect();
  h.Check(all, "every request answered (" + std::to_string(answers.size()) + " of " +
                   std::to_string(kRequests) + ")");
  h.Check(Alive(h.pid()), "the satellite survives");

  std::map<std::string, int> errors;
  int results = 0;
  for (const auto& [id, text] : answers) {
    if (text.empty()) {
      results++;
    } else {
      errors[(id % 5 == 0 ? "ping: " : "nap: ") + text]++;
    }
  }
  h.fig().sat_sent = hub->Messages().size();
  h.fig().details.push_back("open-file limit " + std::to_string(kOpenFiles) + "; " +
                            std::to_string(answers.size()) + " answers in " +
                            std::to_string(static_cast<int>(took + 0.5)) +
                            " s: " + std::to_string(results) + " results, " +
                            std::to_string(answers.size() - results) + " errors");
  for (const auto& [text, n] : errors) {
    h.fig().details.push_back(std::to_string(n) + " x \"" + text + "\"");
  }
  h.fig().details.push_back("peak: " + std::to_string(peak.fds) + " descriptors, " +
                            std::to_string(peak.threads) + " threads, " +
                            std::to_string(peak.children) + " children");

  // Once the storm is over the satellite runs jobs normally again.
  h.fig().hub_sent++;
  auto again = hub->Call("nap", "{}", 30s);
  h.Check(again.ok() && again->find("\"exit_code\":0") != std::string::npos,
          "a job after the storm runs normally (" +
              (again.ok() ? *again : again.error().message()) + ")");

  // Request workers end after ten idle seconds.
  h.fig().after = h.SettleTo(h.fig().before, 40s);
  h.Check(h.fig().after == h.fig().before,
          "descriptors, threads and children back to the baseline");
  h.fig().connections = h.AcceptedConnections();
  h.Check(h.fig().connections == 1, "the connection survives the storm");
  h.StopSatellite();
  return h.fig();
}

}  // namespace kestrovan::faults
