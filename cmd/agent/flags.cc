#include "cmd/agent/flags.h"

#include "common/base/text.h"

namespace kestrovan {
namespace {

struct FlagDef {
  const char* name;
  bool is_bool;
  const char* help;
  const char* default_text;  // shown when not empty
};

// In name order, as the usage summary lists them.
constexpr FlagDef kFlags[] = {
    {"config", false, "Path to JSON configuration file", ""},
    {"hub", false, "WebSocket Hub connection URL (fallback)", "ws://localhost:8080/ws"},
    {"id", false, "Unique identifier for this Rover Adiradara (fallback)", "satellite-site-a"},
    {"insecure", true,
     "Bypass TLS certificate verification for self-signed certificates (fallback)", ""},
    {"key", false, "Path to Agent private key file (fallback)", "kestrovan-satellite.key"},
    {"token", false, "Agent authentication token (fallback)", ""},
};

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef& f : kFlags) {
    out += std::string("  -") + f.name;
    if (!f.is_bool) out += " string";
    out += "\n    \t";
    out += f.help;
    if (*f.default_text) out += std::string(" (default ") + Quote(f.default_text) + ")";
    out += "\n";
  }
  return out;
}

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

std::string* StringField(Flags* flags, const std::string& name) {
  if (name == "config") return &flags->config;
  if (name == "hub") return &flags->hub;
  if (name == "token") return &flags->token;
  if (name == "id") return &flags->id;
  if (name == "key") return &flags->key;
  return nullptr;
}

}  // namespace

FlagsOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program,
                        Flags* flags, std::string* message) {
  auto fail = [&](const std::string& error) {
    *message = error + "\n" + Usage(program);
    return FlagsOutcome::kError;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: parsing stops
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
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
    if (name == "insecure") {
      bool v = true;
      if (has_value && !ParseBool(value, &v)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      flags->insecure = v;
      continue;
    }
    std::string* field = StringField(flags, name);
    if (!field) return fail("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *field = value;
  }
  return FlagsOutcome::kRun;
}

}  // namespace kestrovan
