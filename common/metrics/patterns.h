// The compiled parameter patterns shared by the probe checks, and the shared host check.
//
// The patterns are compiled once, on first use (an agent that has run no job has never paid for
// them), and only read afterwards, so any number of threads may match against them. Every
// pattern is anchored at both ends; "$" matches only at the very end of the text and "\s" is
// [\t\n\f\r ].
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace kestrovan {

struct CompiledPatterns {
  RE2 hostname;
  RE2 oid;
  RE2 community;
  RE2 sec_name;
  RE2 auth_protocol;
  RE2 priv_protocol;
  RE2 passphrase;
  RE2 context_name;
  RE2 engine_id;
  CompiledPatterns();
};

// The patterns, compiled by the first caller; callers at the same time wait for that one. Later
// calls cost one load of the initialisation flag (no lock).
const CompiledPatterns& Patterns();

// Whole-value match. Bytes that are not valid UTF-8 take part as U+FFFD.
bool MatchesPattern(const RE2& re, std::string_view text);

// IPv4 in dotted decimal (no leading zeros) or IPv6 in its text forms (with "::" compression or an
// embedded IPv4 part); no zone suffix, no brackets.
bool IsIPAddress(std::string_view s);

// Splits "host:port" or "[host]:port" (the port may be empty). Returns false when text does not
// split: no port, too many colons, or brackets without a port.
bool SplitHostPort(std::string_view text, std::string* host, std::string* port);

// The host check of ping and traceroute: trims *host in place, then "host cannot be empty" or,
// unless it is an IP address or matches the hostname pattern, "invalid or unsafe host name".
Status CheckHost(std::string* host);

// Whether a host part (no port, no brackets) is an IP address or a valid host name.
bool IsSafeHost(std::string_view host);

}  // namespace kestrovan
