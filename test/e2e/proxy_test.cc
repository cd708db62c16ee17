// The hub through the proxies sites put in the path, the real daemons from Debian's packages in
// a network namespace of the test's own: SOCKS5 through dante (with and without a user name and
// password) and microsocks, socks5h to a name only the proxy's side can resolve, HTTP CONNECT
// through squid with its refusals, and "hub_proxy" / -hub-proxy in place of the proxy
// variables. Which process holds the connection to the hub (`ss -tnp`) says whether it went
// through the proxy; a log line alone would not.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/platform/process.h"
#include "test/e2e/netlab.h"
#include "test/support/test_certs.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

constexpr char kDanted[] = "/usr/sbin/danted";
constexpr char kMicrosocks[] = "/usr/bin/microsocks";
constexpr char kSquid[] = "/usr/sbin/squid";
constexpr uint16_t kDantePort = 1080, kDanteUserPort = 1081, kMicrosocksPort = 1082;
constexpr uint16_t kSquidPort = 3128, kSquidAuthPort = 3129, kNoProxyPort = 3127;
constexpr char kPassword[] = "s3cret-Pw";  // never to be seen in a log line

// A system user for dante's username method (it checks the system's password file), removed
// when the object goes.
class SystemUser {
 public:
  static std::unique_ptr<SystemUser> Create(const std::string& name, const std::string& password) {
    auto run = [](const std::string& path, std::vector<std::string> argv) {
      ChildSpec c;
      c.path = path;
      c.argv = std::move(argv);
      c.timeout = 30s;
      auto r = RunChild(Context::Background(), c);
      return r.ok() && r->success();
    };
    if (!run("/usr/sbin/useradd",
             {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name})) {
      return nullptr;
    }
    std::unique_ptr<SystemUser> u(new SystemUser(name));
    if (!run("/bin/sh",
             {"sh", "-c", "printf '%s:%s\\n' \"$0\" \"$1\" | chpasswd", name, password})) {
      return nullptr;
    }
    return u;
  }
  ~SystemUser() {
    ChildSpec c;
    c.path = "/usr/sbin/userdel";
    c.argv = {"userdel", name_};
    c.timeout = 30s;
    (void)RunChild(Context::Background(), c);
  }
  const std::string& name() const { return name_; }

