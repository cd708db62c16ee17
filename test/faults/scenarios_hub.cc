// Hub trouble: restarts, a drop in the middle of a flush, no pings, garbage on the wire and
// refused upgrades, each while the satellite's schedules produce results every second.
#include <random>
#include <thread>

#include "common/base/text.h"
#include "test/faults/raw_ws_server.h"
#include "test/faults/scenarios.h"

namespace kestrovan::faults {
namespace {

constexpr char kCacheFile[] = "kestrovan-satellite-cache.json";

size_t Runs(Harness& h) { return h.sat().CountLines("Executing scheduled task"); }

bool IsSubmission(const HubMessage& m) {
  return m.payload.find("\"method\":\"submit_metric\"") != std::string::npos;
}

// Starts the satellite against hub_urls, waits for its first connection to hub, takes the
// baseline counts and pushes the schedules.
bool Begin(Harness& h, Hub& hub, const std::string& hub_urls) {
  if (!h.Launch(hub_urls, h.dir())) return false;
  if (!h.Check(h.WaitNewConnection(hub, 0), "the satellite connects")) return false;
  h.fig().before = h.Baseline();
  h.fig().hub_sent++;
  return h.CallSuccess(hub, "sync_schedules", kScheduleList);
}

// Ends the schedules, waits for every queued result to arrive, and takes the final counts.
void Finish(Harness& h, Hub& hub) {
  h.fig().hub_sent++;
  h.StopSchedulesAndDrain(hub, h.dir() + "/" + kCacheFile);
  // Request workers end after ten idle seconds; schedule runners at their next wait.
  h.fig().after = h.SettleTo(h.fig().before, 30s);
  h.Account();
  h.Check(h.fig().after == h.fig().before,
          "descriptors, threads and children back to the baseline");
  h.Check(h.fig().lost == 0, "no queued result lost");
  h.Check(h.fig().unknown == 0, "every result delivered was produced");
  h.Check(h.fig().produced > 0, "the schedules ran");
  h.StopSatellite();
}

}  // namespace

Figures HubRestarts(const Options& opts) {
  Harness h("restarts", opts);
  Hub* hub = h.StartHub();
  if (!hub || !Begin(h, *hub, hub->URL())) return h.fig();
  const uint16_t port = hub->port();
  int reconnected = 0;
  const int kCycles = 6;
  for (int cycle = 1; cycle <= kCycles; cycle++) {
    std::this_thread::sleep_for(3s);  // the hub's uptime in this scenario
    hub->Stop();
    std::this_thread::sleep_for(1s);  // and its downtime
    hub = h.StartHub(port);
    if (!hub) return h.fig();
    reconnected += h.WaitNewConnection(*hub, 0) ? 1 : 0;
  }
  h.Check(reconnected == kCycles, "the satellite reconnects after every restart");
  h.fig().details.push_back("hub restarts: " + std::to_string(kCycles) + ", reconnected after " +
                            std::to_string(reconnected));
  Finish(h, *hub);
  return h.fig();
}

Figures HubDropsMidFlush(const Options& opts) {
  Harness h("mid-flush", opts);
  Hub* hub = h.StartHub();
  if (!hub || !Begin(h, *hub, hub->URL())) return h.fig();
  const uint16_t port = hub->port();
  for (int round = 1; round <= 3; round++) {
    hub->Stop();
    // Let results pile up while the hub is away.
    size_t runs = Runs(h);
    h.Check(h.hub()->WaitFor([&] { return Runs(h) >= runs + 20; }, 40s),
            "results pile up while the hub is away");
    size_t log_from = h.sat().LineCount();
    hub = h.StartHub(port);
    if (!hub) return h.fig();
    // Accept, and drop the connection as soon as the first submission has arrived.
    bool got = hub->WaitForMessage(IsSubmission, 40s).has_value();
    h.Check(got, "a submission arrives after the reconnection");
    (void)hub->DropLatest();
    hub->WaitFor([&] { return hub->OpenConnections() == 0; }, 20s);
    size_t read = 0;
    for (const auto& m : hub->Messages()) read += IsSubmission(m);
    auto flushing = h.sat().WaitForLine("Flushing ", 1s, log_from);
    std::string queued = flushing ? h.sat().Messages()[*flushing] : "no flush line";
    bool send_failed =
        h.sat().WaitForLine("Failed to send metric submission to Hub: ", 5s, log_from).has_value();
    h.fig().details.push_back("drop " + std::to_string(round) + ": \"" + queued + "\"; hub read " +
                              std::to_string(read) + " before the drop; " +
                              (send_failed ? "a send failed" : "no send failed"));
  }
  // The last hub stays: the satellite comes back and delivers the rest.
  h.Check(hub->WaitFor(
              [&] {
                auto c = hub->Connections();
                return !c.empty() && c.back().is_open;
              },
              40s),
          "the satellite reconnects after the last drop");
  Finish(h, *hub);
  return h.fig();
}

Figures HubStopsPinging(const Options& opts) {
  Harness h("no-ping", opts);
  HubOptions ho;
  ho.ping_interval = Clock::duration::zero();
  Hub* hub = h.StartHub(0, ho);
  if (!hub || !Begin(h, *hub, hub->URL())) return h.fig();
  auto line = h.sat().WaitForLine("Read error: ", 90s);
  if (h.Check(line.has_value(), "the read deadline ends the silent connection")) {
    std::string text = h.sat().Messages()[*line];
    h.Check(text.rfind("Read error: read tcp 127.0.0.1:", 0) == 0 && text.size() > 13 &&
                text.compare(text.size() - 13, 13, ": i/o timeout") == 0,
            "the read error is the deadline's (" + text + ")");
    h.fig().details.push_back("\"" + text + "\"");
  }
  h.Check(h.WaitNewConnection(*hub, 1), "the satellite reconnects after the deadline");
  auto conns = hub->Connections();
  if (conns.size() >= 2) {
    double up = std::chrono::duration<double>(conns[0].closed - conns[0].opened).count();
    h.fig().details.push_back("silent connection lasted " + FormatFloat(std::round(up * 10) / 10) +
                              " s");
  }
  hub->SetPingInterval(5s);
  Finish(h, *hub);
  return h.fig();
}

Figures HubSendsGarbage(const Options& opts) {
  Harness h("garbage", opts);
  RawWsServer raw;
  if (!h.Check(raw.Start().ok(), "start the raw server")) return h.fig();
  Hub* hub = h.StartHub();
  // The satellite alternates: the raw server's broken wire data, then the hub's bad messages.
  if (!hub || !Begin(h, *hub, raw.URL() + "," + hub->URL())) return h.fig();
  std::mt19937 gen(42);
  auto random_text = [&](size_t n, bool printable) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(printable ? 0x20 + gen() % 95 : gen() & 0xff);
    return s;
  };
  const int kRounds = 6;
  int answered_rounds = 0;
  for (int r = 1; r <= kRounds; r++) {
    size_t seen = hub->Connections().size();
    uint64_t conn = hub->Connections().back().conn;
    std::string p = "g" + std::to_string(r) + "-";
    struct Out {
      std::string payload;
      bool binary;
    };
    std::vector<Out> burst = {
        {R"({"jsonrpc":"2.0","method":"ping","params":{"host":"127.0.0.1","count":1},"id":")" + p +
             "1\"}",
         true},
        {R"({"jsonrpc":"2.0","method":"ping","par)", false},
        {random_text(2048, false), true},
        {random_text(512, true), false},
        {std::string(5000, '[') + std::string(5000, ']'), false},
        {R"({"jsonrpc":"2.0","method":"no_such_method","id":")" + p + "5\"}", false},
        {R"({"jsonrpc":"2.0","result":"ok","id":"not-ours"})", false},
        {R"({"jsonrpc":"2.0","method":"ping","params":{"host":")" + std::string(400000, 'a') +
             R"("},"id":")" + p + "7\"}",
         false},
    };
    for (const auto& m : burst) (void)hub->Send(m.payload, m.binary);
    h.fig().hub_sent += burst.size();
    auto has = [&](const std::string& a, const std::string& b) {
      for (const auto& m : hub->Messages()) {
        if (m.conn == conn && m.payload.find(a) != std::string::npos &&
            m.payload.find(b) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    auto parse_errors = [&] {
      size_t n = 0;
      for (const auto& m : hub->Messages()) {
        n += m.conn == conn &&
             m.payload.find(R"("code":-32700,"message":"Parse error")") != std::string::npos;
      }
      return n;
    };
    bool all = hub->WaitFor(
        [&] {
          return has("\"id\":\"" + p + "1\"", "\"result\":") &&
                 has("\"id\":\"" + p + "5\"", "\"code\":-32601") &&
                 has("\"id\":\"" + p + "7\"", "\"code\":-32603") && parse_errors() >= 4;
        },
        30s);
    answered_rounds += all;
    // End the connection with a message over the read limit or a text that is not UTF-8.
    if (r % 2) {
      (void)hub->Send(std::string(524289, ' '));
    } else {
      (void)hub->Send(R"({"jsonrpc":"2.0","method":")" + random_text(64, false) + "\"}");
    }
    h.fig().hub_sent++;
    h.Check(
        hub->WaitFor([&] { return hub->OpenConnections() == 0; }, 20s),
        "the satellite ends the connection after the last message of round " + std::to_string(r));
    h.Check(h.WaitNewConnection(*hub, seen, 60s),
            "the satellite comes back after the raw server, round " + std::to_string(r));
  }
  h.Check(answered_rounds == kRounds, "every request of every round answered");
  auto pieces = raw.Sent();
  h.fig().hub_sent += pieces.size();
  std::string kinds;
  for (const auto& k : std::set<std::string>(pieces.begin(), pieces.end())) {
    kinds += (kinds.empty() ? "" : ", ") + k;
  }
  h.fig().details.push_back(std::to_string(kRounds) +
                            " rounds of 8 bad or odd messages plus one ending the connection; " +
                            std::to_string(pieces.size()) + " broken wire pieces (" + kinds + ")");
  h.fig().details.push_back("rounds with every answer: " + std::to_string(answered_rounds) + "/" +
                            std::to_string(kRounds));
  // The raw server's pieces can claim a frame over the limit too, so the hub's side tells which
  // of its own connections ended for an oversized message: the satellite closed them with 1009.
  size_t read_limit = h.sat().CountLines("Read error: websocket: read limit exceeded");
  size_t too_big = 0;
  for (const auto& c : hub->Connections()) too_big += c.close_code_from_peer == 1009;
  h.fig().details.push_back("\"Read error: websocket: read limit exceeded\" x" +
                            std::to_string(read_limit) +
                            " (hub connections closed with 1009: " + std::to_string(too_big) + ")");
  h.Check(too_big == (kRounds + 1) / 2, "each oversized message ends its connection");
  // Stay on the hub from now on.
  h.fig().hub_sent++;
  h.CallSuccess(*hub, "update_failover_urls", "[\"" + hub->URL() + "\"]");
  Finish(h, *hub);
  raw.Stop();
  return h.fig();
}

