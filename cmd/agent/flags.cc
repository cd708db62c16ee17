/*
 * Turns command-line arguments into a Flags record and builds the usage text. A flag lives in two
 * places that must agree: kFlags, which only the usage text reads, and one of the four lookup
 * functions, which map its name to a member of Flags. The lookup that knows a name also decides
 * how its value is parsed. ParseFlags walks the arguments once, tries the boolean lookup first
 * because those flags never consume the next argument, and leaves what follows the flags in
 * flags->args. Members are written as it goes, so a failed parse can leave some of them set.
 */
#include "cmd/agent/flags.h"

#include <charconv>

#include "common/base/text.h"

namespace kestrovan {
namespace {

// Used for the usage text only: it picks the word shown after the name and whether the default is
// quoted. Parsing depends on the lookup functions instead.
enum class FlagKind { kString, kBool, kInt, kFloat };

// The default here is text for the reader and is never applied. The value in effect is the one the
// caller's Flags came with, so a change to either needs the same change in the other.
struct FlagDef {
  const char* name;
  FlagKind kind;
  const char* help;
  const char* default_text;  // shown when not empty
};

// In name order, as the usage summary lists them.
constexpr FlagDef kFlags[] = {
    {"allow-cleartext", FlagKind::kBool,
     "Allow ws:// hub URLs to hosts that are not loopback, over which the token and every job "
     "travel unencrypted (fallback)",
     ""},
    {"cache-max-bytes", FlagKind::kInt,
     "Most bytes the result cache file may hold; beyond it the oldest results are dropped, 0 "
     "for no limit (fallback)",
     "1073741824"},
    {"check-config", FlagKind::kBool,
     "Check the -config file (hub URLs, TLS settings, every custom command's patterns), print "
     "\"configuration OK\" and the resolved TLS settings, and exit",
     ""},
    {"config", FlagKind::kString, "Path to JSON configuration file", ""},
    {"hub", FlagKind::kString, "WebSocket Hub connection URL (fallback)", "ws://localhost:8080/ws"},
    {"hub-proxy", FlagKind::kString,
     "Proxy of every hub connection but to loopback hubs: an http://, socks5:// or socks5h:// "
     "URL, or direct for none; the proxy variables are then not read (fallback)",
     ""},
    {"id", FlagKind::kString, "Unique identifier for this Rover Adiradara (fallback)",
     "satellite-site-a"},
    {"hub-answers-submissions", FlagKind::kBool,
     "Whether the Hub answers each metric submission; false for a hub that never does: a result "
     "then counts as delivered once the Hub's connection has read it (fallback)",
     "true"},
    {"insecure", FlagKind::kBool,
     "Bypass TLS certificate verification for self-signed certificates (fallback)", ""},
    {"key", FlagKind::kString, "Path to Agent private key file (fallback)",
     "kestrovan-satellite.key"},
    {"max-concurrent-jobs", FlagKind::kInt,
     "Most jobs run at once; further requests wait their turn (fallback)", "256"},
    {"reconnect-jitter", FlagKind::kFloat,
     "Spread of the pauses between connection attempts, 0 to 1: a pause d is drawn from "
     "d*(1-j) to d*(1+j) (fallback)",
     ""},
    {"run-job", FlagKind::kString,
     "Run the job `METHOD` here as a hub request would, with the parameters given as one JSON "
     "argument after the flags (default {}), print the JSON-RPC answer the hub would receive and "
     "exit: 0 a result, 1 an error answer, 2 usage error. With -config its custom commands are "
     "known. Connects to nothing and writes no state",
     ""},
    {"show-hub-certs", FlagKind::kString,
     "Connect to this wss:// hub URL, show the certificates it presents with their pins and "
     "whether the TLS settings trust them, and exit: 0 trusted, 1 not, 2 usage error",
     ""},
    {"status", FlagKind::kBool,
     "Describe the satellite running in this folder and exit: 0 running and connected, 1 running "
     "but not connected, 3 not running",
     ""},
    {"status-file", FlagKind::kString, "The status file that -status reads",
     "kestrovan-satellite-status.json"},
    {"tls-ca-file", FlagKind::kString,
     "PEM file of the CA certificates that alone may sign the hub's certificate (fallback)", ""},
    {"tls-pin", FlagKind::kString,
     "Comma-separated pins (sha256/ and the Base64 SHA-256 of a public key); a key of the hub's "
     "chain must match one (fallback)",
     ""},
    {"tls-server-name", FlagKind::kString,
     "Name sent to the hub and checked against its certificate, instead of each URL's host "
     "(fallback)",
     ""},
    {"token", FlagKind::kString, "Agent authentication token (fallback)", ""},
    {"version", FlagKind::kBool, "Print the version and exit", ""},
};

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef& f : kFlags) {
    out += std::string("  -") + f.name;
    // A name in back quotes in the help text names the value; it is shown without them.
    std::string help = f.help;
    // close stays npos when there is no opening quote, so a single test below covers help texts
    // with no quote or only one. For run-job the pair encloses METHOD, which gives "-run-job
    // METHOD".
    size_t open = help.find('`');
    size_t close = open == std::string::npos ? open : help.find('`', open + 1);
    if (close != std::string::npos) {
      out += ' ';
      out.append(help, open + 1, close - open - 1);
      // The later quote goes first; erasing the earlier one would move it one place to the left
      // and make close wrong.
      help.erase(close, 1);
      help.erase(open, 1);
    } else if (f.kind == FlagKind::kString) {
      out += " string";
    } else if (f.kind == FlagKind::kInt) {
      out += " int";
    } else if (f.kind == FlagKind::kFloat) {
      out += " float";
    }
    out += "\n    \t";
    out += help;
    if (*f.default_text) {
      out += " (default ";
      // Strings are quoted and other kinds are not: (default "kestrovan-satellite.key") but
      // (default 256).
      out += f.kind == FlagKind::kString ? Quote(f.default_text) : f.default_text;
      out += ")";
    }
    out += "\n";
  }
  out +=
      "The token is best kept in the configuration file (\"auth_token\") or, without one, in the\n"
      "environment variable KESTROVAN_SATELLITE_TOKEN: the -token flag is visible to every local\n"
      "user in the process list.\n";
  return out;
}

