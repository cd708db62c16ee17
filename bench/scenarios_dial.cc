// The dial: to session when the first of a name's two addresses drops every packet (the race of
// its addresses), and through the tunnels sites put in the path (SOCKS5 through dante and
// microsocks, HTTP CONNECT through squid) against the same dial made directly. In the driver's
// own process, with the satellite's WebSocket client, in a network namespace of the driver's own
// (nftables drops the first address; the daemons listen there too). Needs root.
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "agent/client/link/url.h"
#include "agent/client/link/ws_client.h"
#include "bench/driver.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/support/netns.h"
#include "tools/hub/hub.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

namespace {

constexpr char kLab[] = "10.33.0.1";

// The resolver of the race: every name is ::1 (dropped) and then 127.0.0.1, in that order.
int TwoAddresses(const char*, const char* port, const addrinfo* hints, addrinfo** out) {
  addrinfo numeric = *hints;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo *first = nullptr, *second = nullptr;
  if (int rc = getaddrinfo("::1", port, &numeric, &first); rc != 0) return rc;
  if (int rc = getaddrinfo("127.0.0.1", port, &numeric, &second); rc != 0) {
    freeaddrinfo(first);
    return rc;
  }
  addrinfo* last = first;
  while (last->ai_next) last = last->ai_next;
  last->ai_next = second;
  *out = first;
  return 0;
}

Expected<double> DialMillis(WsClient& client, const std::string& url, const ProxySetting& proxy) {
  WsDialOptions d;
  d.headers = {{"X-Agent-Token", ""}, {"X-Agent-Id", "bench"}};
  d.proxy = proxy;
  HttpRefusal refusal;
  const Clock::time_point t0 = Clock::now();
  auto conn = client.Dial(Context::Background(), url, d, &refusal);
  const Clock::time_point t1 = Clock::now();
  if (!conn.ok()) return conn.error().Wrap("dial " + url);
  conn->reset();
  return Millis(t1 - t0);
}

std::string Spread(const std::vector<double>& v) {
  return "p10 " + Fixed(Percentile(v, 10), 3) + ", p90 " + Fixed(Percentile(v, 90), 3) + " ms";
}

}  // namespace

