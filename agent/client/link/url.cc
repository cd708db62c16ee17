#include "agent/client/link/url.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/text.h"

namespace kestrovan {
namespace {

Error Malformed() { return Error(ErrorKind::kInvalid, "malformed ws or wss URL"); }

const char* GetEnvAny(const char* upper, const char* lower) {
  const char* v = getenv(upper);
  if (v && *v) return v;
  v = getenv(lower);
  if (v && *v) return v;
  return nullptr;
}

// Splits "host:port" or "[v6]:port"; port may be absent.
bool SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  port->clear();
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return false;
    *host = hp.substr(1, close - 1);
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return false;
      *port = hp.substr(close + 2);
    }
    return true;
  }
  size_t colon = hp.rfind(':');
  if (colon != std::string::npos && hp.find(':') == colon) {
    *host = hp.substr(0, colon);
    *port = hp.substr(colon + 1);
  } else {
    *host = hp;
  }
  return true;
}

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

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  int family = 0;
  return ParseIP(host, buf, &family);
}

bool IsLoopbackHost(const std::string& host) {
  if (ToLower(host) == "localhost") return true;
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

Status CheckCleartext(const std::string& url, bool allow_cleartext) {
  auto u = ParseWsURL(url);
  if (!u.ok() || u->tls || allow_cleartext || IsLoopbackHost(u->host)) return Status::Ok();
  return Error(ErrorKind::kInvalid,
               "ws:// to a host that is not loopback carries the token and every job in clear "
               "text; use a wss:// URL, or allow cleartext (\"allow_cleartext\": true, or "
               "-allow-cleartext)");
}

namespace {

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
    if (ParseIP(eh, buf, &fam)) {
      unsigned char hb[16];
      int hf;
      if (ParseIP(h, hb, &hf) && hf == fam && memcmp(buf, hb, fam == AF_INET ? 4 : 16) == 0) {
        return true;
      }
      continue;
    }
    if (eh.rfind("*.", 0) == 0) eh = eh.substr(1);
    if (eh[0] == '.') {
      if (h.size() > eh.size() && h.compare(h.size() - eh.size(), eh.size(), eh) == 0) return true;
      continue;
    }
    if (h == eh) return true;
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
  if (authority.find('@') != std::string::npos) return Malformed();
  size_t hash = tail.find('#');
  if (hash != std::string::npos) tail = tail.substr(0, hash);
  if (tail.empty() || tail[0] == '?') tail = "/" + tail;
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
  u.host_header = authority;
  u.target = tail;
  return u;
}

Expected<std::optional<ProxyURL>> ProxyFromEnvironment(bool tls, const std::string& host,
                                                       const std::string& port) {
  const char* value =
      tls ? GetEnvAny("HTTPS_PROXY", "https_proxy")
          : (getenv("REQUEST_METHOD") ? nullptr : GetEnvAny("HTTP_PROXY", "http_proxy"));
  if (!value) return std::optional<ProxyURL>();
  if (IsLoopbackHost(host)) return std::optional<ProxyURL>();
  if (const char* np = GetEnvAny("NO_PROXY", "no_proxy"); np && Exempt(np, host, port)) {
    return std::optional<ProxyURL>();
  }
  std::string v = value;
  std::string scheme = "http";
  size_t sep = v.find("://");
  if (sep != std::string::npos) {
    scheme = ToLower(v.substr(0, sep));
    v = v.substr(sep + 3);
  }
  if (scheme != "http") {
    return Error(ErrorKind::kInvalid, "proxy scheme " + Quote(scheme) + " is not supported");
  }
  size_t slash = v.find('/');
  if (slash != std::string::npos) v = v.substr(0, slash);
  ProxyURL p;
  size_t at = v.rfind('@');
  if (at != std::string::npos) {
    // Basic credentials always hold the colon, also for a user name without a password. Look
    // for it before decoding: an escaped colon belongs to the user name.
    std::string user_info = v.substr(0, at);
    if (user_info.find(':') == std::string::npos) user_info += ':';
    p.user_info = PercentDecode(user_info);
    v = v.substr(at + 1);
  }
  if (!SplitHostPort(v, &p.host, &p.port) || p.host.empty()) {
    return Error(ErrorKind::kInvalid, "invalid proxy address " + Quote(value));
  }
  if (p.port.empty()) p.port = "80";
  return std::optional<ProxyURL>(p);
}

}  // namespace kestrovan
