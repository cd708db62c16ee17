// Job parameters: each probe's decoder, Validate and, for SNMP, the tool's argument list.
//
// What passes Validate is what reaches a command line or a tool's environment, so besides the
// documented limits the checks hold the safety promise: host values are made of name and address
// characters only and never begin with a dash; and Validate is idempotent (a validated record
// validates again unchanged).
#include <algorithm>
#include <set>
#include <string>

#include "agent/client/jobs/probes.h"
#include "common/base/text.h"
#include "common/metrics/patterns.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

// Letters, digits and the punctuation of host names, IP addresses and bracketed IPv6 with a
// port; never a leading dash.
bool IsAddressText(std::string_view s) {
  // The empty case is refused before s[0] is read, and all_of would accept it. "-a" fails on its
  // first character, while "a-b" passes because a later dash is allowed.
  if (s.empty() || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// Compares contents, so an empty text counts as trimmed. Callers that need a value test for
// emptiness as well.
bool IsTrimmed(std::string_view s) { return TrimSpace(s) == s; }

// A refusal has two legitimate causes. If raw is not JSON, the decoder must give the very message
// of json::Validate; if it is JSON of the wrong shape, the message must be an unmarshal error.
void CheckDecodeFailure(std::string_view raw, const Status& st) {
  if (st.ok()) return;
  Status valid = json::Validate(raw);
  if (!valid.ok()) {
    FUZZ_CHECK(st.error().message() == valid.error().message());
  } else {
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is free.
    FUZZ_CHECK_MSG(st.error().message().rfind("json: cannot unmarshal ", 0) == 0,
                   st.error().message());
  }
}

// The whole message has to equal an entry, so an error added to or reworded in a Validate must
// also be changed in the list its caller passes here.
void CheckKnownError(const Status& st, std::initializer_list<std::string_view> known) {
  if (st.ok()) return;
  const std::string& m = st.error().message();
  FUZZ_CHECK_MSG(std::find(known.begin(), known.end(), m) != known.end(), m);
}

}  // namespace

int FuzzPingParams(const uint8_t* data, size_t size) {
  const std::string_view raw = AsText(data, size);
  PingParams p;
  Status st = DecodePingParams(raw, &p);
  CheckDecodeFailure(raw, st);
  if (!st.ok()) return 0;
  // Validate works on p itself and may change it, so the checks below read the record as
  // validated, not as decoded.
  Status v = p.Validate();
  CheckKnownError(v, {"host cannot be empty", "invalid or unsafe host name",
                      "ping count exceeds maximum allowed value (10)",
                      "ping timeout exceeds maximum allowed value (15 seconds)"});
  if (!v.ok()) return 0;
  // IsAddressText admits brackets, so they are excluded separately here: "[::1]" passes the first
  // half and fails the second, "::1" passes both.
  FUZZ_CHECK_MSG(IsAddressText(p.Host) && p.Host.find_first_of("[]") == std::string::npos,
                 Quote(p.Host));
  // The known errors name only a count that is too high. A count of 0 with a good host therefore
  // has to come out of Validate as a value within the range.
  FUZZ_CHECK(p.Count >= 1 && p.Count <= kPingMaxCount);
  FUZZ_CHECK(p.Timeout >= 1 && p.Timeout <= kPingMaxTimeout);
  // The copy is taken after the first Validate, so the second run starts from validated values and
  // any further change to them shows in the comparison.
  PingParams again = p;
  FUZZ_CHECK(again.Validate().ok());
  FUZZ_CHECK(again.Host == p.Host && again.Count == p.Count && again.Timeout == p.Timeout);
  return 0;
}

// Follows the same steps as FuzzPingParams, with MaxHops in the place of Count: decode, validate,
// check the ranges, validate a copy again.
int FuzzTracerouteParams(const uint8_t* data, size_t size) {
  const std::string_view raw = AsText(data, size);
  TracerouteParams p;
  Status st = DecodeTracerouteParams(raw, &p);
  CheckDecodeFailure(raw, st);
  if (!st.ok()) return 0;
  Status v = p.Validate();
  CheckKnownError(v, {"host cannot be empty", "invalid or unsafe host name",
                      "traceroute max hops exceeds maximum allowed value (64)",
                      "traceroute timeout exceeds maximum allowed value (15 seconds)"});
  if (!v.ok()) return 0;
  FUZZ_CHECK_MSG(IsAddressText(p.Host) && p.Host.find_first_of("[]") == std::string::npos,
                 Quote(p.Host));
  FUZZ_CHECK(p.MaxHops >= 1 && p.MaxHops <= kTracerouteMaxMaxHops);
  FUZZ_CHECK(p.Timeout >= 1 && p.Timeout <= kTracerouteMaxTimeout);
  TracerouteParams again = p;
  FUZZ_CHECK(again.Validate().ok());
  FUZZ_CHECK(again.Host == p.Host && again.MaxHops == p.MaxHops && again.Timeout == p.Timeout);
  return 0;
}

int FuzzVmwareParams(const uint8_t* data, size_t size) {
  const std::string_view raw = AsText(data, size);
  VMwareDiscoverParams p;
  Status st = DecodeVMwareDiscoverParams(raw, &p);
  CheckDecodeFailure(raw, st);
  if (!st.ok()) return 0;
  // Kept from before Validate to show that the password comes through byte for byte, including
  // spaces at its ends, while Host and Username must come out trimmed.
  const std::string password = p.Password;
  Status v = p.Validate();
  CheckKnownError(
      v, {"host cannot be empty", "invalid or unsafe host address", "username cannot be empty",
          "password cannot be empty", "timeout exceeds maximum allowed value (300 seconds)"});
  // Stands before the return on failure, so a refused record must keep its password unchanged too.
  FUZZ_CHECK(p.Password == password);
  if (!v.ok()) return 0;
  // The port after the host part is not examined; the host part is.
  std::string host_part, port;
  // When the host does not split, the whole text is checked in place of the host part; brackets in
  // it are within what IsAddressText admits.
  if (!SplitHostPort(p.Host, &host_part, &port)) host_part = p.Host;
  FUZZ_CHECK_MSG(IsAddressText(host_part), Quote(p.Host));
  FUZZ_CHECK(!p.Host.empty() && IsTrimmed(p.Host));
  FUZZ_CHECK(!p.Username.empty() && IsTrimmed(p.Username));
  // Only emptiness is tested, since spaces at the ends may belong to the password.
  FUZZ_CHECK(!p.Password.empty());
  FUZZ_CHECK(p.Timeout >= 1 && p.Timeout <= kVMwareMaxTimeout);
  VMwareDiscoverParams again = p;
  FUZZ_CHECK(again.Validate().ok());
  FUZZ_CHECK(again.Host == p.Host && again.Username == p.Username && again.Password == p.Password &&
             again.Timeout == p.Timeout);
  return 0;
}

int FuzzSnmpParams(const uint8_t* data, size_t size) {
  const std::string_view raw = AsText(data, size);
  SNMPParams p;
  Status st = DecodeSNMPParams(raw, &p);
  CheckDecodeFailure(raw, st);
  if (!st.ok()) return 0;
  // These copies serve twice: to show that Validate leaves the passphrases alone, and to look for
  // a NUL byte if SplitSecrets fails.
  const std::string auth = p.AuthPassphrase, priv = p.PrivPassphrase;
  Status v = p.Validate();
  CheckKnownError(
      v, {"target cannot be empty", "invalid or unsafe target address",
          "invalid SNMP version (must be 1, 2c, or 3)",
          "invalid community string (only alphanumeric, underscores, and dashes allowed)",
          "sec_name (username) is required for SNMP v3", "invalid sec_name format",
          "invalid sec_level (must be noAuthNoPriv, authNoPriv, or authPriv)",
          "invalid auth_protocol (must be MD5, SHA, SHA-224, SHA-256, SHA-384, or SHA-512)",
          "auth_passphrase is required when sec_level is authNoPriv or authPriv",
          "auth_passphrase contains invalid characters",
          "invalid priv_protocol (must be DES, AES, AES-128, AES-192, or AES-256)",
          "priv_passphrase is required when sec_level is authPriv",
          "priv_passphrase contains invalid characters", "invalid context_name format",
          "invalid engine_id format", "invalid OID format",
          "snmp timeout exceeds maximum allowed value (15 seconds)"});
  FUZZ_CHECK(p.AuthPassphrase == auth && p.PrivPassphrase == priv);
  if (!v.ok()) return 0;

  FUZZ_CHECK_MSG(IsAddressText(p.Target), Quote(p.Target));
  FUZZ_CHECK(p.Version == "1" || p.Version == "2c" || p.Version == "3");
  FUZZ_CHECK(MatchesPattern(Patterns().oid, p.OID));
  FUZZ_CHECK(p.Timeout >= 1 && p.Timeout <= 15);
  // Only the credentials that the version uses are checked: the security level for version 3, the
  // community string for 1 and 2c.
  if (p.Version == "3") {
    FUZZ_CHECK(p.SecLevel == "noAuthNoPriv" || p.SecLevel == "authNoPriv" ||
               p.SecLevel == "authPriv");
  } else {
    FUZZ_CHECK(MatchesPattern(Patterns().community, p.Community));
  }
  SNMPParams again = p;
  FUZZ_CHECK(again.Validate().ok());
  // Comparing the built lists covers every field that reaches the command line without naming each
  // one.
  FUZZ_CHECK(again.BuildCLIArgs() == p.BuildCLIArgs());

  // The argument list: options with their values, then the target and the OID.
  std::vector<std::string> args = p.BuildCLIArgs();
  // Option and value pairs plus the two final arguments make an even count, and at least one pair
  // makes four. This also keeps the index size() - 2 below in range.
  FUZZ_CHECK(args.size() >= 4 && args.size() % 2 == 0);
  FUZZ_CHECK(args[args.size() - 2] == p.Target && args.back() == p.OID);
  static const std::set<std::string> kOptions = {"-v", "-c", "-u", "-l", "-a", "-A",
                                                 "-x", "-X", "-n", "-e", "-t"};
  size_t secrets = 0;
  // Stops before the target and the OID: with 6 arguments i takes 0 and 2, and index 4 is the
  // target. Only even positions are read, so a value that looks like an option is not taken for
  // one.
  for (size_t i = 0; i + 2 < args.size(); i += 2) {
    FUZZ_CHECK_MSG(kOptions.count(args[i]) == 1, args[i]);
    if (args[i] == "-c" || args[i] == "-A" || args[i] == "-X") secrets++;
  }
  // The secrets leave the command line for a configuration file, unless one cannot be written
  // there, in which case nothing runs.
  Expected<snmp_internal::SecretSplit> split = snmp_internal::SplitSecrets(args);
  if (!split.ok()) {
    // A NUL byte in a passphrase is the one accepted reason for the split to fail.
    FUZZ_CHECK_MSG(auth.find('\0') != std::string::npos || priv.find('\0') != std::string::npos,
                   split.error().message());
    return 0;
  }
  // Each secret takes its option and its value with it: 10 arguments with 2 secrets leave 6.
  FUZZ_CHECK(split->args.size() == args.size() - 2 * secrets);
  for (size_t i = 0; i + 2 < split->args.size(); i += 2) {
    FUZZ_CHECK(split->args[i] != "-c" && split->args[i] != "-A" && split->args[i] != "-X");
  }
  // One line for each secret. A passphrase whose newline was written raw would add a line and
  // break the equality.
  size_t lines = static_cast<size_t>(std::count(split->conf.begin(), split->conf.end(), '\n'));
  FUZZ_CHECK(lines == secrets);
  return 0;
}

}  // namespace kestrovan::fuzz
