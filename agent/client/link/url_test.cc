#include "agent/client/link/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace kestrovan {
namespace {

TEST(ParseWsURL, Accepted) {
  struct Case {
    std::string url;
    WsURL want;
  } cases[] = {
      {"ws://hub.example.com/ws", {false, "hub.example.com", "80", "hub.example.com", "/ws"}},
      {"wss://hub:8443/a/b?x=1&y=2", {true, "hub", "8443", "hub:8443", "/a/b?x=1&y=2"}},
      {"WSS://Hub", {true, "Hub", "443", "Hub", "/"}},
      {"ws://h?q=1", {false, "h", "80", "h", "/?q=1"}},
      {"ws://h/p#frag", {false, "h", "80", "h", "/p"}},
      {"ws://[::1]:9000/ws", {false, "::1", "9000", "[::1]:9000", "/ws"}},
      {"wss://[fe80::1]/", {true, "fe80::1", "443", "[fe80::1]", "/"}},
      {"ws://10.0.0.5:80/x", {false, "10.0.0.5", "80", "10.0.0.5:80", "/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseWsURL(c.url);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->tls, c.want.tls);
    EXPECT_EQ(u->host, c.want.host);
    EXPECT_EQ(u->port, c.want.port);
    EXPECT_EQ(u->host_header, c.want.host_header);
    EXPECT_EQ(u->target, c.want.target);
  }
}

TEST(ParseWsURL, Refused) {
  for (const char* url : {"", "http://h/ws", "https://h/ws", "ftp://h", "wss:/h", "ws://",
                          "ws:///path", "ws://user:pw@h/ws", "wss://token@h", "ws://h:abc/",
                          "ws://h x/", "ws://[::1/ws", "hub.example.com:8080"}) {
    SCOPED_TRACE(url);
    auto u = ParseWsURL(url);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), "malformed ws or wss URL");
  }
}

// Only loopback hosts may be reached in clear text without permission; the check is made on the
// URL's text alone (no name is looked up).
TEST(CheckCleartext, LoopbackOrWssOrAllowed) {
  struct Case {
    std::string url;
    bool allowed;  // without permission
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", true},
      {"ws://127.255.0.9/ws", true},
      {"ws://localhost/ws", true},
      {"ws://LocalHost:1/ws", true},
      {"ws://localhost.:1/ws", true},
      {"ws://LOCALHOST./ws", true},
      {"ws://localhost../ws", false},
      {"ws://sub.localhost/ws", false},
      {"ws://[::1]:9000/ws", true},
      {"ws://[::ffff:127.0.0.1]/ws", true},
      {"wss://hub.example.com/ws", true},
      {"wss://10.0.0.5/ws", true},
      {"ws://hub.invalid:8080/ws", false},
      {"ws://10.0.0.5/ws", false},
      {"ws://128.0.0.1/ws", false},
      {"ws://[::2]/ws", false},
      {"ws://localhost.example.com/", false},
      {"ws://0.0.0.0/ws", false},
      {"not a url", true},  // refused by its own check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Status st = CheckCleartext(c.url, false);
    EXPECT_EQ(st.ok(), c.allowed);
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(),
                "ws:// to a host that is not loopback carries the token and every job in clear "
                "text; use a wss:// URL, or allow cleartext (\"allow_cleartext\": true, or "
                "-allow-cleartext)");
    }
    EXPECT_TRUE(CheckCleartext(c.url, true).ok());
  }
}

// Every proxy variable is unset for each case and restored afterwards.
class ProxyTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"HTTP_PROXY",    "http_proxy", "HTTPS_PROXY",
                                          "https_proxy",   "NO_PROXY",   "no_proxy",
                                          "REQUEST_METHOD"};
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = getenv(v)) saved_[v] = old;
    }
    Clear();
  }
  void TearDown() override {
    Clear();
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  static void Clear() {
    for (const char* v : kVars) unsetenv(v);
  }

  std::map<std::string, std::string> saved_;
};