Figures HubRefusesUpgrade(const Options& opts) {
  Harness h("refusals", opts);
  Hub* hub = h.StartHub();
  if (!hub || !Begin(h, *hub, hub->URL())) return h.fig();
  const std::pair<int, const char*> kRefusals[] = {{401, "401 Unauthorized"},
                                                   {503, "503 Service Unavailable"}};
  for (const auto& [code, status] : kRefusals) {
    size_t seen = hub->Connections().size();
    // The hub says something on the connection it is about to drop (a request, answered), so
    // that the connection counts as one that was up and the refusals' pauses start at 1 s.
    h.fig().hub_sent++;
    h.Check(hub->Call("agent_status", "", 20s).ok(), "agent_status answered");
    hub->SetRefuseStatus(code);
    (void)hub->DropLatest();
    std::string want = std::string("Connection error: dial failed with status ") + status + " (" +
                       std::to_string(code) +
                       "): websocket: bad handshake. Switched target Hub to " + hub->URL() +
                       ". Reconnecting in ";
    bool refused = hub->WaitFor([&] { return h.sat().CountLines(want) >= 3; }, 40s);
    h.Check(refused, "three refused attempts logged as \"" + want + "...\"");
    hub->SetRefuseStatus(0);
    h.Check(h.WaitNewConnection(*hub, seen, 40s),
            "the satellite connects once the hub accepts again");
    h.fig().details.push_back(std::to_string(h.sat().CountLines(want)) + " attempts refused with " +
                              status);
  }
  Finish(h, *hub);
  return h.fig();
}

}  // namespace kestrovan::faults
