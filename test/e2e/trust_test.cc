// Which hub the satellite trusts: a private CA, the name to verify, pinned keys, -show-hub-certs,
// rotation by SIGHUP, the hub certificate's expiry, and no cleartext to a remote hub. The real
// binary against the bundled hub serving wss on loopback, with certificates made by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "common/json/json.h"
#include "common/platform/files.h"
#include "test/support/connect_proxy.h"
#include "test/support/hub_rig.h"
#include "test/support/satellite_process.h"
#include "test/support/test_certs.h"
#include "test/support/test_env.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

const char kConnected[] = "Connected successfully to Hub. Session established.";
const char kUnknownAuthority[] =
    "Connection error: dial failed: tls: failed to verify certificate: x509: certificate signed "
    "by unknown authority";
const char kCleartextRefusal[] =
    "invalid hub URL \"ws://hub.invalid:8080/ws\": ws:// to a host that is not loopback carries "
    "the token and every job in clear text; use a wss:// URL, or allow cleartext "
    "(\"allow_cleartext\": true, or -allow-cleartext)";

// A private CA (root and intermediate) and the hub's certificate, for localhost and a name of
// its own but not for its address.
struct PrivateCA {
  TempDir dir;
  TestCert root = TestCert::Root("Kestrovan Test Root");
  TestCert intermediate = TestCert::Intermediate("Kestrovan Test Intermediate", root);
  TestCert leaf =
      TestCert::Leaf("hub.kestrovan.test", {"localhost", "hub.kestrovan.test"}, intermediate);

  PrivateCA() { EXPECT_TRUE(WriteFileTruncate(RootFile(), root.CertPEM(), 0644).ok()); }
  std::string RootFile() const { return dir.File("root.pem"); }
};

// A hub serving wss with cert (followed by chain) on port (0: any).
std::unique_ptr<Hub> StartTlsHub(const TempDir& dir, const TestCert& cert,
                                 const std::vector<const TestCert*>& chain, uint16_t port = 0) {
  static std::atomic<int> files{0};
  const std::string n = std::to_string(files++);
  EXPECT_TRUE(
      cert.WriteServerFiles(dir.File("hub" + n + ".crt"), dir.File("hub" + n + ".key"), chain));
  HubOptions opts;
  opts.port = port;
  opts.tls_cert_file = dir.File("hub" + n + ".crt");
  opts.tls_key_file = dir.File("hub" + n + ".key");
  return StartHub(opts);
}

std::string ByName(const Hub& hub) {
  return "wss://localhost:" + std::to_string(hub.port()) + "/ws";
}

void WriteConfig(const TempDir& dir, const std::string& hub_url, const std::string& extra = "") {
  std::string config = R"({"hub_url":")" + hub_url + R"(","agent_id":"sat-tls")";
  if (!extra.empty()) config += "," + extra;
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), config + "}", 0600).ok());
}

TEST(TrustE2E, PrivateCA) {
  PrivateCA ca;
  auto hub = StartTlsHub(ca.dir, ca.leaf, {&ca.intermediate});

  TempDir d1, d2;
  auto system_roots = RunSatellite({"-hub", ByName(*hub), "-key", ""}, d1);
  EXPECT_TRUE(system_roots->WaitForLine(kUnknownAuthority, 20s));

  WriteConfig(d2, ByName(*hub), R"("tls_ca_file":)" + testenv::JsonQuoted(ca.RootFile()));
  auto private_ca = RunSatellite({"-config", "c.json"}, d2);
  EXPECT_TRUE(private_ca->WaitForLine(kConnected, 20s));
  EXPECT_EQ(system_roots->CountLines(kConnected), 0u);

  // A CA of the system's store (here through OpenSSL's SSL_CERT_FILE) does not stand in for
  // the private one once a CA file is named.
  TestCert public_root = TestCert::Root("Kestrovan Test Public Root");
  TestCert public_leaf = TestCert::Leaf("localhost", {"localhost"}, public_root);
  ASSERT_TRUE(WriteFileTruncate(ca.dir.File("store.pem"), public_root.CertPEM(), 0644).ok());
  auto public_hub = StartTlsHub(ca.dir, public_leaf, {});
  const std::string store = "SSL_CERT_FILE=" + ca.dir.File("store.pem");
  TempDir d3, d4;
  auto by_store = RunSatellite({"-hub", ByName(*public_hub), "-key", ""}, d3, {store});
  EXPECT_TRUE(by_store->WaitForLine(kConnected, 20s)) << "the store itself is trusted";
  auto pinned_ca = RunSatellite(
      {"-hub", ByName(*public_hub), "-key", "", "-tls-ca-file", ca.RootFile()}, d4, {store});
  EXPECT_TRUE(pinned_ca->WaitForLine(kUnknownAuthority, 20s));
  EXPECT_EQ(pinned_ca->CountLines(kConnected), 0u);
  EXPECT_EQ(public_hub->Attempts().size(), 1u) << "only the satellite that trusts it upgraded";
}