TEST_F(ProxyTest, Choice) {
  struct Want {
    std::string host, port, credentials;  // credentials: as Basic authentication sends them
    ProxyScheme scheme = ProxyScheme::kHttp;
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool tls;
    std::string host, port;
    std::optional<Want> want;  // nullopt: direct
    std::string want_error;
  } cases[] = {
      {"nothing set", {}, false, "hub", "80", std::nullopt, ""},
      {"HTTP_PROXY for ws",
       {{"HTTP_PROXY", "http://proxy:3128"}},
       false,
       "hub",
       "80",
       Want{"proxy", "3128", ""},
       ""},
      {"HTTP_PROXY not for wss",
       {{"HTTP_PROXY", "http://proxy:3128"}},
       true,
       "hub",
       "443",
       std::nullopt,
       ""},
      {"HTTPS_PROXY for wss",
       {{"HTTPS_PROXY", "http://sp:8080"}, {"HTTP_PROXY", "http://p:1"}},
       true,
       "hub",
       "443",
       Want{"sp", "8080", ""},
       ""},
      {"HTTPS_PROXY not for ws",
       {{"HTTPS_PROXY", "http://sp:8080"}},
       false,
       "hub",
       "80",
       std::nullopt,
       ""},
      {"upper case first",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
       false,
       "hub",
       "80",
       Want{"upper", "1", ""},
       ""},
      {"lower case when upper is empty",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}},
       true,
       "hub",
       "443",
       Want{"lower", "2", ""},
       ""},
      {"localhost", {{"HTTP_PROXY", "http://p:1"}}, false, "LocalHost", "80", std::nullopt, ""},
      {"loopback v4", {{"HTTP_PROXY", "http://p:1"}}, false, "127.3.2.1", "80", std::nullopt, ""},
      {"loopback v6", {{"HTTPS_PROXY", "http://p:1"}}, true, "::1", "443", std::nullopt, ""},
      {"loopback before a bad value",
       {{"HTTP_PROXY", "socks4://p:1"}},
       false,
       "127.0.0.1",
       "80",
       std::nullopt,
       ""},
      {"value without scheme",
       {{"HTTP_PROXY", "proxy.local:3128"}},
       false,
       "hub",
       "80",
       Want{"proxy.local", "3128", ""},
       ""},
      {"default proxy port, path dropped",
       {{"HTTP_PROXY", "http://proxy/some/path"}},
       false,
       "hub",
       "80",
       Want{"proxy", "80", ""},
       ""},
      {"IPv6 proxy",
       {{"HTTP_PROXY", "http://[fd00::9]:3128"}},
       false,
       "hub",
       "80",
       Want{"fd00::9", "3128", ""},
       ""},
      {"user info decoded",
       {{"HTTPS_PROXY", "http://us%40er:p%3Ass%2F@proxy:3128"}},
       true,
       "hub",
       "443",
       Want{"proxy", "3128", "us@er:p:ss/"},
       ""},
      {"user name alone still has its colon",
       {{"HTTP_PROXY", "http://us%3Aer@proxy:3128"}},
       false,
       "hub",
       "80",
       Want{"proxy", "3128", "us:er:"},
       ""},
      {"unsupported scheme",
       {{"HTTP_PROXY", "socks4://s:1080"}},
       false,
       "hub",
       "80",
       std::nullopt,
       "proxy scheme \"socks4\" is not supported"},
      {"SOCKS5, default port",
       {{"HTTPS_PROXY", "SOCKS5://s"}},
       true,
       "hub",
       "443",
       Want{"s", "1080", "", ProxyScheme::kSocks5},
       ""},
      {"SOCKS5 resolving on the proxy's side, with credentials",
       {{"HTTP_PROXY", "socks5h://u:p%40ss@s:9050"}},
       false,
       "hub",
       "80",
       Want{"s", "9050", "u:p@ss", ProxyScheme::kSocks5h},
       ""},
      {"SOCKS5 respects NO_PROXY",
       {{"HTTPS_PROXY", "socks5://s:1080"}, {"NO_PROXY", "hub"}},
       true,
       "hub",
       "443",
       std::nullopt,
       ""},
      {"a bad value never shows its credentials",
       {{"HTTPS_PROXY", "http://user:s3cret@proxy:99999"}},
       true,
       "hub",
       "443",
       std::nullopt,
       "invalid proxy address \"http://***@proxy:99999\""},
      {"CGI environment ignores HTTP_PROXY",
       {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       false,
       "hub",
       "80",
       std::nullopt,
       ""},
      {"CGI environment keeps HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       true,
       "hub",
       "443",
       Want{"p", "1", ""},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    auto got = ProxyFromEnvironment(c.tls, c.host, c.port);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*got)->host, c.want->host);
    EXPECT_EQ((*got)->port, c.want->port);
    EXPECT_EQ((*got)->scheme, c.want->scheme);
    EXPECT_EQ((*got)->has_credentials, !c.want->credentials.empty());
    if ((*got)->has_credentials) {
      EXPECT_EQ((*got)->BasicCredentials(), c.want->credentials);
    }
  }
}

