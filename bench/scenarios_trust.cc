// The hub's trust: what a wss dial costs when three pinned keys are checked beside the chain's
// verification, and the wall time of -show-hub-certs.
#include <thread>

#include "agent/client/link/hub_trust.h"
#include "agent/client/link/ws_client.h"
#include "bench/driver.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/support/test_certs.h"
#include "tools/hub/hub.h"

namespace kestrovan::bench {

using namespace std::chrono_literals;

Status RunTrust(const Options& opts, Report& report) {
  Expected<std::string> dir = FreshDir(opts, "trust");
  if (!dir.ok()) return dir.error();
  TestCert root = TestCert::Root("Bench Root");
  TestCert intermediate = TestCert::Intermediate("Bench Intermediate", root);
  TestCert leaf = TestCert::Leaf("localhost", {"localhost"}, intermediate);
  const std::string root_file = *dir + "/root.pem";
  if (Status st = WriteFileTruncate(root_file, root.CertPEM(), 0644); !st.ok()) return st;
  if (!leaf.WriteServerFiles(*dir + "/hub.crt", *dir + "/hub.key", {&intermediate})) {
    return Error::New("cannot write the hub's certificate files in " + *dir);
  }
  HubOptions hub_opts;
  hub_opts.tls_cert_file = *dir + "/hub.crt";
  hub_opts.tls_key_file = *dir + "/hub.key";
  hub_opts.record_messages = false;
  Hub hub(hub_opts);
  if (Status st = hub.Start(); !st.ok()) return st;
  const std::string url = "wss://localhost:" + std::to_string(hub.port()) + "/ws";

  // Dial to session in this process, with the satellite's own client: name lookup, TCP, the TLS
  // handshake with the chain's verification (and the pins), the upgrade. Two settings alternate
  // so that the machine's ups and downs fall on both alike. The three pins match no key but the
  // root's, the last one compared: every key of the chain is checked against every pin.
  HubTrustSettings plain;
  plain.ca_file = root_file;
  HubTrustSettings pinned = plain;
  pinned.pins = {TestCert::Root("Stranger A").Pin(), TestCert::Root("Stranger B").Pin(),
                 root.Pin()};
  auto plain_trust = HubTrust::New(plain, SettingsSource::kConfigFile);
  auto pinned_trust = HubTrust::New(pinned, SettingsSource::kConfigFile);
  if (!plain_trust.ok()) return plain_trust.error();
  if (!pinned_trust.ok()) return pinned_trust.error();
  WsClient client;
  constexpr int kWarmup = 10, kDials = 200;
  std::vector<double> without_pins, with_pins;
  for (int i = 0; i < kWarmup + 2 * kDials; i++) {
    const bool with = i % 2 == 1;
    WsDialOptions d;
    d.trust = with ? *pinned_trust : *plain_trust;
    d.headers = {{"X-Agent-Token", ""}, {"X-Agent-Id", "bench"}};
    HttpRefusal refusal;
    Clock::time_point t0 = Clock::now();
    auto conn = client.Dial(Context::Background(), url, d, &refusal);
    Clock::time_point t1 = Clock::now();
    if (!conn.ok()) return conn.error().Wrap("dial " + url);
    conn->reset();
    if (i >= kWarmup) (with ? with_pins : without_pins).push_back(Millis(t1 - t0));
  }
  const double base = Median(without_pins), pins = Median(with_pins);
  report.Add("wss dial to session, CA file, no pins (median of " + std::to_string(kDials) + ")",
             Fixed(base, 3) + " ms (p10 " + Fixed(Percentile(without_pins, 10), 3) + ", p90 " +
                 Fixed(Percentile(without_pins, 90), 3) + ")");
  report.Add("wss dial to session, CA file, three pins (median of " + std::to_string(kDials) + ")",
             Fixed(pins, 3) + " ms (p10 " + Fixed(Percentile(with_pins, 10), 3) + ", p90 " +
                 Fixed(Percentile(with_pins, 90), 3) + ")");
  // Beyond noise: more than the spread of the dials without pins (half their p10-p90 range).
  const double noise = (Percentile(without_pins, 90) - Percentile(without_pins, 10)) / 2;
  report.Add("  three pins less no pins, medians", Fixed(pins - base, 3) + " ms",
             "within the noise (" + Fixed(noise, 3) + " ms)",
             pins - base <= noise ? "met" : "missed");

  // The release binary's -show-hub-certs: start, settings, handshake, the chain printed.
  constexpr int kRuns = 10;
  std::vector<double> wall;
  for (int i = 0; i < kRuns; i++) {
    ChildSpec c;
    c.path = opts.satellite;
    c.argv = {opts.satellite, "-tls-ca-file", root_file, "-show-hub-certs", url};
    c.combined_output = false;
    c.timeout = 20s;
    Clock::time_point t0 = Clock::now();
    auto run = RunChild(Context::Background(), c);
    Clock::time_point t1 = Clock::now();
    if (!run.ok()) return run.error();
    if (!run->success() ||
        run->out.find("Trusted under the current TLS settings") == std::string::npos) {
      return Error::New("-show-hub-certs: " + run->StatusText() + ": " + run->out + run->err);
    }
    wall.push_back(Millis(t1 - t0));
  }
  report.AddChecked(
      "-show-hub-certs wall time against the bundled hub (median of " + std::to_string(kRuns) + ")",
      Median(wall), "ms", 500, false, 1);
  report.Add("  spread", "min " + Fixed(Percentile(wall, 1), 1) + ", max " +
                             Fixed(Percentile(wall, 100), 1) + " ms");
  report.Add("upgrade requests the hub saw from -show-hub-certs",
             std::to_string(hub.Attempts().size() - (kWarmup + 2 * kDials)), "0",
             hub.Attempts().size() == kWarmup + 2 * kDials ? "met" : "missed");
  hub.Stop();
  return Status::Ok();
}

}  // namespace kestrovan::bench
