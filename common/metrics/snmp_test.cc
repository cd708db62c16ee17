/*
 * Tests the SNMP parameter record from JSON text to argument list, and the JSON form of the walk
 * result. Most cases are rows of a table: RunCases passes the JSON to Check, which decodes,
 * validates and builds the arguments, then compares one string that is either the joined list or
 * the error text. Rows with two faults at once pin the order of the checks. The last two tests
 * fill records by hand, so that the argument builder and the result writer are exercised without
 * the decoder or Validate.
 */
#include "common/metrics/snmp.h"

#include <gtest/gtest.h>

#include "common/base/text.h"

namespace kestrovan {
namespace {

// Decodes and checks params; returns the error text, or the argument list of the checked record.
std::string Check(const std::string& params) {
  // A new record for each call keeps one row's values from leaking into the next, since decoding
  // leaves absent fields as they were.
  SNMPParams p;
  Status st = DecodeSNMPParams(params, &p);
  // Validate runs only on a decoded record, so a decoding error is reported as it is and not
  // hidden by a later "target cannot be empty".
  if (st.ok()) st = p.Validate();
  if (!st.ok()) return st.error().message();
  // The joined list starts with "[", which tells a success from the error messages expected in
  // these tables.
  return JoinList(p.BuildCLIArgs());
}

// One row: a label for failure output, the JSON text to decode, and the exact string Check should
// return.
struct Case {
  std::string name, params, want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the row's name to a failure message; without it every failing row would point at the
    // same EXPECT_EQ line. EXPECT lets the remaining rows run after a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.params), c.want);
  }
}

// Shared by the host check and the port check of Validate, so rows expecting it do not show which
// of the two refused the target.
const char kBadTarget[] = "invalid or unsafe target address";
const char kBadVersion[] = "invalid SNMP version (must be 1, 2c, or 3)";

// Rows that leave out a field also pin its default: a lone target gives version 2c, community
// public, timeout 5 and OID .1.3.6. The row with target "a_b" and version "9" has two faults and
// must report the target. The version 3 row carries the community "a;b", which is refused at
// version 2c but neither examined nor passed on here.
TEST(SNMPParams, TargetVersionAndCommunity) {
  RunCases({
      {"defaults", R"({"target":"10.0.0.1"})", "[-v 2c -c public -t 5 10.0.0.1 .1.3.6]"},
      {"null", "null", "target cannot be empty"},
      {"blank target", R"({"target":" \t "})", "target cannot be empty"},
      {"trimmed target with port", R"({"target":" 10.0.0.1:1161 "})",
       "[-v 2c -c public -t 5 10.0.0.1:1161 .1.3.6]"},
      {"bracketed IPv6 with port", R"({"target":"[2001:db8::1]:161"})",
       "[-v 2c -c public -t 5 [2001:db8::1]:161 .1.3.6]"},
      {"bare IPv6", R"({"target":"2001:db8::1"})", "[-v 2c -c public -t 5 2001:db8::1 .1.3.6]"},
      {"host name with a port", R"({"target":"core-sw1.example:1161"})",
       "[-v 2c -c public -t 5 core-sw1.example:1161 .1.3.6]"},
      {"named port, read as a transport by the tools", R"({"target":"core-sw1.example:snmp"})",
       kBadTarget},
      {"brackets without port", R"({"target":"[2001:db8::1]"})", kBadTarget},
      {"option-like host", R"({"target":"-v1"})", kBadTarget},
      {"shell characters", R"({"target":"a;b:161"})", kBadTarget},
      {"transport with a path", R"({"target":"unix:/run/snmpd.sock"})", kBadTarget},
      {"transport with a host", R"({"target":"tcp:10.0.0.1"})", kBadTarget},
      {"blank inside", R"({"target":"a b"})", kBadTarget},
      {"target checked before version", R"({"target":"a_b","version":"9"})", kBadTarget},

      {"V2C", R"({"target":"h","version":"V2C"})", "[-v 2c -c public -t 5 h .1.3.6]"},
      {"2C with blanks", R"({"target":"h","version":" 2C\t"})", "[-v 2c -c public -t 5 h .1.3.6]"},
      {"v2c with blanks", R"({"target":"h","version":" v2c "})", "[-v 2c -c public -t 5 h .1.3.6]"},
      {"V1", R"({"target":"h","version":"V1"})", "[-v 1 -c public -t 5 h .1.3.6]"},
      {"2", R"({"target":"h","version":"2"})", kBadVersion},
      {"v2", R"({"target":"h","version":"v2"})", kBadVersion},
      {"snmpv3", R"({"target":"h","version":"snmpv3"})", kBadVersion},

      {"community trimmed", R"({"target":"h","version":"1","community":" ro_net-1 "})",
       "[-v 1 -c ro_net-1 -t 5 h .1.3.6]"},
      {"community with blank", R"({"target":"h","community":"my community"})",
       "invalid community string (only alphanumeric, underscores, and dashes allowed)"},
      {"community with semicolon", R"({"target":"h","community":"a;b"})",
       "invalid community string (only alphanumeric, underscores, and dashes allowed)"},
      {"community ignored at v3",
       R"({"target":"h","version":"3","sec_name":"u","community":"a;b"})",
       "[-v 3 -u u -l noAuthNoPriv -t 5 h .1.3.6]"},
  });
}

TEST(SNMPParams, Version3LevelsAndProtocols) {
  // An open JSON object ending in a comma: each row must add at least one member and the closing
  // brace. Spelling the version "v3" also sends every row through its rewrite to "3".
  const std::string v3 = R"({"target":"h","version":"v3",)";
  const char kBadAuth[] =
      "invalid auth_protocol (must be MD5, SHA, SHA-224, SHA-256, SHA-384, or SHA-512)";
  const char kBadPriv[] = "invalid priv_protocol (must be DES, AES, AES-128, AES-192, or AES-256)";
  // The rows follow the order of the checks: user, level, authentication, privacy. Where sec_level
  // is absent the pass phrases choose it, so "a1" alone expects authNoPriv and adding "p1" expects
  // authPriv. Rows with a bogus protocol at a level that does not use it must succeed, and the
  // unused fields must be missing from the expected list.
  RunCases({
      {"no user", v3 + R"("sec_name":"  "})", "sec_name (username) is required for SNMP v3"},
      {"user with blank", v3 + R"("sec_name":"a b"})", "invalid sec_name format"},
      {"user checked before level", v3 + R"("sec_name":"a/b","sec_level":"x"})",
       "invalid sec_name format"},
      {"only user: noAuthNoPriv, protocols ignored",
       v3 + R"("sec_name":" ops@site.example ","auth_protocol":"bogus","priv_protocol":"3DES"})",
       "[-v 3 -u ops@site.example -l noAuthNoPriv -t 5 h .1.3.6]"},
      {"auth pass phrase: authNoPriv with SHA", v3 + R"("sec_name":"u","auth_passphrase":"a1"})",
       "[-v 3 -u u -l authNoPriv -a SHA -A a1 -t 5 h .1.3.6]"},
      {"both pass phrases: authPriv with SHA and AES",
       v3 + R"("sec_name":"u","auth_passphrase":"a1","priv_passphrase":"p1"})",
       "[-v 3 -u u -l authPriv -a SHA -A a1 -x AES -X p1 -t 5 h .1.3.6]"},
      {"AUTHPRIV", v3 + R"("sec_name":"u","sec_level":" AUTHPRIV ","auth_passphrase":"a1",
                            "priv_passphrase":"p1"})",
       "[-v 3 -u u -l authPriv -a SHA -A a1 -x AES -X p1 -t 5 h .1.3.6]"},
      {"explicit level wins over pass phrases",
       v3 + R"("sec_name":"u","sec_level":"noauthnopriv","auth_passphrase":"a1"})",
       "[-v 3 -u u -l noAuthNoPriv -t 5 h .1.3.6]"},
      {"authNoPriv ignores privacy fields",
       v3 + R"("sec_name":"u","sec_level":"authNoPriv","auth_passphrase":"a1",
               "priv_protocol":"3DES","priv_passphrase":"x y"})",
       "[-v 3 -u u -l authNoPriv -a SHA -A a1 -t 5 h .1.3.6]"},
      {"auth-priv", v3 + R"("sec_name":"u","sec_level":"auth-priv"})",
       "invalid sec_level (must be noAuthNoPriv, authNoPriv, or authPriv)"},

      {"sha256", v3 + R"("sec_name":"u","auth_protocol":" sha256","auth_passphrase":"a1"})",
       "[-v 3 -u u -l authNoPriv -a SHA-256 -A a1 -t 5 h .1.3.6]"},
      {"sha-224", v3 + R"("sec_name":"u","auth_protocol":"sha-224","auth_passphrase":"a1"})",
       "[-v 3 -u u -l authNoPriv -a SHA-224 -A a1 -t 5 h .1.3.6]"},
      {"sha1", v3 + R"("sec_name":"u","auth_protocol":"sha1","auth_passphrase":"a1"})",
       "[-v 3 -u u -l authNoPriv -a SHA -A a1 -t 5 h .1.3.6]"},
      {"md5", v3 + R"("sec_name":"u","auth_protocol":"md5 ","auth_passphrase":"a1"})",
       "[-v 3 -u u -l authNoPriv -a MD5 -A a1 -t 5 h .1.3.6]"},
      {"sha512", v3 + R"("sec_name":"u","auth_protocol":"SHA512","auth_passphrase":"a1"})",
       "[-v 3 -u u -l authNoPriv -a SHA-512 -A a1 -t 5 h .1.3.6]"},
      {"sha224", v3 + R"("sec_name":"u","auth_protocol":"sha224","auth_passphrase":"a1"})",
       kBadAuth},
      {"SHA-1", v3 + R"("sec_name":"u","auth_protocol":"SHA-1","auth_passphrase":"a1"})", kBadAuth},
      {"protocol checked before pass phrase", v3 + R"("sec_name":"u","sec_level":"authNoPriv",
                                                      "auth_protocol":"SHA-1"})",
       kBadAuth},
      {"authNoPriv without pass phrase", v3 + R"("sec_name":"u","sec_level":"authNoPriv"})",
       "auth_passphrase is required when sec_level is authNoPriv or authPriv"},

      {"aes", v3 + R"("sec_name":"u","auth_passphrase":"a","priv_protocol":"aes",
                      "priv_passphrase":"p"})",
       "[-v 3 -u u -l authPriv -a SHA -A a -x AES -X p -t 5 h .1.3.6]"},
      {"aes256", v3 + R"("sec_name":"u","auth_passphrase":"a","priv_protocol":" aes256 ",
                         "priv_passphrase":"p"})",
       "[-v 3 -u u -l authPriv -a SHA -A a -x AES-256 -X p -t 5 h .1.3.6]"},
      {"aes128", v3 + R"("sec_name":"u","auth_passphrase":"a","priv_protocol":"AES128",
                                 "priv_passphrase":"p"})",
       "[-v 3 -u u -l authPriv -a SHA -A a -x AES-128 -X p -t 5 h .1.3.6]"},
      {"des", v3 + R"("sec_name":"u","auth_passphrase":"a","priv_protocol":"des",
                      "priv_passphrase":"p"})",
       "[-v 3 -u u -l authPriv -a SHA -A a -x DES -X p -t 5 h .1.3.6]"},
      {"3DES", v3 + R"("sec_name":"u","auth_passphrase":"a","priv_protocol":"3DES",
                       "priv_passphrase":"p"})",
       kBadPriv},
      {"authPriv without privacy pass phrase",
       v3 + R"("sec_name":"u","sec_level":"authPriv","auth_passphrase":"a"})",
       "priv_passphrase is required when sec_level is authPriv"},
  });
}