// "hub_proxy" and -hub-proxy: a proxy URL, "direct", or nothing (the environment decides).
TEST(ParseProxySetting, Values) {
  using Mode = ProxySetting::Mode;
  struct Case {
    std::string value;
    Mode mode;
    std::string display;  // what the log may show
    std::string user, password;
  } cases[] = {
      {"", Mode::kEnvironment, "", "", ""},
      {"  ", Mode::kEnvironment, "", "", ""},
      {"direct", Mode::kDirect, "direct", "", ""},
      {" Direct ", Mode::kDirect, "direct", "", ""},
      {"proxy.site:3128", Mode::kProxy, "http://proxy.site:3128", "", ""},
      {"http://u%3Ax:p%20w@10.0.0.1:3128/", Mode::kProxy, "http://10.0.0.1:3128", "u:x", "p w"},
      {"socks5://10.0.0.1", Mode::kProxy, "socks5://10.0.0.1:1080", "", ""},
      {"socks5h://user:@[fd00::1]:9050", Mode::kProxy, "socks5h://[fd00::1]:9050", "user", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseProxySetting(c.value);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->mode, c.mode);
    EXPECT_EQ(got->Display(), c.display);
    EXPECT_EQ(got->proxy.user, c.user);
    EXPECT_EQ(got->proxy.password, c.password);
  }
}

