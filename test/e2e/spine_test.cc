// The satellite binary against the bundled hub: start-up, identity, failover and the connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/crypto/keys.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/support/connect_proxy.h"
#include "test/support/hub_rig.h"
#include "test/support/satellite_process.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// Seconds since the Unix epoch of a log line's prefix, at one-second resolution; for gaps of
// several seconds the wall clock of the lines is what the operator sees.
int SecondsOfDay(const std::string& line) {
  // Log lines begin with "YYYY/MM/DD HH:MM:SS ", so the time starts at offset 11. "01:02:03" gives
  // 3600 + 120 + 3 = 3723, counted from midnight. The line must hold at least 11 characters.
  int h = 0, m = 0, s = 0;
  sscanf(line.c_str() + 11, "%d:%d:%d", &h, &m, &s);
  return h * 3600 + m * 60 + s;
}

// Logged once for each established session, so tests wait for it to know the satellite is up and
// count it to prove that it never connected or never reconnected.
const char kConnected[] = "Connected successfully to Hub. Session established.";

TEST(Spine, CreatesKeysSignsHandshakeAndStopsGracefully) {
  auto hub = StartHub();
  TempDir dir;
  const std::string token = "s3cret-token-value";
  auto sat = RunSatellite({"-hub", hub->URL(), "-token", token}, dir);
  ASSERT_TRUE(sat->WaitForLine(kConnected, 20s));

  // The seven-line banner, each line its own entry.
  auto msgs = sat->Messages();
  auto banner = std::find(msgs.begin(), msgs.end(), "Generated key pair successfully:");
  ASSERT_NE(banner, msgs.end());
  // Guards the indexing below, which reads up to banner[6].
  ASSERT_GE(msgs.end() - banner, 7);
  EXPECT_EQ(banner[1], "  Private Key: kestrovan-satellite.key");
  EXPECT_EQ(banner[2], "  Public Key:  kestrovan-satellite.key.pub");
  EXPECT_EQ(banner[3], "  Base64 Public Key for registration:");
  EXPECT_EQ(banner[4], "  " + std::string(50, '='));
  // Two spaces of indent, then the Base64 form of a 32-byte Ed25519 public key: 11 groups of three
  // bytes, the last one padded, at four characters each make 44.
  EXPECT_EQ(banner[5].size(), 2u + 44u);
  EXPECT_EQ(banner[6], banner[4]);
  // Kept without the indent, to compare with the header of this connection and with that of the
  // second start.
  const std::string pub_b64 = banner[5].substr(2);
  EXPECT_EQ(msgs.front(),
            "Agent private key file kestrovan-satellite.key not found. Generating a new Ed25519 "
            "key pair...");

  struct stat st {};
  ASSERT_EQ(stat(dir.File("kestrovan-satellite.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.File("kestrovan-satellite.key.pub").c_str(), &st), 0);
  // Looks at the group and other bits only. 0044 and 0022 have no bit in common, so the expected
  // value stays 0044: both may read and neither may write.
  EXPECT_EQ(st.st_mode & 0077, 0044u & ~(0022u)) << "public key readable by everybody";

  // The satellite's log line comes from its own side; this waits until the hub has the connection
  // too, before its records are read.
  ASSERT_TRUE(WaitForConnection(*hub, 1));
  auto attempts = hub->Attempts();
  ASSERT_EQ(attempts.size(), 1u);
  const auto& h = attempts[0].headers;
  EXPECT_EQ(h.at("X-Agent-Token"), token);
  EXPECT_EQ(h.at("X-Agent-Id"), "satellite-site-a");
  EXPECT_EQ(h.at("X-Agent-Publickey"), pub_b64);
  // A 64-byte Ed25519 signature takes 22 groups of four Base64 characters, which is 88. The
  // timestamp on the next line is Unix time in seconds, ten digits long.
  EXPECT_EQ(h.at("X-Agent-Signature").size(), 88u);
  EXPECT_EQ(h.at("X-Agent-Timestamp").size(), 10u);
  EXPECT_TRUE(attempts[0].signature_ok);
  // Verifies the signature again here, apart from the hub's own verdict, with the key printed in
  // the banner. This pins the signed text as the agent id, a colon and the timestamp exactly as
  // sent.
  EXPECT_TRUE(VerifySignature(*Base64Decode(pub_b64),
                              "satellite-site-a:" + h.at("X-Agent-Timestamp"),
                              h.at("X-Agent-Signature")));

  // The first run is stopped with SIGINT and the second with SIGTERM; both must end with status 0.
  sat->Signal(SIGINT);
  EXPECT_EQ(sat->WaitExit(20s), 0);
  EXPECT_EQ(sat->CountLines("Received shutdown signal. Stopping satellite gracefully..."), 1u);
  EXPECT_EQ(sat->CountLines("Agent stopped gracefully."), 1u);
  EXPECT_EQ(sat->CountLines(token), 0u) << "the token must never be logged";

  // A second start loads the same key.
  auto again = RunSatellite({"-hub", hub->URL(), "-token", token}, dir);
  ASSERT_TRUE(again->WaitForLine(kConnected, 20s)) << ::testing::PrintToString(again->Lines());
  // The hub's count includes connections that have ended, so the second run is number 2 although
  // the first is gone.
  ASSERT_TRUE(WaitForConnection(*hub, 2));
  EXPECT_EQ(again->CountLines("Loaded agent private key from kestrovan-satellite.key"), 1u);
  EXPECT_EQ(again->CountLines("Generated key pair"), 0u);
  // The same public key as in the first run proves that the key file was reused and not written
  // anew.
  EXPECT_EQ(hub->Attempts().back().headers.at("X-Agent-Publickey"), pub_b64);
  again->Signal(SIGTERM);
  EXPECT_EQ(again->WaitExit(20s), 0);
}

TEST(Spine, ConfigWithoutKeySendsNoSignature) {
  HubOptions opts;
  opts.token = "tok";
  auto hub = StartHub(opts);
  TempDir dir;
  // The additional "comment" member shows that an unknown field does not stop the file from
  // loading.
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"),
                                R"({"hub_url":")" + hub->URL() +
                                    R"(","auth_token":"tok","agent_id":"site-b","comment":"x"})",
                                0600)
                  .ok());
  // Flags other than -config have no effect with a configuration file.
  auto sat =
      RunSatellite({"-config", "c.json", "-hub", "ws://127.0.0.1:1/ws", "-key", "other.key"}, dir);
  // Reaching the hub proves that the file's address won: the one given with -hub is a different
  // port.
  ASSERT_TRUE(sat->WaitForLine(kConnected, 20s));
  EXPECT_TRUE(sat->WaitForLine("Loading configuration from file: c.json", 1s));
  EXPECT_TRUE(sat->WaitForLine("Starting kestrovan-satellite \"site-b\"...", 1s));
  const auto h = hub->Attempts().at(0).headers;
  EXPECT_EQ(h.at("X-Agent-Id"), "site-b");
  // Header counts are never negative, so a sum of zero means that none of the three was sent.
  EXPECT_EQ(
      h.count("X-Agent-Signature") + h.count("X-Agent-Timestamp") + h.count("X-Agent-Publickey"),
      0u);
  // Without a key in the configuration no key pair may be created, neither at the path given by
  // the ignored flag nor at the default one.
  EXPECT_FALSE(Stat(dir.File("other.key")).ok());
  EXPECT_FALSE(Stat(dir.File("kestrovan-satellite.key")).ok());
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

TEST(Spine, StartupFailuresEndWithTheirStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // An empty name means that no file is written. An empty content with a name set writes an
    // empty file, which is how the EOF case comes about.
    std::string file, contents;  // a file to create first
    std::string want;            // the last line of standard error
    int status;
  } cases[] = {
      {"missing config",
       {"-config", "none.json"},
       "",
       "",
       "Error loading config file: failed to open config file: open none.json: no such file or "
       "directory",
       1},
      {"empty config",
       {"-config", "c.json"},
       "c.json",
       "",
       "Error loading config file: failed to decode config JSON: EOF",
       1},
      {"not json",
       {"-config", "c.json"},
       "c.json",
       "hello",
       "Error loading config file: failed to decode config JSON: invalid character 'h' looking "
       "for beginning of value",
       1},
      {"wrong type",
       {"-config", "c.json"},
       "c.json",
       R"({"hub_url":5,"agent_id":"a"})",
       "Error loading config file: failed to decode config JSON: json: cannot unmarshal number "
       "into Go struct field Config.hub_url of type string",
       1},
      {"no required fields",
       {"-config", "c.json"},
       "c.json",
       "{}",
       "Error loading config file: config field 'hub_url' is required",
       1},
      {"no agent id",
       {"-config", "c.json"},
       "c.json",
       R"({"hub_url":"ws://x"})",
       "Error loading config file: config field 'agent_id' is required",
       1},
      {"damaged key",
       {"-key", "k.key"},
       "k.key",
       "not a key",
       "Failed to load agent private key: invalid PEM block type or empty file",
       1},
      {"key is a folder",
       {"-key", "."},
       "",
       "",
       "Failed to load agent private key: read .: is a directory",
       1},
      {"unknown flag", {"-bogus"}, "", "", "flag provided but not defined: -bogus", 2},
      {"missing value", {"-hub"}, "", "", "flag needs an argument: -hub", 2},
      {"bad boolean",
       {"--insecure=maybe"},
       "",
       "",
       "invalid boolean value \"maybe\" for -insecure: parse error",
       2},
      {"help", {"-help"}, "", "", "  -token string", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.file.empty()) {
      // Relative names in the arguments, such as c.json, refer to this folder, so the file has to
      // exist before the satellite starts.
      ASSERT_TRUE(WriteFileTruncate(dir.File(c.file), c.contents, 0600).ok());
    }
    auto sat = RunSatellite(c.args, dir);
    EXPECT_EQ(sat->WaitExit(20s), c.status);
    // Exit and end of output are separate events, and text can still be in the pipe after the
    // process is gone. Reading the lines before this could miss the last one.
    ASSERT_TRUE(sat->WaitOutputClosed(20s));
    auto lines = sat->Lines();
    ASSERT_FALSE(lines.empty());
    if (c.status == 1) {
      // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. Only these
      // status 1 cases compare the very last line; the others below accept the wanted line
      // anywhere, because the usage text surrounds it.
      EXPECT_EQ(lines.back().substr(20), c.want);  // log lines carry the date and time
      continue;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.want), lines.end());
    // One known flag line stands for the whole usage text, which is printed for a bad command line
    // and for -help alike.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  -token string"), lines.end()) << "usage";
    // Command-line outcomes print before anything is logged.
    for (const auto& l : lines) EXPECT_FALSE(l.size() > 8 && l[4] == '/' && l[7] == '/') << l;
  }
}