// Accepts exactly these spellings; others, such as "yes" or "tRUE", return false and leave *out as
// it was.
bool ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// On a match *least receives the smallest value allowed, which ParseFlags enforces. Its error text
// knows only the limits 0 and 1, so another limit needs its own wording there.
int64_t* IntField(Flags* flags, const std::string& name, int64_t* least) {
  if (name == "cache-max-bytes") {
    *least = 0;
    return &flags->cache_max_bytes;
  }
  if (name == "max-concurrent-jobs") {
    *least = 1;
    return &flags->max_concurrent_jobs;
  }
  return nullptr;
}

// A name listed here takes a value only after '='. In "-insecure false" the flag becomes true, and
// "false" is the first argument that is not a flag, which ends the parsing.
bool* BoolField(Flags* flags, const std::string& name) {
  if (name == "insecure") return &flags->insecure;
  if (name == "version") return &flags->version;
  if (name == "status") return &flags->status;
  if (name == "check-config") return &flags->check_config;
  if (name == "allow-cleartext") return &flags->allow_cleartext;
  if (name == "hub-answers-submissions") return &flags->hub_answers_submissions;
  return nullptr;
}

// ParseFlags holds each value found through here to the range 0 to 1, so a flag with another range
// needs a limit of its own, as IntField has.
double* FloatField(Flags* flags, const std::string& name) {
  if (name == "reconnect-jitter") return &flags->reconnect_jitter;
  return nullptr;
}