TEST(SNMPParams, PassPhraseCharacters) {
  // Stops right after the colon, so each row supplies the quoted value and the closing brace. With
  // no sec_level given, the pass phrase itself selects authNoPriv, and the pattern check is
  // reached.
  const std::string auth = R"({"target":"h","version":"3","sec_name":"u","auth_passphrase":)";
  // The valid authentication pass phrase "a" is needed: it is checked before the privacy one, and
  // without it every row would stop at "auth_passphrase is required".
  const std::string priv =
      R"({"target":"h","version":"3","sec_name":"u","auth_passphrase":"a","priv_passphrase":)";
  const char kBadAuthChars[] = "auth_passphrase contains invalid characters";
  RunCases({
      {"accepted", auth + R"("p@ss\\w0rd#$%é!"})",
       "[-v 3 -u u -l authNoPriv -a SHA -A p@ss\\w0rd#$%é! -t 5 h .1.3.6]"},
      {"space", auth + R"("pass word"})", kBadAuthChars},
      {"surrounding spaces, never trimmed", auth + R"(" password "})", kBadAuthChars},
      {"tab", auth + R"("pass\tword"})", kBadAuthChars},
      {"single quote", auth + R"("pass'word"})", kBadAuthChars},
      {"double quote", auth + R"("pass\"word"})", kBadAuthChars},
      {"semicolon", auth + R"("pass;word"})", kBadAuthChars},
      {"pipe", auth + R"("a|b"})", kBadAuthChars},
      {"ampersand", auth + R"("a&b"})", kBadAuthChars},
      {"angle bracket", auth + R"("a<b"})", kBadAuthChars},
      {"backquote", auth + R"("a`b"})", kBadAuthChars},
      {"privacy pass phrase", priv + R"("a>b"})", "priv_passphrase contains invalid characters"},
      {"privacy pass phrase with line feed", priv + R"("ab\n"})",
       "priv_passphrase contains invalid characters"},
  });
}

TEST(SNMPParams, ContextEngineOIDAndTimeout) {
  // Gives no pass phrase, so the level becomes noAuthNoPriv and the expected lists show only the
  // context and engine options after it.
  const std::string v3 = R"({"target":"h","version":"3","sec_name":"u",)";
  // The timeout rows sit on both sides of each limit: -3 and 0 become 5, 15 is kept and 16 is
  // refused. The row with OID "x" and timeout 99 has two faults and must report the OID. An OID
  // without a leading dot is accepted and passed on without one.
  RunCases({
      {"context and engine", v3 + R"("context_name":" ctx-1.a_b ","engine_id":" 0x80001f88 "})",
       "[-v 3 -u u -l noAuthNoPriv -n ctx-1.a_b -e 0x80001f88 -t 5 h .1.3.6]"},
      {"context with blank", v3 + R"("context_name":"a b"})", "invalid context_name format"},
      {"engine with dash", v3 + R"("engine_id":"0x-1"})", "invalid engine_id format"},

      {"OID without leading dot", R"({"target":"h","oid":"1.3.6.1"})",
       "[-v 2c -c public -t 5 h 1.3.6.1]"},
      {"OID trimmed", R"({"target":"h","oid":" .1.3.6.1.2.1.1 "})",
       "[-v 2c -c public -t 5 h .1.3.6.1.2.1.1]"},
      {"OID with trailing dot", R"({"target":"h","oid":"1.3.6."})", "invalid OID format"},
      {"symbolic OID", R"({"target":"h","oid":"sysDescr.0"})", "invalid OID format"},
      {"OID checked before timeout", R"({"target":"h","oid":"x","timeout":99})",
       "invalid OID format"},

      {"timeout 0", R"({"target":"h","timeout":0})", "[-v 2c -c public -t 5 h .1.3.6]"},
      {"timeout -3", R"({"target":"h","timeout":-3})", "[-v 2c -c public -t 5 h .1.3.6]"},
      {"timeout 15", R"({"target":"h","timeout":15})", "[-v 2c -c public -t 15 h .1.3.6]"},
      {"timeout 16", R"({"target":"h","timeout":16})",
       "snmp timeout exceeds maximum allowed value (15 seconds)"},
  });
}

TEST(SNMPParams, Decoding) {
  // All rows but the last fail in the decoder, before Validate runs. The number 4.0 is refused for
  // its notation although its value is whole. In the last row the null "oid" leaves the field
  // empty, so Validate fills in .1.3.6, and the unknown "extra" is skipped.
  RunCases({
      {"empty input", "", "unexpected end of JSON input"},
      {"array", "[1]", "json: cannot unmarshal array into Go value of type SNMPParams"},
      {"string", R"("10.0.0.1")", "json: cannot unmarshal string into Go value of type SNMPParams"},
      {"fractional timeout", R"({"target":"h","timeout":4.0})",
       "json: cannot unmarshal number 4.0 into Go struct field SNMPParams.timeout of type int"},
      {"quoted timeout", R"({"target":"h","timeout":"4"})",
       "json: cannot unmarshal string into Go struct field SNMPParams.timeout of type int"},
      {"number as target", R"({"target":7})",
       "json: cannot unmarshal number into Go struct field SNMPParams.target of type string"},
      {"keys without regard to case, nulls and unknown keys",
       R"({"TARGET":"h","Sec_Name":"u","Version":"3","oid":null,"extra":[1]})",
       "[-v 3 -u u -l noAuthNoPriv -t 5 h .1.3.6]"},
  });
}

// Fills the record by hand with canonical spellings, as Validate would leave them, so a failure
// here points at the builder alone. Every optional field is set, which makes each version 3 option
// appear once.
TEST(SNMPParams, BuildCLIArgsKeepsEveryOptionInOrder) {
  SNMPParams p;
  p.Version = "3";
  p.SecName = "u";
  p.SecLevel = "authPriv";
  p.AuthProtocol = "SHA-512";
  p.AuthPassphrase = "auth-secret";
  p.PrivProtocol = "AES-256";
  p.PrivPassphrase = "priv-secret";
  p.ContextName = "c";
  p.EngineID = "0x01";
  p.Timeout = 7;
  p.Target = "[::1]:1161";
  p.OID = ".1.3.6.1";
  EXPECT_EQ(JoinList(p.BuildCLIArgs()),
            "[-v 3 -u u -l authPriv -a SHA-512 -A auth-secret -x AES-256 -X priv-secret -n c -e "
            "0x01 -t 7 [::1]:1161 .1.3.6.1]");
  // Values are kept as they are, one argument each, and empty fields fall back to the defaults.
  SNMPParams v2;
  // Only the target and OID are set. The builder replaces the empty version and community but not
  // the timeout, so "0" is expected where Validate would have stored 5.
  v2.Target = "h";
  v2.OID = "1.3";
  // Compares element by element, because a joined string would look the same if an option and its
  // value shared one argument.
  EXPECT_EQ(v2.BuildCLIArgs(),
            (std::vector<std::string>{"-v", "2c", "-c", "public", "-t", "0", "h", "1.3"}));
}

TEST(SNMPWalkResult, WritesEntriesAlwaysAndRawOutputWhenPresent) {
  SNMPWalkResult r;
  r.Target = "h:161";
  r.OID = ".1.3.6";
  auto text = json::EncodeToString(r);
  // ASSERT and not EXPECT, since the next line dereferences the result and must not run after a
  // failed encoding.
  ASSERT_TRUE(text.ok());
  // With no entries the array is still written as [], while the empty raw output leaves out its
  // key altogether.
  EXPECT_EQ(*text, R"({"target":"h:161","oid":".1.3.6","entries":[]})");
  // The initialisers follow the member order OID, Type, Value. The value keeps the quotes the tool
  // printed, and its "<" shows how the writer escapes that character.
  r.Entries.push_back({"iso.3.6.1.2.1.1.5.0", "STRING", "\"a<b\""});
  r.RawOutput = "iso.3.6.1.2.1.1.5.0 = STRING: \"a<b\"\n";
  text = json::EncodeToString(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"target":"h:161","oid":".1.3.6","entries":[{"oid":"iso.3.6.1.2.1.1.5.0",)"
                   R"("type":"STRING","value":"\"a\u003cb\""}],)"
                   R"("raw_output":"iso.3.6.1.2.1.1.5.0 = STRING: \"a\u003cb\"\n"})");
}

}  // namespace
}  // namespace kestrovan