TEST(TrustE2E, HubByAddressNeedsTheServerName) {
  PrivateCA ca;
  auto hub = StartTlsHub(ca.dir, ca.leaf, {&ca.intermediate});
  TempDir d1, d2;
  auto by_address =
      RunSatellite({"-hub", hub->URL(), "-key", "", "-tls-ca-file", ca.RootFile()}, d1);
  EXPECT_TRUE(by_address->WaitForLine(
      "Connection error: dial failed: tls: failed to verify certificate: x509: certificate is "
      "valid for localhost, hub.kestrovan.test, not 127.0.0.1",
      20s));
  WriteConfig(d2, hub->URL(),
              R"("tls_ca_file":)" + testenv::JsonQuoted(ca.RootFile()) +
                  R"(,"tls_server_name":"hub.kestrovan.test")");
  auto named = RunSatellite({"-config", "c.json"}, d2);
  EXPECT_TRUE(named->WaitForLine(kConnected, 20s));
  EXPECT_EQ(by_address->CountLines(kConnected), 0u);
}

TEST(TrustE2E, PinnedKeys) {
  PrivateCA ca;
  auto hub = StartTlsHub(ca.dir, ca.leaf, {&ca.intermediate});
  TestCert stranger = TestCert::Root("Stranger");
  struct Case {
    std::string name;
    std::vector<std::string> pins;
    bool connects;
  } cases[] = {
      {"the leaf's key", {ca.leaf.Pin()}, true},
      {"the intermediate's key", {ca.intermediate.Pin()}, true},
      {"two pins, the second matches", {stranger.Pin(), ca.root.Pin()}, true},
      {"a key the hub does not have", {stranger.Pin()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string pins;
    for (const auto& p : c.pins) pins += (pins.empty() ? "" : ",") + testenv::JsonQuoted(p);
    WriteConfig(
        dir, ByName(*hub),
        R"("tls_ca_file":)" + testenv::JsonQuoted(ca.RootFile()) + R"(,"tls_pins":[)" + pins + "]");
    auto sat = RunSatellite({"-config", "c.json"}, dir);
    if (c.connects) {
      EXPECT_TRUE(sat->WaitForLine(kConnected, 20s));
      continue;
    }
    // The error names every key of the verified chain, so that the operator sees what changed.
    EXPECT_TRUE(sat->WaitForLine(
        "Connection error: dial failed: tls: no key of the hub's certificate chain matches a "
        "pinned key; the chain's keys are " +
            ca.leaf.Pin() + ", " + ca.intermediate.Pin() + ", " + ca.root.Pin() + ".",
        20s));
    EXPECT_EQ(sat->CountLines(kConnected), 0u);
  }

  // A self-signed hub trusted by its key alone: the chain is not verified, the key is.
  TestCert self = TestCert::SelfSigned("self-signed hub", {"elsewhere.example"});
  auto lone = StartTlsHub(ca.dir, self, {});
  TempDir d1, d2;
  auto trusted = RunSatellite(
      {"-hub", lone->URL(), "-key", "", "-insecure", "-tls-pin", " " + self.Pin() + " ,"}, d1);
  EXPECT_TRUE(trusted->WaitForLine(
      "The hub's TLS certificate chain is not verified (-insecure / insecure_skip_verify): the "
      "hub is trusted by its pinned key alone (tls_pins / -tls-pin)",
      20s));
  EXPECT_TRUE(trusted->WaitForLine(kConnected, 20s));
  EXPECT_EQ(trusted->CountLines("WARNING: TLS certificate verification is disabled"), 0u);
  auto refused =
      RunSatellite({"-hub", lone->URL(), "-key", "", "-insecure", "-tls-pin", ca.leaf.Pin()}, d2);
  EXPECT_TRUE(refused->WaitForLine(
      "Connection error: dial failed: tls: the hub's key " + self.Pin() + " matches no pinned key.",
      20s));
  EXPECT_EQ(refused->CountLines(kConnected), 0u);
}

TEST(TrustE2E, ShowHubCerts) {
  PrivateCA ca;
  auto hub = StartTlsHub(ca.dir, ca.leaf, {&ca.intermediate, &ca.root});
  TempDir dir;
  const std::string url = ByName(*hub);
  CommandRun untrusted = RunSatelliteCommand(dir.path(), {"-show-hub-certs", url});
  EXPECT_EQ(untrusted.status, 1) << untrusted.err;
  for (const TestCert* c : {&ca.leaf, &ca.intermediate, &ca.root}) {
    EXPECT_NE(untrusted.out.find("pin        " + c->Pin() + "\n"), std::string::npos)
        << untrusted.out;
  }
  EXPECT_NE(untrusted.out.find("The hub at " + url +
                               " presented 3 certificates, its own first:\n"
                               "\n0  subject    CN=hub.kestrovan.test\n"
                               "   issuer     CN=Kestrovan Test Intermediate\n"),
            std::string::npos)
      << untrusted.out;
  EXPECT_NE(untrusted.out.find("\nNot trusted under the current TLS settings: tls: failed to "
                               "verify certificate: x509: certificate signed by unknown "
                               "authority\n"),
            std::string::npos)
      << untrusted.out;

  CommandRun trusted =
      RunSatelliteCommand(dir.path(), {"-tls-ca-file", ca.RootFile(), "-show-hub-certs", url});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_NE(trusted.out.find("\nTrusted under the current TLS settings: the chain verifies "
                             "against the CA file " +
                             ca.RootFile() + " for the name localhost\n"),
            std::string::npos)
      << trusted.out;

  // The same from a configuration file, with a pin the hub does not match.
  WriteConfig(dir, url,
              R"("tls_ca_file":)" + testenv::JsonQuoted(ca.RootFile()) + R"(,"tls_pins":[)" +
                  testenv::JsonQuoted(TestCert::Root("Stranger").Pin()) + "]");
  CommandRun mismatch =
      RunSatelliteCommand(dir.path(), {"-config", "c.json", "-show-hub-certs", url});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.out.find("Not trusted under the current TLS settings: tls: no key of the "
                              "hub's certificate chain matches a pinned key"),
            std::string::npos)
      << mismatch.out;

  struct Usage {
    std::vector<std::string> args;
    std::string err;
  } usage[] = {
      {{"-show-hub-certs", "ws://127.0.0.1:1/ws"},
       "kestrovan-satellite: -show-hub-certs needs a wss:// URL, not \"ws://127.0.0.1:1/ws\"\n"},
      {{"-show-hub-certs", ""},
       "kestrovan-satellite: -show-hub-certs needs a wss:// URL, not \"\"\n"},
      {{"-tls-pin", "sha256/x", "-show-hub-certs", url},
       "kestrovan-satellite: -tls-pin: invalid pin \"sha256/x\": not standard Base64\n"},
  };
  for (const auto& u : usage) {
    CommandRun r = RunSatelliteCommand(dir.path(), u.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, u.err);
  }
  CommandRun closed = RunSatelliteCommand(
      dir.path(), {"-show-hub-certs", "wss://127.0.0.1:" + std::to_string(ClosedPort()) + "/ws"});
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("no TLS handshake with"), std::string::npos) << closed.err;

  // The hub completed TLS handshakes and never saw an upgrade request: no token, no signature.
  EXPECT_TRUE(hub->Attempts().empty());
  EXPECT_TRUE(hub->Connections().empty());
}