std::string* StringField(Flags* flags, const std::string& name) {
  if (name == "config") return &flags->config;
  if (name == "status-file") return &flags->status_file;
  if (name == "hub") return &flags->hub;
  if (name == "hub-proxy") return &flags->hub_proxy;
  if (name == "token") return &flags->token;
  if (name == "id") return &flags->id;
  if (name == "key") return &flags->key;
  if (name == "tls-ca-file") return &flags->tls_ca_file;
  if (name == "tls-pin") return &flags->tls_pins;
  // emplace gives the optional a value during the lookup itself, which is how a flag given with
  // empty text differs from one not given. It also discards the value of an earlier use of the
  // same flag.
  if (name == "tls-server-name") return &flags->tls_server_name.emplace();
  if (name == "show-hub-certs") return &flags->show_hub_certs.emplace();
  if (name == "run-job") return &flags->run_job.emplace();
  return nullptr;
}

}  // namespace

// On kError the message holds the error and then the usage, on kHelp the usage alone, and on kRun
// it is left untouched. When a flag is repeated the last value stands.
FlagsOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program,
                        Flags* flags, std::string* message) {
  auto fail = [&](const std::string& error) {
    *message = error + "\n" + Usage(program);
    return FlagsOutcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are too short to be flags, so they end the parsing and stay
    // among the remaining arguments.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: parsing stops
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      i++;
      break;
    }
    std::string name = arg.substr(dashes);
    // One or two dashes mean the same, but "---hub" leaves the name "-hub" and is refused, as is
    // "-=x", which has no name before the '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      *message = Usage(program);
      return FlagsOutcome::kHelp;
    }
    if (bool* flag = BoolField(flags, name)) {
      bool v = true;
      if (has_value && !ParseBool(value, &v)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *flag = v;
      continue;
    }
    std::string* field = StringField(flags, name);
    int64_t least = 0;
    int64_t* number = IntField(flags, name, &least);
    double* fraction = FloatField(flags, name);
    if (!field && !number && !fraction) return fail("flag provided but not defined: -" + name);
    if (!has_value) {
      // The next argument is taken whatever it looks like: "-hub -id" sets the hub to "-id".
      // Advancing i keeps the loop from reading it again as a flag.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (field) {
      *field = value;
      // Recorded apart from the value, so that "-token=" with nothing after it still counts as
      // given.
      if (name == "token") flags->token_given = true;
      continue;
    }
    std::string bad = "invalid value " + Quote(value) + " for flag -" + name + ": ";
    if (fraction) {
      // The only one is the jitter, a share from 0 to 1.
      const char* begin = value.data() + (value.size() > 1 && value[0] == '+' ? 1 : 0);
      // from_chars accepts no leading plus sign, so begin already stands behind one: "+0.5" reads
      // as 0.5. A plus sign alone is not skipped and ends as a parse error.
      double v = 0;
      auto [end, ec] = std::from_chars(begin, value.data() + value.size(), v);
      if (ec == std::errc::result_out_of_range) return fail(bad + "value out of range");
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
        return fail(bad + "parse error");
      }
      // The range test is negated as a whole so that it also catches NaN, which from_chars reads
      // from "nan". Testing v < 0 || v > 1 would let it through.
      if (!(v >= 0 && v <= 1)) return fail(bad + "must be between 0 and 1");
      *fraction = v;
      continue;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range) return fail(bad + "value out of range");
    // Stopping before the end means trailing text: "0x10" reads as 0 and stops at 'x', so it is
    // refused. Unlike the fraction above, a whole number may not begin with a plus sign.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
      return fail(bad + "parse error");
    }
    if (n < least) {
      return fail(bad + (least == 0 ? "must not be negative" : "must be at least 1"));
    }
    *number = n;
  }
  // i stands at the first argument not consumed: the one that is not a flag, the one after "--",
  // or the end, which leaves args empty.
  flags->args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return FlagsOutcome::kRun;
}

}  // namespace kestrovan
