/*
 * Parses hub and proxy URLs and decides whether a connection goes through a proxy and whether it
 * may run in clear text. ParseWsURL splits a hub URL into host, port, Host header and request
 * target. ChooseProxy takes that host and port with the configured setting, or reads the proxy
 * variables of the environment, and returns the proxy, if any, together with the source of the
 * decision. Loopback hosts are exempt both from proxies and from the cleartext check. The
 * functions keep no state between calls, but the environment is read anew at each choice that
 * depends on it.
 */
#include "agent/client/link/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/text.h"

namespace kestrovan {
namespace {

Error Malformed() { return Error(ErrorKind::kInvalid, "malformed ws or wss URL"); }

// Splits "host:port" or "[v6]:port"; port may be absent.
bool SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  // Cleared first because the paths without a port do not assign it; callers take an empty port to
  // mean the scheme's default.
  port->clear();
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return false;
    *host = hp.substr(1, close - 1);
    // After the bracket only ":port" may follow: "[::1]:8080" gives "::1" and "8080", while
    // "[::1]x" is refused.
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return false;
      *port = hp.substr(close + 2);
    }
    return true;
  }
  // Only a single colon separates a port. With two or more, as in "fe80::1", the whole text is the
  // host, since an IPv6 address without brackets cannot be told from one with a port.
  size_t colon = hp.rfind(':');
  if (colon != std::string::npos && hp.find(':') == colon) {
    *host = hp.substr(0, colon);
    *port = hp.substr(colon + 1);
  } else {
    *host = hp;
  }
  return true;
}

// Decodes "%3A" to ":". A '%' that is not followed by two more characters, or whose digits do not
// parse, is kept as it stands, so decoding cannot fail.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      char hex[3] = {s[i + 1], s[i + 2], 0};
      char* end = nullptr;
      long v = strtol(hex, &end, 16);
      if (end == hex + 2) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// buf must have room for 16 bytes; an IPv4 address fills only the first 4, in network order. On
// failure family is left unset. inet_pton takes neither names nor brackets, nor short forms such
// as "127.1".
bool ParseIP(const std::string& s, unsigned char* buf, int* family) {
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

// Expects the host without brackets, as ParseWsURL stores it: "::1" is a literal, "[::1]" is not.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  int family = 0;
  return ParseIP(host, buf, &family);
}

// The form with a final dot is the same name written as fully qualified.
bool IsLocalhostName(const std::string& host) {
  const std::string h = ToLower(host);
  return h == "localhost" || h == "localhost.";
}

bool IsLoopbackHost(const std::string& host) {
  if (IsLocalhostName(host)) return true;
  unsigned char buf[16];
  int family = 0;
  if (!ParseIP(host, buf, &family)) return false;
  if (family == AF_INET) return buf[0] == 127;
  static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (memcmp(buf, v6loop, 16) == 0) return true;
  // IPv4-mapped loopback.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
}

// A URL that does not parse passes here: this check reports cleartext only, and ParseWsURL gives
// the error for a malformed one.
Status CheckCleartext(const std::string& url, bool allow_cleartext) {
  auto u = ParseWsURL(url);
  if (!u.ok() || u->tls || allow_cleartext || IsLoopbackHost(u->host)) return Status::Ok();
  return Error(ErrorKind::kInvalid,
               "ws:// to a host that is not loopback carries the token and every job in clear "
               "text; use a wss:// URL, or allow cleartext (\"allow_cleartext\": true, or "
               "-allow-cleartext)");
}