TEST(Spine, FailoverAlternatesWithDoublingPauses) {
  // Nothing listens on either port, so each dial is refused at once and the time between attempts
  // is almost all pause.
  uint16_t a = ClosedPort(), b = ClosedPort();
  TempDir dir;
  // The stray spaces, the tab and the empty entry between the commas test the list parsing:
  // exactly two clean addresses must come out, or the order checked below would not hold.
  auto sat = RunSatellite({"-hub", " " + Url(a) + " , ,\t" + Url(b) + " "}, dir);
  std::vector<size_t> connecting;
  size_t from = 0;
  for (int i = 0; i < 4; i++) {
    auto idx = sat->WaitForLine("Connecting to Hub at", 30s, from);
    ASSERT_TRUE(idx);
    connecting.push_back(*idx);
    // Continues after the line just found; otherwise each wait would return the first attempt
    // again.
    from = *idx + 1;
  }
  auto lines = sat->Lines();
  EXPECT_NE(lines[connecting[0]].find(Url(a)), std::string::npos);
  EXPECT_NE(lines[connecting[1]].find(Url(b)), std::string::npos);
  EXPECT_NE(lines[connecting[2]].find(Url(a)), std::string::npos);
  EXPECT_NE(lines[connecting[3]].find(Url(b)), std::string::npos);
  const char* pauses[] = {"Reconnecting in 1s...", "Reconnecting in 2s...",
                          "Reconnecting in 4s..."};
  for (int i = 0; i < 3; i++) {
    // The error must be the line directly after its attempt, with nothing logged between them.
    const std::string& err = lines[connecting[i] + 1];
    EXPECT_NE(err.find("Connection error: dial failed: dial tcp 127.0.0.1:"), std::string::npos)
        << err;
    // The message names the next target, not the one that failed: after attempts 0 and 2, which
    // went to the first address, it is the second, and after attempt 1 the first again.
    EXPECT_NE(
        err.find("connect: connection refused. Switched target Hub to " + Url(i % 2 == 0 ? b : a)),
        std::string::npos)
        << err;
    EXPECT_NE(err.find(pauses[i]), std::string::npos) << err;
  }
  // The pauses between attempts, as the log's clock shows them.
  int gap1 = SecondsOfDay(lines[connecting[2]]) - SecondsOfDay(lines[connecting[1]]);
  int gap2 = SecondsOfDay(lines[connecting[3]]) - SecondsOfDay(lines[connecting[2]]);
  EXPECT_GE(gap1, 1);
  EXPECT_LE(gap1, 3);
  EXPECT_GE(gap2, 3);
  EXPECT_LE(gap2, 5);
}

