// Hub URLs and the choice of an HTTP proxy for them.
#pragma once

#include <optional>
#include <string>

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

// Whether a URL's host (without brackets) is a loopback name or address: "localhost" (in any
// letter case), 127.0.0.0/8 or ::1. Looks nothing up.
bool IsLoopbackHost(const std::string& host);

// Refuses a ws:// URL to a host that is not loopback unless cleartext is allowed: whoever is on
// the path could read the token and take the hub's place. The error names both ways out. A URL
// that does not parse passes here (it fails its own check). Looks nothing up.
Status CheckCleartext(const std::string& url, bool allow_cleartext);

struct ProxyURL {
  std::string host;
  std::string port;
  std::string user_info;  // "user:password" or "user:" (decoded), or empty
};

// The proxy that the environment names for a connection to host:port, or none: HTTPS_PROXY for
// TLS connections and HTTP_PROXY otherwise (upper case first, then lower case), never for
// localhost or loopback addresses, and not for hosts that NO_PROXY (or no_proxy) lists
// ("*", domain suffixes, ".domain", "*.domain", host:port, IP addresses and CIDR ranges).
// Fails for a proxy value that cannot be used.
Expected<std::optional<ProxyURL>> ProxyFromEnvironment(bool tls, const std::string& host,
                                                       const std::string& port);

}  // namespace kestrovan