namespace {

// cidr must contain a '/', which Exempt checks before it calls. Addresses of different families
// never match, so an IPv4-mapped IPv6 address is outside every IPv4 range.
bool InCIDR(const std::string& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  unsigned char net[16], addr[16];
  int nf = 0, af = 0;
  if (!ParseIP(cidr.substr(0, slash), net, &nf) || !ParseIP(ip, addr, &af) || nf != af) {
    return false;
  }
  int bits = atoi(cidr.c_str() + slash + 1);
  int total = nf == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; i++) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net[byte] >> bit) & 1) != ((addr[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Whether NO_PROXY exempts host:port.
bool Exempt(const std::string& no_proxy, const std::string& host, const std::string& port) {
  std::string h = ToLower(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = ToLower(std::string(TrimSpace(
        no_proxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start))));
    // One past the end stops the loop after the last entry. After a trailing comma start equals
    // the size, which gives one more, empty entry that is skipped.
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (InCIDR(h, entry)) return true;
      continue;
    }
    std::string eh, ep;
    unsigned char buf[16];
    int fam;
    if (ParseIP(entry, buf, &fam)) {
      eh = entry;
    } else if (!SplitHostPort(entry, &eh, &ep)) {
      continue;
    }
    if (!ep.empty() && ep != port) continue;
    // Addresses are compared as bytes, so different spellings match: "::1" and "0:0:0:0:0:0:0:1".
    if (ParseIP(eh, buf, &fam)) {
      unsigned char hb[16];
      int hf;
      if (ParseIP(h, hb, &hf) && hf == fam && memcmp(buf, hb, fam == AF_INET ? 4 : 16) == 0) {
        return true;
      }
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches hosts below the domain but not
    // example.com itself.
    if (eh.rfind("*.", 0) == 0) eh = eh.substr(1);
    if (eh[0] == '.') {
      if (h.size() > eh.size() && h.compare(h.size() - eh.size(), eh.size(), eh) == 0) return true;
      continue;
    }
    if (h == eh) return true;
    // A plain name also covers its subdomains. The dot before the suffix is required, so
    // "example.com" matches "a.example.com" but not "notexample.com".
    if (h.size() > eh.size() && h.compare(h.size() - eh.size(), eh.size(), eh) == 0 &&
        h[h.size() - eh.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

Expected<WsURL> ParseWsURL(const std::string& url) {
  WsURL u;
  std::string rest;
  std::string lower = ToLower(url.substr(0, std::min<size_t>(url.size(), 6)));
  if (lower.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (lower.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return Malformed();
  }
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  // User information is refused rather than dropped, so credentials in a hub URL are never
  // silently ignored.
  if (authority.find('@') != std::string::npos) return Malformed();
  size_t hash = tail.find('#');
  if (hash != std::string::npos) tail = tail.substr(0, hash);
  if (tail.empty() || tail[0] == '?') tail = "/" + tail;
  // Keeps spaces and line breaks out of the Host header and the target, where they could end a
  // request line or header early. The cast matters where char is signed: bytes from 0x80 up would
  // be negative and be refused too.
  for (char c : authority + tail) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Malformed();
  }
  std::string host, port;
  if (!SplitHostPort(authority, &host, &port) || host.empty()) return Malformed();
  for (char c : port) {
    if (c < '0' || c > '9') return Malformed();
  }
  u.host = host;
  u.port = port.empty() ? (u.tls ? "443" : "80") : port;
  // Kept as written, brackets and port included, while u.host has no brackets.
  u.host_header = authority;
  u.target = tail;
  return u;
}

namespace {

constexpr size_t kMaxSocksCredential = 255;  // RFC 1929: one length byte each

const char* SchemeName(ProxyScheme s) {
  switch (s) {
    case ProxyScheme::kSocks5:
      return "socks5";
    case ProxyScheme::kSocks5h:
      return "socks5h";
    case ProxyScheme::kHttp:
      break;
  }
  return "http";
}

// The value of the first of the two variables that is set and not empty, with its name.
const char* GetEnvAny(const char* upper, const char* lower, const char** name) {
  for (const char* n : {upper, lower}) {
    const char* v = getenv(n);
    if (v && *v) {
      *name = n;
      return v;
    }
  }
  return nullptr;
}

Expected<ProxyChoice> EnvironmentProxy(bool tls, const std::string& host, const std::string& port) {
  ProxyChoice choice;
  const char* name = nullptr;
  // A CGI program's HTTP_PROXY may come from the request's "Proxy:" header: never read there.
  const char* value =
      tls ? GetEnvAny("HTTPS_PROXY", "https_proxy", &name)
          : (getenv("REQUEST_METHOD") ? nullptr : GetEnvAny("HTTP_PROXY", "http_proxy", &name));
  // Comes before the proxy value is parsed, so a malformed proxy variable does not stop a
  // connection to this machine.
  if (IsLoopbackHost(host)) {
    choice.source = "loopback";
    return choice;
  }
  if (!value) {
    choice.source = "no proxy variable";
    return choice;
  }
  const char* np_name = nullptr;
  // The port is passed too, as an entry such as "hub.example.com:8443" exempts that port only.
  if (const char* np = GetEnvAny("NO_PROXY", "no_proxy", &np_name); np && Exempt(np, host, port)) {
    choice.source = np_name;
    return choice;
  }
  auto proxy = ParseProxyURL(value);
  if (!proxy.ok()) return proxy.error();
  choice.proxy = std::move(proxy).value();
  choice.source = name;
  return choice;
}

}  // namespace

// The host is stored without brackets; they are put back when it holds a colon, so "::1" with port
// 3128 gives "[::1]:3128".
std::string ProxyURL::Address() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// Leaves out the user name and password, so the text can be shown to an operator.
std::string ProxyURL::Display() const {
  return std::string(SchemeName(scheme)) + "://" + Address();
}

std::string RedactProxyURL(const std::string& value) {
  const size_t sep = value.find("://");
  const size_t begin = sep == std::string::npos ? 0 : sep + 3;
  const size_t end = std::min(value.find_first_of("/?#", begin), value.size());
  const size_t at = value.substr(begin, end - begin).rfind('@');
  if (at == std::string::npos) return value;
  return value.substr(0, begin) + "***" + value.substr(begin + at);
}

Expected<ProxyURL> ParseProxyURL(const std::string& given) {
  const std::string value(TrimSpace(given));
  auto invalid = [&] {
    return Error(ErrorKind::kInvalid, "invalid proxy address " + Quote(RedactProxyURL(value)));
  };
  ProxyURL p;
  std::string v = value;
  std::string scheme = "http";
  // Without "://" the value is a plain "host:port" and the proxy is an HTTP one.
  if (size_t sep = v.find("://"); sep != std::string::npos) {
    scheme = ToLower(v.substr(0, sep));
    v = v.substr(sep + 3);
  }
  if (scheme == "socks5") {
    p.scheme = ProxyScheme::kSocks5;
  } else if (scheme == "socks5h") {
    p.scheme = ProxyScheme::kSocks5h;
  } else if (scheme != "http") {
    return Error(ErrorKind::kInvalid, "proxy scheme " + Quote(scheme) + " is not supported");
  }
  v = v.substr(0, v.find_first_of("/?#"));
  if (size_t at = v.rfind('@'); at != std::string::npos) {
    // Split at the first colon before decoding: an escaped colon belongs to the user name.
    const std::string user_info = v.substr(0, at);
    // For "a%3Ab:pw" the split comes first and gives the user "a:b" and the password "pw";
    // decoding first would give "a" and "b:pw".
    const size_t colon = user_info.find(':');
    p.has_credentials = true;
    p.user = PercentDecode(user_info.substr(0, colon));
    p.password = colon == std::string::npos ? "" : PercentDecode(user_info.substr(colon + 1));
    v = v.substr(at + 1);
  }
  if (!SplitHostPort(v, &p.host, &p.port) || p.host.empty()) return invalid();
  for (char c : p.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '[' || c == ']') return invalid();
  }
  if (p.port.empty()) {
    p.port = p.scheme == ProxyScheme::kHttp ? "80" : "1080";
  } else {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(p.port.data(), p.port.data() + p.port.size(), n);
    // The whole text must be a number from 1 to 65535: "80a" leaves end short of the end, and a
    // number too large for unsigned sets ec.
    if (ec != std::errc() || end != p.port.data() + p.port.size() || n == 0 || n > 65535 ||
        p.port[0] == '+') {
      return invalid();
    }
  }
  // The limits come from the SOCKS5 message format, so HTTP proxies are exempt. They apply to the
  // decoded bytes, which are what is sent: "%41" counts as one.
  if (p.scheme != ProxyScheme::kHttp && p.has_credentials &&
      (p.user.empty() || p.user.size() > kMaxSocksCredential ||
       p.password.size() > kMaxSocksCredential)) {
    return Error(ErrorKind::kInvalid,
                 "invalid proxy address " + Quote(RedactProxyURL(value)) +
                     ": a SOCKS5 proxy takes a user name of 1 to 255 bytes and a password of at "
                     "most 255");
  }
  return p;
}

std::string ProxySetting::Display() const {
  switch (mode) {
    case Mode::kDirect:
      return "direct";
    case Mode::kProxy:
      return proxy.Display();
    case Mode::kEnvironment:
      break;
  }
  return "";
}

Expected<ProxySetting> ParseProxySetting(const std::string& value) {
  ProxySetting s;
  const std::string_view v = TrimSpace(value);
  if (v.empty()) return s;
  if (ToLower(v) == "direct") {
    s.mode = ProxySetting::Mode::kDirect;
    return s;
  }
  auto proxy = ParseProxyURL(std::string(v));
  if (!proxy.ok()) return proxy.error();
  s.mode = ProxySetting::Mode::kProxy;
  s.proxy = std::move(proxy).value();
  return s;
}

// Loopback hosts bypass a configured proxy too. The source is "hub_proxy" for the direct mode as
// well, where the choice carries no proxy: the setting made the decision either way.
Expected<ProxyChoice> ChooseProxy(const ProxySetting& setting, bool tls, const std::string& host,
                                  const std::string& port) {
  if (setting.mode == ProxySetting::Mode::kEnvironment) return EnvironmentProxy(tls, host, port);
  ProxyChoice choice;
  if (IsLoopbackHost(host)) {
    choice.source = "loopback";
    return choice;
  }
  choice.source = "hub_proxy";
  if (setting.mode == ProxySetting::Mode::kProxy) choice.proxy = setting.proxy;
  return choice;
}

Expected<std::optional<ProxyURL>> ProxyFromEnvironment(bool tls, const std::string& host,
                                                       const std::string& port) {
  auto choice = EnvironmentProxy(tls, host, port);
  if (!choice.ok()) return choice.error();
  return std::move(choice->proxy);
}

// Returns indexes into the input that alternate between the families, starting with that of the
// first address, so one family that cannot be reached does not delay the other for long. For {v6,
// v6, v6, v4} the order is 0, 3, 1, 2. Order within a family is kept, and an empty input gives an
// empty result.
std::vector<size_t> InterleaveFamilies(const std::vector<bool>& is_v6) {
  std::vector<size_t> first, other, order;
  for (size_t i = 0; i < is_v6.size(); i++) {
    (is_v6[i] == is_v6.front() ? first : other).push_back(i);
  }
  for (size_t i = 0; i < std::max(first.size(), other.size()); i++) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

}  // namespace kestrovan