TEST(Spine, PauseIsOneSecondAfterAConnectionThatWasUp) {
  HubOptions refusing;
  // The first hub turns the handshake away, which moves the satellite to the second and uses up
  // the first 1 s pause. A pause that kept doubling would therefore be 2 s next.
  refusing.refuse_status = 401;
  auto a = StartHub(refusing);
  auto b = StartHub();
  TempDir dir;
  auto sat = RunSatellite({"-hub", a->URL() + "," + b->URL()}, dir);
  ASSERT_TRUE(sat->WaitForLine(
      "Connection error: dial failed with status 401 Unauthorized (401): websocket: bad handshake. "
      "Switched target Hub to " +
          b->URL() + ". Reconnecting in 1s...",
      20s));
  ASSERT_TRUE(WaitForConnection(*b, 1));
  // The hub says something on the connection (a request, answered): it was up, although it lasted
  // less than 30 s.
  ASSERT_TRUE(b->Call("nosuch", "", 20s).ok());
  // Taken before the close is sent, so the measured gap covers the closing as well as the pause.
  auto start = Clock::now();
  ASSERT_TRUE(b->CloseLatest(1000, "bye").ok());
  auto closed = sat->WaitForLine(
      "Connection error: websocket: close 1000 (normal): bye. Switched target Hub to " + a->URL() +
          ". Reconnecting in 1s...",
      20s);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(a->WaitFor([&] { return a->Attempts().size() >= 2; }, 20s));
  // Refused handshakes count as attempts too: entry 0 is the 401 at the start and entry 1 is the
  // return after the close.
  auto gap = a->Attempts()[1].when - start;
  EXPECT_GE(gap, 900ms);
  EXPECT_LT(gap, 2500ms);
  EXPECT_EQ(sat->CountLines("Connection closed unexpectedly: websocket: close 1000 (normal): bye"),
            1u);
}