Status RunDial(const Options& opts, Report& report) {
  Expected<std::string> dir = FreshDir(opts, "dial");
  if (!dir.ok()) return dir.error();
  chmod(dir->c_str(), 0777);  // the daemons' own users write their pid files here
  auto made = NetNamespace::Create();
  if (!made.ok()) return made.error();
  NetNamespace& ns = **made;
  for (const char* cidr : {"10.33.0.1/32", "fd33::1/128"}) {
    if (Status st = ns.AddAddress(cidr); !st.ok()) return st;
  }
  HubOptions hub_opts;
  hub_opts.listen_host = "::";
  hub_opts.record_messages = false;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<WsClient> client;
  Status started = Status::Ok();
  // The hub's listener and the client's I/O thread (which makes every socket) live inside.
  Status inside = ns.Inside([&] {
    hub = std::make_unique<Hub>(hub_opts);
    started = hub->Start();
    client = std::make_unique<WsClient>();
  });
  if (!inside.ok()) return inside;
  if (!started.ok()) return started;
  const std::string port = std::to_string(hub->port());
  const ProxySetting direct = *ParseProxySetting("direct");

  // The race: ::1 drops everything, 127.0.0.1 answers; against 127.0.0.1 alone.
  if (Status st = ns.DropTcp("::1", hub->port()); !st.ok()) return st;
  SetNameLookupForTest(TwoAddresses);
  constexpr int kRaceDials = 20;
  std::vector<double> raced, alone;
  for (int i = 0; i < 2 * kRaceDials; i++) {
    const bool race = i % 2 == 0;
    auto ms = DialMillis(
        *client, race ? "ws://dual.bench:" + port + "/ws" : "ws://127.0.0.1:" + port + "/ws",
        direct);
    if (!ms.ok()) {
      SetNameLookupForTest(nullptr);
      return ms.error();
    }
    (race ? raced : alone).push_back(*ms);
  }
  SetNameLookupForTest(nullptr);
  report.AddChecked("dial to session, first of two addresses drops everything (median of " +
                        std::to_string(kRaceDials) + ")",
                    Median(raced), "ms", 500, false, 1);
  report.Add("  spread", Spread(raced));
  report.Add(
      "dial to session, the answering address alone (median of " + std::to_string(kRaceDials) + ")",
      Fixed(Median(alone), 3) + " ms (" + Spread(alone) + ")");
  report.Add("packets to the dropped address",
             std::to_string(ns.DroppedPackets("::1", hub->port())), "one SYN per dial at least",
             "");

  // The tunnels. The hub at an address that is not loopback, so that the proxies are used.
  const std::string dante_conf = *dir + "/danted.conf";
  const std::string squid_conf = *dir + "/squid.conf";
  if (Status st = WriteFileTruncate(dante_conf,
                                    "logoutput: stderr\n"
                                    "internal: 10.33.0.1 port = 1080\n"
                                    "external: lo\n"
                                    "socksmethod: none\n"
                                    "user.privileged: root\n"
                                    "user.unprivileged: nobody\n"
                                    "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                    "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n",
                                    0644);
      !st.ok()) {
    return st;
  }
  if (Status st =
          WriteFileTruncate(squid_conf,
                            "http_port 10.33.0.1:3128\n"
                            "pid_filename " +
                                *dir + "/squid.pid\n" +
                                "access_log none\n"
                                "cache_log " +
                                *dir + "/squid-cache.log\n" + "coredump_dir " + *dir + "\n" +
                                "cache deny all\n"
                                "cache_mem 1 MB\n"
                                "shutdown_lifetime 0 seconds\n"
                                "http_access allow all\n",
                            0644);
      !st.ok()) {
    return st;
  }
  auto dante =
      Daemon::Start(ns, {"/usr/sbin/danted", "-f", dante_conf, "-p", *dir + "/danted.pid"}, 1080);
  if (!dante.ok()) return dante.error();
  auto microsocks =
      Daemon::Start(ns, {"/usr/bin/microsocks", "-i", kLab, "-p", "1081", "-b", kLab}, 1081);
  if (!microsocks.ok()) return microsocks.error();
  auto squid = Daemon::Start(ns, {"/usr/sbin/squid", "-N", "-f", squid_conf}, 3128);
  if (!squid.ok()) return squid.error();

  struct Way {
    std::string name;
    ProxySetting proxy;
    std::vector<double> ms;
  } ways[] = {
      {"direct", direct, {}},
      {"SOCKS5 through dante", *ParseProxySetting("socks5://10.33.0.1:1080"), {}},
      {"SOCKS5 through microsocks", *ParseProxySetting("socks5://10.33.0.1:1081"), {}},
      {"HTTP CONNECT through squid", *ParseProxySetting("http://10.33.0.1:3128"), {}},
  };
  const std::string url = "ws://" + std::string(kLab) + ":" + port + "/ws";
  constexpr int kWarmup = 10, kDials = 200;
  // Round after round, each way once, so that the machine's ups and downs fall on all alike.
  for (int round = 0; round < kWarmup + kDials; round++) {
    for (Way& w : ways) {
      auto ms = DialMillis(*client, url, w.proxy);
      if (!ms.ok()) return ms.error().Wrap(w.name);
      if (round >= kWarmup) w.ms.push_back(*ms);
    }
  }
  const double base = Median(ways[0].ms);
  report.Add("ws dial to session on loopback, direct (median of " + std::to_string(kDials) + ")",
             Fixed(base, 3) + " ms (" + Spread(ways[0].ms) + ")");
  for (size_t i = 1; i < std::size(ways); i++) {
    report.Add(
        "ws dial to session, " + ways[i].name + " (median of " + std::to_string(kDials) + ")",
        Fixed(Median(ways[i].ms), 3) + " ms (" + Spread(ways[i].ms) + ")");
    report.AddChecked("  " + ways[i].name + " less direct, medians", Median(ways[i].ms) - base,
                      "ms", 2, false, 3);
  }
  client.reset();
  hub->Stop();
  return Status::Ok();
}

}  // namespace kestrovan::bench
