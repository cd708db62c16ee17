/*
 * Takes an SNMP job from JSON text to the argument list of a command-line tool, and writes the
 * probe's result back as JSON. DecodeSNMPParams fills a record, Validate checks it and rewrites it
 * in place, and BuildCLIArgs then reads the rewritten fields. That order matters, because
 * BuildCLIArgs compares the version and level with their canonical spellings and examines no
 * characters itself. Validate stops at the first failure, so the order of its checks decides which
 * message a record with several faults gets, and the rewrites made before the failure stay in the
 * record.
 */
#include "common/metrics/snmp.h"

#include <algorithm>

#include "common/base/text.h"
#include "common/metrics/patterns.h"

namespace kestrovan {
namespace {

Error Invalid(std::string_view message) { return Error(ErrorKind::kInvalid, std::string(message)); }

// The trimmed text is built as a separate string before the assignment, so *s is not overwritten
// while it is being read.
void Trim(std::string* s) { *s = std::string(TrimSpace(*s)); }

// Canonical spellings of protocol names that the patterns would otherwise refuse; an empty value
// selects the default. Every other value is kept as it is and then meets the pattern.
struct Rewrite {
  // The "from" side is compared with text already trimmed and upper-cased, so a row holding
  // lower-case letters would never match.
  std::string_view from, to;
};
// SHA224 has no row, so it reaches the pattern unchanged and is refused, while "sha-224" passes
// once upper-cased.
constexpr Rewrite kAuthRewrites[] = {
    {"", "SHA"},           {"SHA1", "SHA"},       {"SHA256", "SHA-256"},
    {"SHA384", "SHA-384"}, {"SHA512", "SHA-512"},
};
constexpr Rewrite kPrivRewrites[] = {
    {"", "AES"}, {"AES128", "AES-128"}, {"AES192", "AES-192"}, {"AES256", "AES-256"}};

// Upper-cases and trims first, so that one row covers every case and padding: " sha256" becomes
// "SHA256" and then "SHA-256". Taking the table by array reference lets the compiler supply its
// length.
template <size_t N>
void NormaliseProtocol(std::string* protocol, const Rewrite (&table)[N]) {
  *protocol = std::string(TrimSpace(ToUpper(*protocol)));
  for (const Rewrite& r : table) {
    if (*protocol == r.from) {
      *protocol = std::string(r.to);
      // At most one row applies; a replacement is not looked up again.
      return;
    }
  }
}

// The version 3 checks of Validate: user, level, protocols and pass phrases, context, engine.
// The community is not examined at this version, nor the fields a lower level does not use.
Status ValidateV3(SNMPParams* p) {
  const CompiledPatterns& pat = Patterns();
  Trim(&p->SecName);
  // Runs after the trim, so a name of blanks counts as missing and not as badly formed.
  if (p->SecName.empty()) return Invalid("sec_name (username) is required for SNMP v3");
  if (!MatchesPattern(pat.sec_name, p->SecName)) return Invalid("invalid sec_name format");

  Trim(&p->SecLevel);
  // Without a level, the pass phrases choose it, the privacy one first. A privacy pass phrase
  // alone therefore selects authPriv and then fails below for want of auth_passphrase. An explicit
  // level is not overridden by the pass phrases.
  if (p->SecLevel.empty()) {
    if (!p->PrivPassphrase.empty()) {
      p->SecLevel = "authPriv";
    } else if (!p->AuthPassphrase.empty()) {
      p->SecLevel = "authNoPriv";
    } else {
      p->SecLevel = "noAuthNoPriv";
    }
  }
  // Accepts any letter case but stores one spelling, because the tests below and those in
  // BuildCLIArgs compare exactly.
  if (EqualFold(p->SecLevel, "authpriv")) {
    p->SecLevel = "authPriv";
  } else if (EqualFold(p->SecLevel, "authnopriv")) {
    p->SecLevel = "authNoPriv";
  } else if (EqualFold(p->SecLevel, "noauthnopriv")) {
    p->SecLevel = "noAuthNoPriv";
  } else {
    return Invalid("invalid sec_level (must be noAuthNoPriv, authNoPriv, or authPriv)");
  }

  // The levels nest: authPriv runs this block and the privacy block after it, authNoPriv only this
  // one.
  if (p->SecLevel != "noAuthNoPriv") {
    NormaliseProtocol(&p->AuthProtocol, kAuthRewrites);
    if (!MatchesPattern(pat.auth_protocol, p->AuthProtocol)) {
      return Invalid(
          "invalid auth_protocol (must be MD5, SHA, SHA-224, SHA-256, SHA-384, or SHA-512)");
    }
    // Tested before the pattern so that a missing pass phrase gets its own message. The protocol
    // comes earlier still, so a bad protocol is reported even when the pass phrase is missing too.
    if (p->AuthPassphrase.empty()) {
      return Invalid("auth_passphrase is required when sec_level is authNoPriv or authPriv");
    }
    if (!MatchesPattern(pat.passphrase, p->AuthPassphrase)) {
      return Invalid("auth_passphrase contains invalid characters");
    }
  }
  if (p->SecLevel == "authPriv") {
    NormaliseProtocol(&p->PrivProtocol, kPrivRewrites);
    if (!MatchesPattern(pat.priv_protocol, p->PrivProtocol)) {
      return Invalid("invalid priv_protocol (must be DES, AES, AES-128, AES-192, or AES-256)");
    }
    if (p->PrivPassphrase.empty()) {
      return Invalid("priv_passphrase is required when sec_level is authPriv");
    }
    if (!MatchesPattern(pat.passphrase, p->PrivPassphrase)) {
      return Invalid("priv_passphrase contains invalid characters");
    }
  }

  // A context of blanks becomes empty, skips the pattern and is later left out of the arguments.
  // The engine identifier below is treated the same way.
  Trim(&p->ContextName);
  if (!p->ContextName.empty() && !MatchesPattern(pat.context_name, p->ContextName)) {
    return Invalid("invalid context_name format");
  }
  Trim(&p->EngineID);
  if (!p->EngineID.empty() && !MatchesPattern(pat.engine_id, p->EngineID)) {
    return Invalid("invalid engine_id format");
  }
  return Status::Ok();
}

}  // namespace

Status SNMPParams::Validate() {
  const CompiledPatterns& pat = Patterns();

  Trim(&Target);
  if (Target.empty()) return Invalid("target cannot be empty");
  std::string host, port;
  // A target that does not split into host and port is judged whole as a host.
  if (!SplitHostPort(Target, &host, &port)) host = Target;
  if (!IsSafeHost(host)) return Invalid("invalid or unsafe target address");
  // The tools read "name:address" as a transport and its address ("unix:/path", "tcp:host"), so
  // the text after the colon must be a port number for the target to stay a UDP address.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // An empty port passes, since all_of holds for an empty range; "core-sw1.example:snmp" is
    // refused here at the latest.
    return Invalid("invalid or unsafe target address");
  }