TEST(Spine, ReadLimitCloseCodesAndDrops) {
  auto hub = StartHub();
  TempDir dir;
  auto sat = RunSatellite({"-hub", hub->URL()}, dir);
  ASSERT_TRUE(WaitForConnection(*hub, 1));

  // A request of exactly the limit is handed on; one byte more ends the connection.
  auto sized = [](size_t total, const std::string& id) {
    std::string head = R"({"jsonrpc":"2.0","method":"nosuch","params":")";
    std::string tail = R"(","id":")" + id + R"("})";
    // Pads the params string so that the whole message is exactly total bytes. For the id "fits"
    // the head is 45 bytes and the tail 14, so 524288 needs 524229 fillers. The total must not be
    // less than head and tail together, as the unsigned subtraction would wrap.
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  // 524288 bytes is 512 KiB. An answer with this id proves that the message passed the read limit
  // and was handled, though its method is unknown.
  ASSERT_TRUE(hub->Send(sized(524288, "fits")).ok());
  EXPECT_TRUE(hub->WaitForMessage(
      [](const HubMessage& m) { return m.payload.find("\"id\":\"fits\"") != std::string::npos; },
      20s));
  ASSERT_TRUE(hub->Send(sized(524289, "too-big")).ok());
  EXPECT_TRUE(sat->WaitForLine("Read error: websocket: read limit exceeded", 20s));

  struct Case {
    // Run later, inside the loop, so "latest" means the connection that is open at that time and
    // not the one open when the table is built.
    std::function<Status()> act;
    std::string want;
  } cases[] = {
      {[&] { return hub->CloseLatest(1001, ""); },
       "Read error: websocket: close 1001 (going away)"},
      {[&] { return hub->CloseLatest(4000, "custom"); },
       "Connection closed unexpectedly: websocket: close 4000: custom"},
      {[&] { return hub->DropLatest(); },
       "Read error: websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  // Each case ends the connection it uses, so the next has to wait for one more: the cases run on
  // connections 2, 3 and 4.
  size_t conns = 2;  // the read limit ended the first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(WaitForConnection(*hub, conns));
    // Taken before the action, so that only lines logged after it can satisfy the wait.
    size_t before = sat->Lines().size();
    ASSERT_TRUE(c.act().ok());
    EXPECT_TRUE(sat->WaitForLine(c.want, 20s, before));
    conns++;
  }
}

TEST(Spine, StopDuringPauseEndsAtOnce) {
  TempDir dir;
  auto sat = RunSatellite({"-hub", Url(ClosedPort())}, dir);
  // By the doubling this is the third pause, the first one long enough to tell an interrupted wait
  // from one that ran out.
  ASSERT_TRUE(sat->WaitForLine("Reconnecting in 4s...", 30s));
  auto start = Clock::now();
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
  // The limit is below the 4 s pause, so the satellite passes only if the signal cuts the pause
  // short.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(sat->CountLines("Agent stopping..."), 0u);
  EXPECT_EQ(sat->CountLines("Agent stopped gracefully."), 1u);
}

TEST(Spine, SelfSignedHubRefusedUnlessInsecure) {
  TempDir certs;
  ChildSpec gen;
  gen.path = *LookPath("openssl");
  gen.argv = {"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-days",
              "2",
              "-subj",
              "/CN=localhost",
              "-addext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1",
              "-keyout",
              certs.File("key.pem"),
              "-out",
              certs.File("cert.pem")};
  auto made = RunChild(Context::Background(), gen);
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->out : made.error().message());
  HubOptions opts;
  opts.tls_cert_file = certs.File("cert.pem");
  opts.tls_key_file = certs.File("key.pem");
  auto hub = StartHub(opts);
  // Confirms that the hub really serves TLS; over a plain connection neither satellite would check
  // a certificate.
  ASSERT_EQ(hub->URL().substr(0, 6), "wss://");

  // A folder each, so that the two satellites, which run at the same time, do not share a key
  // file.
  TempDir d1, d2;
  auto strict = RunSatellite({"-hub", hub->URL()}, d1);
  EXPECT_TRUE(strict->WaitForLine(
      "Connection error: dial failed: tls: failed to verify certificate: x509: self-signed "
      "certificate",
      20s));
  // The refusal has to come before the session: the error alone would not rule out an earlier
  // success.
  EXPECT_EQ(strict->CountLines(kConnected), 0u);

  auto lax = RunSatellite({"-hub", hub->URL(), "-insecure"}, d2);
  EXPECT_TRUE(lax->WaitForLine(
      "WARNING: TLS certificate verification is disabled (-insecure / insecure_skip_verify)", 20s));
  EXPECT_TRUE(lax->WaitForLine(kConnected, 20s));
}

