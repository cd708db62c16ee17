// SNMP probe records: the parameters of a get or walk job, their check and the tool's argument
// list, and the result both probes return.
//
// Thread safety: plain values; distinct objects may be used from different threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/json/json.h"

namespace kestrovan {

// The parameters of one SNMP get or walk, as the job's JSON object carries them. Every member is
// optional on input; Validate supplies the defaults and normalises the record in place.
struct SNMPParams {
  std::string Version;    // "version": "1", "2c" or "3" after Validate
  std::string Target;     // "target": host, IPv4 or IPv6 address, optionally with a port
  std::string Community;  // "community" (versions 1 and 2c)
  std::string OID;        // "oid": numeric object identifier
  int64_t Timeout = 0;    // "timeout": seconds; the tool's request timeout and the run's deadline
  std::string SecLevel;   // "sec_level": noAuthNoPriv, authNoPriv or authPriv (version 3)
  std::string SecName;    // "sec_name": the version 3 user
  std::string AuthProtocol;    // "auth_protocol"
  std::string AuthPassphrase;  // "auth_passphrase": never trimmed or changed
  std::string PrivProtocol;    // "priv_protocol"
  std::string PrivPassphrase;  // "priv_passphrase": never trimmed or changed
  std::string ContextName;     // "context_name" (optional)
  std::string EngineID;        // "engine_id" (optional)

  // Checks the record and rewrites it in place (trimmed values, defaults, canonical spellings of
  // the version, level and protocols). Returns the first failure; nothing else is examined after
  // it. Every value that can reach the tool's command line is checked here.
  Status Validate();

  // The tool's argument list (the tool's name not included), target and OID last; each value one
  // argument, unquoted. Only meaningful for a record that passed Validate. The community and the
  // pass phrases appear as the values of "-c", "-A" and "-X"; the probe runner moves them off the
  // command line before it starts the tool.
  std::vector<std::string> BuildCLIArgs() const;
};

// Decodes the job's raw JSON parameters into *out (which should be fresh). Empty input fails with
// the decoder's "unexpected end of JSON input"; null leaves the record untouched.
Status DecodeSNMPParams(std::string_view raw, SNMPParams* out);

// One variable binding as the tool printed it.
struct SNMPWalkEntry {
  std::string OID;    // "oid": the variable's name, numeric or symbolic
  std::string Type;   // "type": the type word, or "UNKNOWN"
  std::string Value;  // "value": the value text, decoration included
};

// The result of both SNMP probes. Written as {"target", "oid", "entries", "raw_output"}: the entry
// list is always an array, and "raw_output" is left out when empty.
struct SNMPWalkResult final : json::Encodable {
  std::string Target;
  std::string OID;
  std::vector<SNMPWalkEntry> Entries;
  std::string RawOutput;

  Status WriteJSON(json::Writer& w) const override;
};

}  // namespace kestrovan