  // Lower-casing first lets " V2C " match "v2c" and become "2c", and turns "2C" into "2c" without
  // a rewrite. "v2" matches no branch and is refused below.
  Version = std::string(TrimSpace(ToLower(Version)));
  if (Version.empty() || Version == "v2c") {
    Version = "2c";
  } else if (Version == "v1") {
    Version = "1";
  } else if (Version == "v3") {
    Version = "3";
  }
  if (Version != "1" && Version != "2c" && Version != "3") {
    return Invalid("invalid SNMP version (must be 1, 2c, or 3)");
  }

  if (Version == "3") {
    Status st = ValidateV3(this);
    if (!st.ok()) return st;
  } else {
    // A blank community takes the default and skips the pattern.
    Trim(&Community);
    if (Community.empty()) {
      Community = "public";
    } else if (!MatchesPattern(pat.community, Community)) {
      return Invalid(
          "invalid community string (only alphanumeric, underscores, and dashes allowed)");
    }
  }

  Trim(&OID);
  if (OID.empty()) {
    OID = ".1.3.6";
  } else if (!MatchesPattern(pat.oid, OID)) {
    return Invalid("invalid OID format");
  }

  // Zero and negative values mean "not set", so a checked record holds 1 to 15 seconds: -3 becomes
  // 5, 15 stays, 16 fails.
  if (Timeout <= 0) {
    Timeout = 5;
  } else if (Timeout > 15) {
    return Invalid("snmp timeout exceeds maximum allowed value (15 seconds)");
  }
  return Status::Ok();
}

