/*
 * Checks and takes apart host names, addresses and other text parameters. CheckHost trims a host
 * and hands it to IsSafeHost, which tries IsIPAddress and then the hostname pattern through
 * MatchesPattern. SplitHostPort stands apart: it cuts the text at its colon and brackets and
 * leaves the checking of both parts to its caller.
 */
#include "common/metrics/patterns.h"

#include <arpa/inet.h>

#include "common/base/text.h"

namespace kestrovan {
namespace {

RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

// A hostname label is one character, or a first, up to 61 inner and a last one, so at most 63; a
// dash can stand only inside.
CompiledPatterns::CompiledPatterns()
    : hostname(
          R"(^[a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?)*$)",
          PatternOptions()),
      oid(R"(^\.?([0-9]+\.)*[0-9]+$)", PatternOptions()),
      community(R"(^[a-zA-Z0-9_\-]+$)", PatternOptions()),
      sec_name(R"(^[a-zA-Z0-9_\-\.@]+$)", PatternOptions()),
      auth_protocol(R"(^(MD5|SHA|SHA-224|SHA-256|SHA-384|SHA-512)$)", PatternOptions()),
      priv_protocol(R"(^(DES|AES|AES-128|AES-192|AES-256)$)", PatternOptions()),
      passphrase(R"(^[^\s"';|&<>`]+$)", PatternOptions()),
      context_name(R"(^[a-zA-Z0-9_\-\.]+$)", PatternOptions()),
      engine_id(R"(^(0x)?[a-zA-Z0-9]+$)", PatternOptions()) {}

const CompiledPatterns& Patterns() {
  static const CompiledPatterns patterns;
  return patterns;
}

bool MatchesPattern(const RE2& re, std::string_view text) {
  if (IsValidUTF8(text)) return RE2::FullMatch(text, re);
  return RE2::FullMatch(ToValidUTF8(text), re);
}

bool IsIPAddress(std::string_view s) {
  // inet_pton reads a C string: a NUL byte would end the text early and let what follows it pass
  // unchecked.
  if (s.find('\0') != std::string_view::npos) return false;
  std::string str(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, str.c_str(), buf) == 1 || inet_pton(AF_INET6, str.c_str(), buf) == 1;
}

bool SplitHostPort(std::string_view text, std::string* host, std::string* port) {
  // The last colon parts host and port: in "[::1]:80" it is at index 5, right after the bracket at
  // 4, giving "::1" and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  std::string_view h;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 != colon) return false;  // "[::1]" alone, or text after the bracket
    h = text.substr(1, close - 1);
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos)
      return false;
  } else {
    h = text.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
    if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos)
      return false;
  }
  std::string_view p = text.substr(colon + 1);
  // Both outputs are written only after this last check, so a false return leaves them untouched.
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

bool IsSafeHost(std::string_view host) {
  return IsIPAddress(host) || MatchesPattern(Patterns().hostname, host);
}

Status CheckHost(std::string* host) {
  *host = std::string(TrimSpace(*host));
  if (host->empty()) return Error(ErrorKind::kInvalid, "host cannot be empty");
  if (!IsSafeHost(*host)) return Error(ErrorKind::kInvalid, "invalid or unsafe host name");
  return Status::Ok();
}

}  // namespace kestrovan