 private:
  explicit SystemUser(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class ProxyE2E : public NetLabTest {
 protected:
  // Skips the test when a daemon is not installed (CI installs them: scripts/install-deps.sh).
  bool Need(const char* program) {
    if (access(program, X_OK) == 0) return true;
    missing_ = program;
    return false;
  }
#define NEED(program)                                                    \
  do {                                                                   \
    if (!Need(program)) GTEST_SKIP() << missing_ << " is not installed"; \
  } while (0)

  std::unique_ptr<Daemon> StartDante(uint16_t port, bool username) {
    const std::string folder = OpenFolder("dante-" + std::to_string(port));
    const std::string conf =
        WriteFile("danted-" + std::to_string(port) + ".conf",
                  "logoutput: stderr\n"
                  "internal: " +
                      std::string(kLabAddress) + " port = " + std::to_string(port) +
                      "\n"
                      "external: lo\n"
                      "socksmethod: " +
                      (username ? "username" : "none") +
                      "\n"
                      "user.privileged: root\n"
                      "user.unprivileged: nobody\n"
                      "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                      "socks block { from: 0.0.0.0/0 to: 10.33.0.1/32 port = 9 }\n"
                      "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
    auto d = Daemon::Start(*ns_, {kDanted, "-f", conf, "-p", folder + "/danted.pid"}, port);
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? std::move(d).value() : nullptr;
  }

  // microsocks, with hosts as its /etc/hosts when not empty.
  std::unique_ptr<Daemon> StartMicrosocks(const std::string& hosts) {
    auto d = Daemon::Start(
        *ns_,
        {kMicrosocks, "-i", kLabAddress, "-p", std::to_string(kMicrosocksPort), "-b", kLabAddress},
        kMicrosocksPort, hosts);
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? std::move(d).value() : nullptr;
  }

  // squid: kSquidPort lets every CONNECT through but to port 9 (refused by an ACL: 403);
  // kSquidAuthPort wants the user "site" with kPassword (basic authentication: 407 without).
  std::unique_ptr<Daemon> StartSquid() {
    const std::string folder = OpenFolder("squid");
    const std::string passwd = dir_.File("squid.passwd");
    ChildSpec c;
    c.path = "/usr/bin/openssl";
    c.argv = {"openssl", "passwd", "-apr1", kPassword};
    c.combined_output = false;
    auto hash = RunChild(Context::Background(), c);
    EXPECT_TRUE(hash.ok() && hash->success());
    if (!hash.ok()) return nullptr;
    WriteFile("squid.passwd", "site:" + std::string(TrimSpace(hash->out)) + "\n");
    const std::string a = kLabAddress;
    const std::string conf = WriteFile(
        "squid.conf", "http_port " + a + ":" + std::to_string(kSquidPort) + " name=open\n" +
                          "http_port " + a + ":" + std::to_string(kSquidAuthPort) + " name=auth\n" +
                          "pid_filename " + folder + "/squid.pid\n" + "access_log " + folder +
                          "/access.log\n" + "cache_log " + folder + "/cache.log\n" +
                          "coredump_dir " + folder + "\n" +
                          "cache deny all\n"
                          "cache_mem 1 MB\n"
                          "shutdown_lifetime 0 seconds\n"
                          "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                          passwd + "\n" +
                          "acl open_port myportname open\n"
                          "acl auth_port myportname auth\n"
                          "acl users proxy_auth REQUIRED\n"
                          "acl forbidden port 9\n"
                          "http_access deny forbidden\n"
                          "http_access allow open_port\n"
                          "http_access allow auth_port users\n"
                          "http_access deny all\n");
    auto d = Daemon::Start(*ns_, {kSquid, "-N", "-f", conf}, kSquidAuthPort);
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? std::move(d).value() : nullptr;
  }

  // The satellite run as a command inside the namespace.
  ChildResult CommandInside(const std::vector<std::string>& args) {
    ChildSpec c;
    c.argv = ns_->Command(SatelliteBinary(), args);
    c.path = c.argv.front();
    c.combined_output = false;
    c.timeout = 30s;
    auto r = RunChild(Context::Background(), c);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ChildResult{};
  }

  static std::string HubUrl(const Hub& hub, const std::string& host = kLabAddress) {
    return hub.URL().substr(0, hub.URL().find("://") + 3) + host + ":" +
           std::to_string(hub.port()) + "/ws";
  }

  // Every log line so far; none may hold the password.
  static void ExpectNoPassword(SatelliteProcess& sat) {
    for (const auto& line : sat.Lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
  }

  std::string missing_;
};

TEST_F(ProxyE2E, Socks5ThroughDanteAndMicrosocks) {
  NEED(kDanted);
  NEED(kMicrosocks);
  const std::string user_name = "kssocks" + std::to_string(getpid() % 100000);
  auto user = SystemUser::Create(user_name, kPassword);
  ASSERT_TRUE(user) << "cannot make the system user " << user_name;
  // A name only the proxy's side can resolve: microsocks reads its own hosts file.
  const std::string proxy_hosts = WriteFile("proxy.hosts", "10.33.0.1 hub.behind-proxy\n");
  auto dante = StartDante(kDantePort, false);
  auto dante_user = StartDante(kDanteUserPort, true);
  auto microsocks = StartMicrosocks(proxy_hosts);
  ASSERT_TRUE(dante && dante_user && microsocks);

  TestCert ca = TestCert::Root("Lab CA");
  TestCert leaf = TestCert::Leaf("hub", {kLabAddress, "hub.behind-proxy"}, ca);
  const std::string ca_file = WriteFile("ca.pem", ca.CertPEM());
  ASSERT_TRUE(leaf.WriteServerFiles(dir_.File("hub.crt"), dir_.File("hub.key")));
  HubOptions tls;
  tls.tls_cert_file = dir_.File("hub.crt");
  tls.tls_key_file = dir_.File("hub.key");
  auto hub = HubInside();
  auto tls_hub = HubInside(tls);
  ASSERT_TRUE(hub && tls_hub);

  const std::string a = kLabAddress;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Hub* hub;
    std::string proxy_process;
  } cases[] = {
      {"dante without authentication, -hub-proxy",
       {"-hub", HubUrl(*hub), "-hub-proxy", "socks5://" + a + ":1080"},
       {},
       hub.get(),
       "danted"},
      {"dante with a user name and password, wss end to end",
       {"-hub", HubUrl(*tls_hub), "-tls-ca-file", ca_file, "-hub-proxy",
        "socks5://" + user_name + ":" + kPassword + "@" + a + ":1081"},
       {},
       tls_hub.get(),
       "danted"},
      {"microsocks from HTTP_PROXY",
       {"-hub", HubUrl(*hub)},
       {"HTTP_PROXY=socks5://" + a + ":1082", "NO_PROXY=", "no_proxy="},
       hub.get(),
       "microsocks"},
      {"socks5h: a name the satellite cannot resolve",
       {"-hub", HubUrl(*tls_hub, "hub.behind-proxy"), "-tls-ca-file", ca_file},
       {"HTTPS_PROXY=socks5h://" + a + ":1082", "NO_PROXY=", "no_proxy="},
       tls_hub.get(),
       "microsocks"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-key", "", "-allow-cleartext"});
    const size_t before = c.hub->Connections().size();
    auto sat = SatelliteInside(args, c.env);
    ASSERT_TRUE(sat);
    ASSERT_TRUE(WaitForConnection(*c.hub, before + 1, 20s))
        << testing::PrintToString(sat->Messages());
    // The hub's peer is the proxy, not the satellite.
    const std::vector<std::string> peers = ns_->ConnectedProcesses(c.hub->port());
    EXPECT_NE(std::find(peers.begin(), peers.end(), c.proxy_process), peers.end())
        << testing::PrintToString(peers);
    for (const auto& p : peers) EXPECT_EQ(p.rfind("kestrovan", 0), std::string::npos) << p;
    ExpectNoPassword(*sat);
  }

  // Without the proxy the satellite cannot even look that name up.
  auto direct = SatelliteInside(
      {"-hub", HubUrl(*tls_hub, "hub.behind-proxy"), "-key", "", "-hub-proxy", "direct"});
  ASSERT_TRUE(direct);
  EXPECT_EQ(
      ConnectionError(*direct, 20s).rfind("dial failed: dial tcp: lookup hub.behind-proxy", 0), 0u);
  // -show-hub-certs goes the same way as the connections.
  ChildResult shown =
      CommandInside({"-show-hub-certs", HubUrl(*tls_hub, "hub.behind-proxy"), "-tls-ca-file",
                     ca_file, "-hub-proxy", "socks5h://" + a + ":1082"});
  EXPECT_EQ(shown.exit_status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("Trusted under the current TLS settings"), std::string::npos)
      << shown.out;
}

TEST_F(ProxyE2E, SocksRefusalsAreNamedAndRedialledWithPauses) {
  NEED(kDanted);
  const std::string user_name = "kssocks" + std::to_string(getpid() % 100000);
  auto user = SystemUser::Create(user_name, "the-right-one");
  ASSERT_TRUE(user);
  auto dante = StartDante(kDantePort, false);
  auto dante_user = StartDante(kDanteUserPort, true);
  ASSERT_TRUE(dante && dante_user);
  auto hub = HubInside();
  ASSERT_TRUE(hub);
  const std::string a = kLabAddress;

  auto wrong = SatelliteInside({"-hub", HubUrl(*hub), "-key", "", "-allow-cleartext", "-hub-proxy",
                                "socks5://" + user_name + ":" + kPassword + "@" + a + ":1081"});
  ASSERT_TRUE(wrong);
  const std::string refused = "dial failed: proxyconnect tcp: SOCKS proxy " + a +
                              ":1081 refused the user name and password";
  EXPECT_EQ(ConnectionError(*wrong, 20s), refused);
  auto second = wrong->WaitForLine("Reconnecting in 2s", 20s);
  ASSERT_TRUE(second) << testing::PrintToString(wrong->Messages());
  EXPECT_NE(wrong->Messages()[*second].find(refused), std::string::npos);
  EXPECT_EQ(wrong->CountLines("Reconnecting in 1s"), 1u);
  ExpectNoPassword(*wrong);

  auto blocked = SatelliteInside({"-hub", "ws://" + a + ":9/ws", "-key", "", "-allow-cleartext",
                                  "-hub-proxy", "socks5h://" + a + ":1080"});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(ConnectionError(*blocked, 20s), "dial failed: proxyconnect tcp: SOCKS proxy " + a +
                                                ":1080 refused the connection to " + a +
                                                ":9: connection not allowed by ruleset");
  EXPECT_EQ(hub->Attempts().size(), 0u);
}

// A proxy in the configuration decides for every hub URL: the variables are not read, "direct"
// bypasses them, and a reload that changes it redials through the new way.
TEST_F(ProxyE2E, HubProxyOverridesTheEnvironmentAndAReloadRedials) {
  NEED(kSquid);
  auto squid = StartSquid();
  ASSERT_TRUE(squid);
  auto hub = HubInside();
  ASSERT_TRUE(hub);
  const std::string a = kLabAddress;
  auto config = [&](const std::string& proxy_member) {
    WriteFile("c.json", R"({"hub_url":")" + HubUrl(*hub) +
                            R"(","agent_id":"sat-proxy","allow_cleartext":true)" + proxy_member +
                            "}");
  };
  config(R"(,"hub_proxy":"direct")");
  // The variables name a proxy that is not there.
  const std::vector<std::string> env = {
      "HTTP_PROXY=http://" + a + ":" + std::to_string(kNoProxyPort), "NO_PROXY=", "no_proxy="};
  auto sat = SatelliteInside({"-config", dir_.File("c.json")}, env);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(WaitForConnection(*hub, 1, 20s)) << testing::PrintToString(sat->Messages());
  EXPECT_EQ(ns_->ConnectedProcesses(hub->port()), std::vector<std::string>{"kestrovan-satel"});
  EXPECT_TRUE(sat->WaitForLine(
      "Hub connections go direct (hub_proxy / -hub-proxy): the proxy variables are not read", 1s));

  config(R"(,"hub_proxy":"http://site:)" + std::string(kPassword) + "@" + a + ":" +
         std::to_string(kSquidAuthPort) + R"(")");
  sat->Signal(SIGHUP);
  EXPECT_TRUE(sat->WaitForLine("changed hub_proxy; reconnecting to the Hub", 20s));
  EXPECT_TRUE(sat->WaitForLine("Hub connections go through the proxy http://" + a + ":" +
                                   std::to_string(kSquidAuthPort) + " (hub_proxy / -hub-proxy)",
                               5s));
  ASSERT_TRUE(WaitForConnection(*hub, 2, 20s)) << testing::PrintToString(sat->Messages());
  EXPECT_EQ(ns_->ConnectedProcesses(hub->port()), std::vector<std::string>{"squid"});
  // -check-config shows the proxy without its credentials.
  ChildResult check = CommandInside({"-check-config", "-config", dir_.File("c.json")});
  EXPECT_EQ(check.exit_status, 0) << check.err;
  EXPECT_NE(check.out.find("hub URL " + HubUrl(*hub) + ": proxy http://" + a + ":" +
                           std::to_string(kSquidAuthPort) + " (hub_proxy)"),
            std::string::npos)
      << check.out;
  EXPECT_EQ((check.out + check.err).find(kPassword), std::string::npos);

  // Without the setting the variables hold again.
  config("");
  const size_t from = sat->LineCount();
  sat->Signal(SIGHUP);
  EXPECT_EQ(ConnectionError(*sat, 20s, from, "dial failed"),
            "dial failed: proxyconnect tcp: dial tcp " + a + ":" + std::to_string(kNoProxyPort) +
                ": connect: connection refused");
  EXPECT_TRUE(
      sat->WaitForLine("Hub connections follow the proxy variables (no hub_proxy)", 1s, from));
  ExpectNoPassword(*sat);
}

// Every failure at the proxy says proxyconnect, the proxy and its status; the hub's own refusal
// behind the proxy keeps its own text.
TEST_F(ProxyE2E, SquidRefusalsSayProxyconnect) {
  NEED(kSquid);
  auto squid = StartSquid();
  ASSERT_TRUE(squid);
  auto hub = HubInside();
  HubOptions refusing;
  refusing.refuse_status = 403;
  auto refusing_hub = HubInside(refusing);
  ASSERT_TRUE(hub && refusing_hub);
  const std::string a = kLabAddress;
  auto proxy = [&](uint16_t port) { return "HTTP_PROXY=http://" + a + ":" + std::to_string(port); };
  const std::string hub_at = a + ":" + std::to_string(hub->port());
  struct Case {
    std::string name, url, proxy, want;
  } cases[] = {
      {"an ACL's refusal", "ws://" + a + ":9/ws", proxy(kSquidPort),
       "dial failed: proxyconnect tcp: proxy " + a + ":3128 answered CONNECT " + a +
           ":9 with 403 Forbidden"},
      {"no credentials", HubUrl(*hub), proxy(kSquidAuthPort),
       "dial failed: proxyconnect tcp: proxy " + a + ":3129 answered CONNECT " + hub_at +
           " with 407 Proxy Authentication Required"},
      {"the hub is down behind the proxy", "ws://" + a + ":8099/ws", proxy(kSquidPort),
       "dial failed: proxyconnect tcp: proxy " + a + ":3128 answered CONNECT " + a +
           ":8099 with 503 Service Unavailable"},
      {"the proxy is down", HubUrl(*hub), proxy(kNoProxyPort),
       "dial failed: proxyconnect tcp: dial tcp " + a + ":3127: connect: connection refused"},
      {"the hub's own refusal", HubUrl(*refusing_hub), proxy(kSquidPort),
       "dial failed with status 403 Forbidden (403): websocket: bad handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sat = SatelliteInside({"-hub", c.url, "-key", "", "-allow-cleartext"},
                               {c.proxy, "NO_PROXY=", "no_proxy="});
    ASSERT_TRUE(sat);
    EXPECT_EQ(ConnectionError(*sat, 20s), c.want);
  }
  EXPECT_EQ(hub->Attempts().size(), 0u);
  EXPECT_EQ(refusing_hub->Attempts().size(), 1u);
}

}  // namespace
}  // namespace kestrovan