std::vector<std::string> SNMPParams::BuildCLIArgs() const {
  std::vector<std::string> args;
  // Option and value become two separate elements, so no quoting is needed whatever the value
  // contains.
  auto add = [&](std::string_view option, const std::string& value) {
    args.emplace_back(option);
    args.push_back(value);
  };
  if (Version == "3") {
    add("-v", "3");
    add("-u", SecName);
    if (!SecLevel.empty()) add("-l", SecLevel);
    // The level decides, not the presence of a value: at noAuthNoPriv the authentication fields
    // may still hold text that Validate did not examine, and it must not reach the command line.
    if (SecLevel == "authNoPriv" || SecLevel == "authPriv") {
      if (!AuthProtocol.empty()) add("-a", AuthProtocol);
      if (!AuthPassphrase.empty()) add("-A", AuthPassphrase);
    }
    if (SecLevel == "authPriv") {
      if (!PrivProtocol.empty()) add("-x", PrivProtocol);
      if (!PrivPassphrase.empty()) add("-X", PrivPassphrase);
    }
    if (!ContextName.empty()) add("-n", ContextName);
    if (!EngineID.empty()) add("-e", EngineID);
  } else {
    // These fallbacks serve records that skipped Validate. Timeout has none, so an unset one is
    // passed as "0".
    add("-v", Version.empty() ? "2c" : Version);
    add("-c", Community.empty() ? "public" : Community);
  }
  add("-t", std::to_string(Timeout));
  args.push_back(Target);
  args.push_back(OID);
  return args;
}

Status DecodeSNMPParams(std::string_view raw, SNMPParams* out) {
  return json::DecodeText(raw, [&](json::Reader& r) {
    return json::DecodeObject(r, "SNMPParams",
                              {"version", "target", "community", "oid", "timeout", "sec_level",
                               "sec_name", "auth_protocol", "auth_passphrase", "priv_protocol",
                               "priv_passphrase", "context_name", "engine_id"},
                              [&](size_t i, const json::FieldRef& f, json::Reader& rd) -> Status {
                                // The index is the name's position in the list above, so names and
                                // cases must keep the same order. A name added at the end needs
                                // its own case, or default would store it in EngineID.
                                switch (i) {
                                  case 0:
                                    return json::ReadStringField(rd, f, &out->Version);
                                  case 1:
                                    return json::ReadStringField(rd, f, &out->Target);
                                  case 2:
                                    return json::ReadStringField(rd, f, &out->Community);
                                  case 3:
                                    return json::ReadStringField(rd, f, &out->OID);
                                  case 4:
                                    return json::ReadIntField(rd, f, &out->Timeout);
                                  case 5:
                                    return json::ReadStringField(rd, f, &out->SecLevel);
                                  case 6:
                                    return json::ReadStringField(rd, f, &out->SecName);
                                  case 7:
                                    return json::ReadStringField(rd, f, &out->AuthProtocol);
                                  case 8:
                                    return json::ReadStringField(rd, f, &out->AuthPassphrase);
                                  case 9:
                                    return json::ReadStringField(rd, f, &out->PrivProtocol);
                                  case 10:
                                    return json::ReadStringField(rd, f, &out->PrivPassphrase);
                                  case 11:
                                    return json::ReadStringField(rd, f, &out->ContextName);
                                  default:
                                    return json::ReadStringField(rd, f, &out->EngineID);
                                }
                              });
  });
}

Status SNMPWalkResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("target");
  w.String(Target);
  w.Key("oid");
  w.String(OID);
  w.Key("entries");
  w.BeginArray();
  for (const SNMPWalkEntry& e : Entries) {
    w.BeginObject();
    w.Key("oid");
    w.String(e.OID);
    w.Key("type");
    w.String(e.Type);
    w.Key("value");
    w.String(e.Value);
    w.EndObject();
  }
  w.EndArray();
  if (!RawOutput.empty()) {
    w.Key("raw_output");
    w.String(RawOutput);
  }
  w.EndObject();
  return Status::Ok();
}

}  // namespace kestrovan
