// The configuration file: only its first JSON value is read, whatever follows it.
#include <string>

#include "agent/config/config.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

// Quoting keeps item borders visible: one item "a b" and two items "a" and "b" give different
// text, so Dump cannot mistake one list for the other.
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) out += Quote(s) + " ";
  return out + "]";
}

// Every field of the decoded configuration, or the error.
std::string Dump(const Status& st, const Config& c) {
  // After an error only the message counts; whatever the decoder had already filled in is not
  // compared.
  if (!st.ok()) return "error " + st.error().message();
  std::string out = StrCat(Quote(c.HubURL), Quote(c.AuthToken), Quote(c.PrivateKeyPath),
                           Quote(c.AgentID), Quote(c.CachePath), c.InsecureSkipVerify ? "t" : "f");
  for (const auto& [name, cmd] : c.Commands) {
    out += StrCat("\n", Quote(name), " ", Quote(cmd.Type), " ", Quote(cmd.Executable), " ",
                  List(cmd.Args), List(cmd.AllowedPaths), List(cmd.Env), " ", cmd.MaxBytes, " ",
                  cmd.TimeoutSeconds);
    for (const auto& [param, rule] : cmd.ParamRules) {
      out += StrCat(" ", Quote(param), "=", Quote(rule.Regex), List(rule.AllowedValues),
                    rule.Required ? "t" : "f");
    }
  }
  return out;
}

}  // namespace

int FuzzConfig(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  Config cfg;
  Status st = DecodeConfig(text, &cfg);
  Expected<size_t> first = json::ValidateFirst(text);
  if (!first.ok()) {
    // Without a syntactically valid first value, decoding must fail too, and with the validator's
    // own message.
    FUZZ_CHECK(!st.ok() && st.error().message() == first.error().message());
    return 0;
  }
  if (!st.ok()) {
    // The syntax is known to be good here, so a value of the wrong type is the one failure
    // accepted.
    FUZZ_CHECK_MSG(st.error().message().rfind("json: cannot unmarshal ", 0) == 0,
                   st.error().message());
  }
  // What follows the first value changes nothing.
  Config alone;
  // *first is the length up to the end of the first value: for "{}x" it is 2, and the second
  // decode sees just "{}".
  Status st_alone = DecodeConfig(text.substr(0, *first), &alone);
  FUZZ_CHECK(Dump(st, cfg) == Dump(st_alone, alone));
  return 0;
}

}  // namespace kestrovan::fuzz