TEST(Spine, ConnectsThroughAnHttpProxy) {
  auto hub = StartHub();
  ConnectProxy proxy;
  TempDir d1, d2;
  // The .test domain is reserved and does not resolve in public DNS, so the satellite can reach
  // this hub only if the proxy is handed the name.
  const std::string url = "ws://hub.test:" + std::to_string(hub->port()) + "/ws";
  const std::string proxy_env = "HTTP_PROXY=http://127.0.0.1:" + std::to_string(proxy.port());
  // A hub by name in clear text: allowed for the test (the tunnel ends on loopback).
  auto sat =
      RunSatellite({"-hub", url, "-allow-cleartext"}, d1, {proxy_env, "NO_PROXY=", "no_proxy="});
  ASSERT_TRUE(sat->WaitForLine(kConnected, 20s));
  auto requests = proxy.Requests();
  ASSERT_FALSE(requests.empty());
  // The request carries the host name and not an address, which shows that the satellite left the
  // lookup to the proxy.
  EXPECT_EQ(requests[0], "CONNECT hub.test:" + std::to_string(hub->port()) + " HTTP/1.1");

  // NO_PROXY exempts the host: the satellite then looks the name up itself, and fails.
  auto direct =
      RunSatellite({"-hub", url, "-allow-cleartext"}, d2, {proxy_env, "NO_PROXY=.test,hub.test"});
  EXPECT_TRUE(direct->WaitForLine("dial failed: dial tcp: lookup hub.test", 20s));
  // The count is unchanged, so the second satellite never contacted the proxy, not even as a
  // fallback after its own lookup failed.
  EXPECT_EQ(proxy.Requests().size(), requests.size());
}

// A hub that never pings loses the connection after the 60-second read deadline; one that pings
// every 20 seconds keeps it. Both run side by side to keep the wait to one minute.
TEST(Spine, ConnectionLivesOnTheHubsPings) {
  HubOptions pinging;
  pinging.ping_interval = 20s;
  HubOptions silent;
  silent.ping_interval = 0s;
  auto hp = StartHub(pinging);
  auto hs = StartHub(silent);
  TempDir d1, d2;
  auto kept = RunSatellite({"-hub", hp->URL()}, d1);
  auto lost = RunSatellite({"-hub", hs->URL()}, d2);
  ASSERT_TRUE(kept->WaitForLine(kConnected, 20s));
  auto connected = lost->WaitForLine(kConnected, 20s);
  ASSERT_TRUE(connected);
  // Started when the connected line has been seen, slightly after the deadline began to run, so
  // the lower bound below is 58 s and not 60.
  auto start = Clock::now();
  // Waits longer than the upper bound, so a late timeout is reported with its measured time
  // instead of as a missing line.
  auto timeout = lost->WaitForLine(": i/o timeout", 90s);
  ASSERT_TRUE(timeout);
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 58s);
  EXPECT_LE(elapsed, 63s);
  EXPECT_NE(lost->Lines()[*timeout].find("Read error: read tcp 127.0.0.1:"), std::string::npos);
  // The pinged satellite connected at about the same time, so by now it is past 60 seconds as
  // well, and a deadline its pings had failed to extend would have shown.
  std::this_thread::sleep_for(5s);  // past the deadline the silent hub's satellite had
  // Exactly one session line means that it never reconnected. The open connection on the hub's
  // side, checked last, rules out a loss the satellite has not noticed.
  EXPECT_EQ(kept->CountLines(kConnected), 1u);
  EXPECT_EQ(kept->CountLines("Read error"), 0u);
  EXPECT_EQ(hp->OpenConnections(), 1u);
}

}  // namespace
}  // namespace kestrovan