TEST(ParseProxySetting, Refused) {
  const std::string long_name(256, 'u');
  struct Case {
    std::string value, error;
  } cases[] = {
      {"socks4://h:1080", "proxy scheme \"socks4\" is not supported"},
      {"https://h:443", "proxy scheme \"https\" is not supported"},
      {"http://:3128", "invalid proxy address \"http://:3128\""},
      {"http://h:0", "invalid proxy address \"http://h:0\""},
      {"http://h:65536", "invalid proxy address \"http://h:65536\""},
      {"http://h:+80", "invalid proxy address \"http://h:+80\""},
      {"http://h:x", "invalid proxy address \"http://h:x\""},
      {"http://h x:1", "invalid proxy address \"http://h x:1\""},
      {"http://user:s3cret@[::1:3128", "invalid proxy address \"http://***@[::1:3128\""},
      {"socks5://:s3cret@h",
       "invalid proxy address \"socks5://***@h\": a SOCKS5 proxy takes a user name of 1 to 255 "
       "bytes and a password of at most 255"},
      {"socks5h://" + long_name + ":pw@h",
       "invalid proxy address \"socks5h://***@h\": a SOCKS5 proxy takes a user name of 1 to 255 "
       "bytes and a password of at most 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseProxySetting(c.value);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A setting decides alone: the proxy variables are not read (NO_PROXY neither, nor a value that
// could not be used); loopback hubs are reached directly whatever the setting.
TEST_F(ProxyTest, SettingOverridesTheEnvironment) {
  setenv("HTTPS_PROXY", "socks4://broken:1", 1);
  setenv("HTTP_PROXY", "http://env-proxy:3128", 1);
  setenv("NO_PROXY", "*", 1);
  auto configured = ParseProxySetting("socks5h://u:pw@conf-proxy:1080");
  auto direct = ParseProxySetting("direct");
  ASSERT_TRUE(configured.ok() && direct.ok());
  struct Case {
    std::string name;
    ProxySetting setting;
    bool tls;
    std::string host;
    std::string want;  // the proxy's Display(), "" for direct
    std::string source;
  } cases[] = {
      {"configured proxy for wss", *configured, true, "hub.example", "socks5h://conf-proxy:1080",
       "hub_proxy"},
      {"configured proxy for ws", *configured, false, "10.0.0.9", "socks5h://conf-proxy:1080",
       "hub_proxy"},
      {"direct", *direct, false, "hub.example", "", "hub_proxy"},
      {"configured proxy, localhost", *configured, true, "LocalHost.", "", "loopback"},
      {"configured proxy, loopback address", *configured, true, "127.0.0.2", "", "loopback"},
      {"configured proxy, IPv6 loopback", *configured, false, "::1", "", "loopback"},
      {"environment: NO_PROXY", ProxySetting{}, false, "hub.example", "", "NO_PROXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChooseProxy(c.setting, c.tls, c.host, "443");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->proxy ? got->proxy->Display() : "", c.want);
    EXPECT_EQ(got->source, c.source);
  }
  unsetenv("NO_PROXY");
  auto env = ChooseProxy(ProxySetting{}, false, "hub.example", "80");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->source, "HTTP_PROXY");
  EXPECT_FALSE(ChooseProxy(ProxySetting{}, true, "hub.example", "443").ok());
}

TEST(InterleaveFamilies, ResolverFirstThenAlternating) {
  struct Case {
    std::vector<bool> is_v6;
    std::vector<size_t> want;
  } cases[] = {
      {{}, {}},
      {{false}, {0}},
      {{true, false}, {0, 1}},
      {{false, false, true, true}, {0, 2, 1, 3}},
      {{true, true, true, false}, {0, 3, 1, 2}},
      {{false, true, true, false, false}, {0, 1, 3, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.is_v6));
    EXPECT_EQ(InterleaveFamilies(c.is_v6), c.want);
  }
}

TEST_F(ProxyTest, NoProxy) {
  struct Case {
    std::string no_proxy, host, port;
    bool proxied;
  } cases[] = {
      {"*", "anything.example.org", "443", false},
      {"example.com", "example.com", "443", false},
      {"example.com", "API.Example.com", "443", false},
      {"example.com", "notexample.com", "443", true},
      {"EXAMPLE.COM", "example.com", "443", false},
      {".example.com", "api.example.com", "443", false},
      {".example.com", "example.com", "443", true},
      {"*.example.com", "a.b.example.com", "443", false},
      {"*.example.com", "example.com", "443", true},
      {"example.com:8443", "example.com", "8443", false},
      {"example.com:8443", "example.com", "443", true},
      {"10.1.2.3", "10.1.2.3", "443", false},
      {"10.1.2.3", "10.1.2.4", "443", true},
      {"10.1.2.3:443", "10.1.2.3", "443", false},
      {"10.1.2.3:443", "10.1.2.3", "8443", true},
      {"10.0.0.0/8", "10.9.9.9", "443", false},
      {"10.0.0.0/8", "11.0.0.1", "443", true},
      {"10.0.0.0/8", "ten.example", "443", true},
      {"fd00::/8", "fd12::1", "443", false},
      {"fd00::/8", "fe80::1", "443", true},
      {"fd00::1", "fd00::1", "443", false},
      {"[fd00::1]:443", "fd00::1", "443", false},
      {"[fd00::1]:443", "fd00::1", "8443", true},
      {" other.org , , example.com ", "x.example.com", "443", false},
      {"other.org,192.168.0.0/16", "example.com", "443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("NO_PROXY=" + c.no_proxy + " host=" + c.host + ":" + c.port);
    Clear();
    setenv("HTTPS_PROXY", "http://proxy:3128", 1);
    setenv("NO_PROXY", c.no_proxy.c_str(), 1);
    auto got = ProxyFromEnvironment(true, c.host, c.port);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->has_value(), c.proxied);
  }

  // The lower-case name is read when the upper-case one is unset or empty.
  for (const char* upper : {static_cast<const char*>(nullptr), ""}) {
    Clear();
    setenv("HTTPS_PROXY", "http://proxy:3128", 1);
    if (upper) setenv("NO_PROXY", upper, 1);
    setenv("no_proxy", "example.com", 1);
    auto got = ProxyFromEnvironment(true, "example.com", "443");
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
  }
}

}  // namespace
}  // namespace kestrovan
