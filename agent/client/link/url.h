// Hub URLs, the choice of a proxy for them, and the order in which a name's addresses are dialled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace kestrovan {

struct WsURL {
  bool tls = false;         // wss
  std::string host;         // without brackets
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query, "/" at least
};

// Parses a ws:// or wss:// URL. Anything else, user information included, fails with
// "malformed ws or wss URL".
Expected<WsURL> ParseWsURL(const std::string& url);

// Whether host (without brackets) is an IPv4 or IPv6 address rather than a name.
bool IsIPLiteral(const std::string& host);

// Whether a URL's host (without brackets) is a loopback name or address: "localhost" or
// "localhost." (in any letter case), 127.0.0.0/8 or ::1. Looks nothing up: a name that some
// resolver maps to a loopback address does not count.
bool IsLoopbackHost(const std::string& host);

// Whether host is the name "localhost" (or "localhost.", in any letter case), which is dialled
// at 127.0.0.1 and ::1 without a lookup (RFC 6761): whatever a hosts file or a DNS server says.
bool IsLocalhostName(const std::string& host);

// Refuses a ws:// URL to a host that is not loopback unless cleartext is allowed: whoever is on
// the path could read the token and take the hub's place. The error names both ways out. A URL
// that does not parse passes here (it fails its own check). Looks nothing up.
Status CheckCleartext(const std::string& url, bool allow_cleartext);

enum class ProxyScheme {
  kHttp,     // http://: an HTTP CONNECT tunnel
  kSocks5,   // socks5://: SOCKS5, the hub's name resolved here
  kSocks5h,  // socks5h://: SOCKS5, the hub's name resolved by the proxy
};

struct ProxyURL {
  ProxyScheme scheme = ProxyScheme::kHttp;
  std::string host;  // without brackets
  std::string port;  // explicit, or 80 for http and 1080 for SOCKS5
  bool has_credentials = false;
  std::string user, password;  // decoded; only with credentials

  // "user:password" for Basic authentication (the colon is there for a user without password).
  std::string BasicCredentials() const { return user + ":" + password; }
  // host:port, with brackets around an IPv6 address.
  std::string Address() const;
  // scheme://host:port: the only form in which a proxy is ever shown (never its credentials).
  std::string Display() const;
  bool operator==(const ProxyURL&) const = default;
};

// Parses a proxy URL: http://, socks5:// or socks5h:// (a value without a scheme is http), with
// optional user information (percent-encoded) and port; a path is ignored. Errors never show the
// user information: "proxy scheme \"socks4\" is not supported", "invalid proxy address
// \"socks5://***@host:99999\"".
Expected<ProxyURL> ParseProxyURL(const std::string& value);

// A proxy URL as it may be shown: the user information, if any, replaced by "***".
std::string RedactProxyURL(const std::string& value);

// How the hub connections choose their proxy: by the environment's proxy variables, never, or
// always one (the setting "hub_proxy" / -hub-proxy).
struct ProxySetting {
  enum class Mode { kEnvironment, kDirect, kProxy };
  Mode mode = Mode::kEnvironment;
  ProxyURL proxy;  // kProxy
  // "direct", the proxy's Display(), or "" for the environment.
  std::string Display() const;
  bool operator==(const ProxySetting&) const = default;
};

// Reads the setting: empty (or only blanks) is the environment, "direct" (any letter case) none,
// and anything else a proxy URL (ParseProxyURL's errors).
Expected<ProxySetting> ParseProxySetting(const std::string& value);

// The proxy of one hub connection, and what decided it: "hub_proxy", "loopback", the name of the
// variable that named the proxy or exempted the host ("HTTPS_PROXY", "no_proxy", ...), or
// "no proxy variable".
struct ProxyChoice {
  std::optional<ProxyURL> proxy;  // none: direct
  std::string source;
};

// The proxy for a connection to host:port. A loopback host (by its text: "localhost" or a
// loopback address; nothing is looked up) is always reached directly, with any setting: a proxy
// would reach its own loopback, not this host's, and the hub's traffic would cross the network.
// Otherwise a setting of kDirect or kProxy decides alone, and the proxy variables are not read;
// with kEnvironment, ProxyFromEnvironment's rule holds. Fails for a variable's value that cannot
// be used.
Expected<ProxyChoice> ChooseProxy(const ProxySetting& setting, bool tls, const std::string& host,
                                  const std::string& port);

// The proxy that the environment names for a connection to host:port, or none: HTTPS_PROXY for
// TLS connections and HTTP_PROXY otherwise (upper case first, then lower case), never for
// localhost or loopback addresses, and not for hosts that NO_PROXY (or no_proxy) lists
// ("*", domain suffixes, ".domain", "*.domain", host:port, IP addresses and CIDR ranges).
// Fails for a proxy value that cannot be used.
Expected<std::optional<ProxyURL>> ProxyFromEnvironment(bool tls, const std::string& host,
                                                       const std::string& port);

// The order in which a dial tries the addresses of a name, given the family of each in the
// resolver's order (true for IPv6): the resolver's first address first, then the families
// alternate, each family keeping the resolver's order (RFC 8305, section 4). Returns indices.
std::vector<size_t> InterleaveFamilies(const std::vector<bool>& is_v6);

}  // namespace kestrovan