// The hub moves to a certificate of a new CA; the satellite's CA file is replaced and SIGHUP
// reconnects it without a restart. A reload with a broken CA file keeps the link. A CA file
// replaced on disk is not read until a reload is accepted: one refused for another reason (a
// malformed pin) leaves the old trust in force, and the next dial uses it.
TEST(TrustE2E, RotationBySighup) {
  PrivateCA ca;
  auto hub = StartTlsHub(ca.dir, ca.leaf, {&ca.intermediate});
  const uint16_t port = hub->port();
  TempDir dir;
  const std::string ca_file = dir.File("hub-ca.pem");
  ASSERT_TRUE(WriteFileTruncate(ca_file, ca.root.CertPEM(), 0644).ok());
  WriteConfig(dir, ByName(*hub), R"("tls_ca_file":"hub-ca.pem")");
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat->WaitForLine(kConnected, 20s));

  TestCert new_root = TestCert::Root("Kestrovan Test Root 2027");
  TestCert new_leaf = TestCert::Leaf("hub.kestrovan.test", {"localhost"}, new_root);
  hub->Stop();
  hub = StartTlsHub(ca.dir, new_leaf, {}, port);
  // Refused while the old CA is in force; the pauses grow, so the file and the signal below
  // meet a satellite between attempts.
  ASSERT_TRUE(sat->WaitForLine("certificate signed by unknown authority. Switched target Hub to " +
                                   ByName(*hub) + ". Reconnecting in 4s...",
                               30s));
  ASSERT_TRUE(WriteFileTruncate(ca_file, new_root.CertPEM(), 0644).ok());
  sat->Signal(SIGHUP);
  auto reloaded = sat->WaitForLine(
      "Reloaded configuration from c.json: changed tls_ca_file; reconnecting to the Hub", 20s);
  ASSERT_TRUE(reloaded);
  ASSERT_TRUE(WaitForConnection(*hub, 1, 20s));
  EXPECT_TRUE(sat->WaitForLine(kConnected, 20s, *reloaded)) << "the same process, reconnected";

  ASSERT_TRUE(WriteFileTruncate(ca_file, "-----BEGIN CERTIFICATE-----\nnot base64\n", 0644).ok());
  sat->Signal(SIGHUP);
  EXPECT_TRUE(sat->WaitForLine(
      "Reloading configuration from c.json failed, running on unchanged: config field "
      "'tls_ca_file': hub-ca.pem: PEM block 1 is malformed",
      20s));
  auto status = hub->Call("agent_status", "", 20s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_NE(status->find("\"connected\":true"), std::string::npos);
  EXPECT_EQ(hub->Connections().size(), 1u);

  // A CA file of another root on disk, and a reload refused for a malformed pin: after a drop,
  // the satellite comes back with the trust it had.
  TestCert third_root = TestCert::Root("Kestrovan Test Root 2028");
  TestCert third_leaf = TestCert::Leaf("hub.kestrovan.test", {"localhost"}, third_root);
  ASSERT_TRUE(WriteFileTruncate(ca_file, third_root.CertPEM(), 0644).ok());
  WriteConfig(dir, ByName(*hub), R"("tls_ca_file":"hub-ca.pem","tls_pins":["sha1/AAAA"])");
  size_t before = sat->LineCount();
  sat->Signal(SIGHUP);
  ASSERT_TRUE(sat->WaitForLine(
      "Reloading configuration from c.json failed, running on unchanged: config field "
      "'tls_pins': invalid pin \"sha1/AAAA\": a pin begins with \"sha256/\"",
      20s, before));
  const size_t refused = sat->CountLines("certificate signed by unknown authority");
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(WaitForConnection(*hub, 2, 30s)) << "the old trust still in force";
  EXPECT_EQ(sat->CountLines("certificate signed by unknown authority"), refused);

  // The hub moves to the third root: refused while the old trust is in force, whatever the file
  // on disk says; rotated, then reloaded, the satellite follows.
  hub->Stop();
  hub = StartTlsHub(ca.dir, third_leaf, {}, port);
  before = sat->LineCount();
  ASSERT_TRUE(sat->WaitForLine("certificate signed by unknown authority", 30s, before));
  WriteConfig(dir, ByName(*hub), R"("tls_ca_file":"hub-ca.pem")");
  sat->Signal(SIGHUP);
  ASSERT_TRUE(sat->WaitForLine(
      "Reloaded configuration from c.json: changed tls_ca_file; reconnecting to the Hub", 20s,
      before));
  ASSERT_TRUE(WaitForConnection(*hub, 1, 30s));
  EXPECT_EQ(sat->CountLines("changed on disk"), 0u);
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

// A hub certificate that expires within two weeks is logged once per connection, and the
// status record shows the hub's certificate.
TEST(TrustE2E, ExpiringCertificateAndStatus) {
  PrivateCA ca;
  TestCert short_lived =
      TestCert::Leaf("hub.kestrovan.test", {"localhost"}, ca.intermediate, std::chrono::hours(72));
  auto hub = StartTlsHub(ca.dir, short_lived, {&ca.intermediate});
  TempDir dir;
  WriteConfig(dir, ByName(*hub), R"("tls_ca_file":)" + testenv::JsonQuoted(ca.RootFile()));
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  const std::string not_after = short_lived.NotAfter();
  const std::string warning =
      "WARNING: the hub's certificate for localhost expires on " + not_after;
  ASSERT_TRUE(sat->WaitForLine(warning, 20s));

  auto answer = hub->Call("agent_status", "", 20s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  const std::string record =
      "\"hub_certificate\":{\"subject\":\"CN=hub.kestrovan.test\","
      "\"issuer\":\"CN=Kestrovan Test Intermediate\",\"not_after\":\"" +
      not_after + "\",\"pin\":\"" + short_lived.Pin() + "\"}";
  EXPECT_NE(answer->find(record), std::string::npos) << *answer;
  EXPECT_TRUE(testenv::WaitUntil(
      [&] {
        return testenv::FileText(dir.File("kestrovan-satellite-status.json")).find(record) !=
               std::string::npos;
      },
      20s));
  CommandRun status = RunSatelliteCommand(dir.path(), {"-status"});
  EXPECT_EQ(status.status, 0);
  // Whole days left: three within the second the certificate was made, two after it.
  const std::string shown = "CN=hub.kestrovan.test, expires " + not_after;
  std::string value = "<absent>";
  if (size_t at = status.out.find("\nhub_certificate "); at != std::string::npos) {
    const size_t from = status.out.find_first_not_of(' ', at + 16);
    value = status.out.substr(from, status.out.find('\n', from) - from);
  }
  EXPECT_TRUE(value == shown + " (in 2 days)" || value == shown + " (in 3 days)") << status.out;

  // Once per connection: the next connection says it again.
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(WaitForConnection(*hub, 2, 30s));
  ASSERT_TRUE(sat->WaitForLine(warning, 20s, *sat->WaitForLine(warning, 1s) + 1));
  EXPECT_EQ(sat->CountLines("expires on"), 2u);

  // Over ws:// there is no certificate.
  auto plain = StartHub();
  TempDir plain_dir;
  auto ws = RunSatellite({"-hub", plain->URL(), "-key", ""}, plain_dir);
  ASSERT_TRUE(WaitForConnection(*plain, 1));
  auto plain_status = plain->Call("agent_status", "", 20s);
  ASSERT_TRUE(plain_status.ok());
  EXPECT_NE(plain_status->find("\"hub_certificate\":null"), std::string::npos) << *plain_status;
  EXPECT_EQ(ws->CountLines("expires on"), 0u);
}

// A ws:// URL to a host that is not loopback is refused everywhere unless cleartext is allowed;
// loopback hubs are unchanged.
TEST(TrustE2E, NoCleartextToARemoteHub) {
  TempDir dir;
  CommandRun by_flag = RunSatelliteCommand(dir.path(), {"-hub", "ws://hub.invalid:8080/ws"});
  EXPECT_EQ(by_flag.status, 1);
  EXPECT_NE(
      by_flag.err.find(std::string("Error in the command line: -hub: ") + kCleartextRefusal + "\n"),
      std::string::npos)
      << by_flag.err;
  EXPECT_FALSE(Stat(dir.File("kestrovan-satellite.key")).ok()) << "refused before anything";

  WriteConfig(dir, "wss://hub.example.com/ws, ws://hub.invalid:8080/ws");
  CommandRun by_file = RunSatelliteCommand(dir.path(), {"-config", "c.json"});
  EXPECT_EQ(by_file.status, 1);
  // The start says what -check-config says.
  EXPECT_NE(by_file.err.find(std::string("config field 'hub_url': ") + kCleartextRefusal + "\n"),
            std::string::npos)
      << by_file.err;
  CommandRun checked = RunSatelliteCommand(dir.path(), {"-check-config", "-config", "c.json"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.err, std::string("config field 'hub_url': ") + kCleartextRefusal + "\n");
  for (const std::vector<std::string>& allowed :
       {std::vector<std::string>{"-check-config", "-config", "c.json", "-allow-cleartext"}}) {
    CommandRun ok = RunSatelliteCommand(dir.path(), allowed);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("allow_cleartext       true\n"), std::string::npos) << ok.out;
  }

  // A loopback hub by address and by name: no word about cleartext.
  auto hub = StartHub();
  TempDir running;
  WriteConfig(running, hub->URL() + ",ws://localhost:" + std::to_string(hub->port()) + "/ws");
  auto sat = RunSatellite({"-config", "c.json"}, running);
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(WaitForConnection(*hub, 2, 30s));
  EXPECT_EQ(sat->CountLines("Connecting to Hub at ws://localhost:"), 1u);
  EXPECT_EQ(sat->CountLines("without encryption"), 0u);

  // The hub may not move the satellite there, nor may a reload.
  auto answer = hub->Call("update_failover_urls", R"(["ws://hub.invalid:8080/ws"])", 20s);
  ASSERT_TRUE(answer.ok());
  EXPECT_NE(answer->find(R"("error":{"code":-32602,"message":"Invalid params","data":)" +
                         testenv::JsonQuoted(kCleartextRefusal) + "}"),
            std::string::npos)
      << *answer;
  WriteConfig(running, "ws://hub.invalid:8080/ws");
  sat->Signal(SIGHUP);
  EXPECT_TRUE(sat->WaitForLine(
      std::string("Reloading configuration from c.json failed, running on unchanged: config "
                  "field 'hub_url': ") +
          kCleartextRefusal,
      20s));
  EXPECT_EQ(hub->Connections().size(), 2u);
  EXPECT_EQ(hub->OpenConnections(), 1u);
  EXPECT_EQ(sat->CountLines("hub.invalid"), 2u) << "named in the two refusals only";

  // Allowed, every dial says so. (The proxy's tunnel ends at the loopback hub.)
  ConnectProxy proxy;
  TempDir allowed_dir;
  const std::string remote = "ws://hub.test:" + std::to_string(hub->port()) + "/ws";
  auto lax = RunSatellite(
      {"-hub", remote, "-key", "", "-allow-cleartext"}, allowed_dir,
      {"HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port()), "NO_PROXY=", "no_proxy="});
  const std::string warning = "WARNING: connecting to " + remote +
                              " without encryption; the token and every job travel in clear text";
  ASSERT_TRUE(WaitForConnection(*hub, 3));
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(WaitForConnection(*hub, 4, 30s));
  EXPECT_EQ(lax->CountLines(warning), 2u);
  EXPECT_EQ(lax->CountLines("Connecting to Hub at " + remote), 2u);
}

// A reload that changes the trust keeps a failover list the hub pushed while every URL of it is
// still allowed; once one is refused (cleartext withdrawn), the configured list takes its place
// and the log says so, instead of a list that can only fail.
TEST(TrustE2E, AReloadDropsAPushedListItNoLongerAllows) {
  auto hub = StartHub();
  const std::string by_name = "ws://localhost:" + std::to_string(hub->port()) + "/ws";
  TempDir dir;
  WriteConfig(dir, hub->URL(), R"("allow_cleartext":true)");
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  auto reload = [&](const std::string& extra, const std::string& want) {
    WriteConfig(dir, hub->URL(), extra);
    size_t before = sat->LineCount();
    sat->Signal(SIGHUP);
    return sat->WaitForLine(want, 20s, before);
  };
  struct Case {
    std::string pushed;                  // the list the hub pushes, as JSON
    std::string next;                    // the URL dialled after the reload
    std::optional<std::string> dropped;  // the refused URL named in the line
  } cases[] = {
      {R"([")" + by_name + R"("])", by_name, std::nullopt},
      {R"(["ws://hub.invalid:8080/ws",")" + by_name + R"("])", hub->URL(),
       "ws://hub.invalid:8080/ws"},
  };
  size_t conns = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushed);
    if (conns > 1) {
      ASSERT_TRUE(reload(R"("allow_cleartext":true)", "changed allow_cleartext; reconnecting"));
      ASSERT_TRUE(WaitForConnection(*hub, ++conns, 30s));
    }
    auto answer = hub->Call("update_failover_urls", c.pushed, 20s);
    ASSERT_TRUE(answer.ok() && answer->find("\"success\"") != std::string::npos);
    auto reloaded =
        reload("", "Reloaded configuration from c.json: changed allow_cleartext; reconnecting");
    ASSERT_TRUE(reloaded);
    ASSERT_TRUE(WaitForConnection(*hub, ++conns, 30s));
    ASSERT_TRUE(sat->WaitForLine("Connecting to Hub at " + c.next + "...", 5s, *reloaded));
    const std::string dropped = "Dropped the failover Hub list from server: invalid hub URL ";
    if (c.dropped) {
      EXPECT_TRUE(
          sat->WaitForLine(dropped + "\"" + *c.dropped +
                               "\": ws:// to a host that is "
                               "not loopback carries the token and every job in clear text; "
                               "use a wss:// URL, or allow cleartext (\"allow_cleartext\": "
                               "true, or -allow-cleartext); back to the configured list [" +
                               hub->URL() + "]",
                           1s));
    } else {
      EXPECT_EQ(sat->CountLines(dropped), 0u);
    }
  }
  EXPECT_EQ(sat->CountLines("Connecting to Hub at ws://hub.invalid"), 0u);
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

}  // namespace
}  // namespace kestrovan
