/*
 * Turns the JSON text of the configuration into a Config and checks the result. LoadConfig reads
 * the file, passes its text to DecodeConfig, then applies the one default the struct does not
 * carry and the range and presence checks. Decoding goes by position: json::DecodeObject gets a
 * list of member names, and the lambda gets the index of the name that matched, so a name list and
 * its case labels must change together. Members that do not occur leave their field at the initial
 * value from the struct, which is how the other defaults arise.
 */
#include "agent/config/config.h"

#include "common/platform/files.h"

namespace kestrovan {
namespace {

using json::FieldRef;
using json::Reader;

// A JSON object decoded into a map: null gives an empty map, later duplicate names win.
template <class T, class F>
Status DecodeMap(Reader& r, const FieldRef& f, std::string_view go_type,
                 std::map<std::string, T>* out, F&& decode_value) {
  json::Kind k = r.Peek();
  if (k == json::Kind::kNull) {
    r.ReadNull();
    return Status::Ok();
  }
  // The unwanted value is consumed before the error is returned, so the reader stands behind it
  // and not in front of it.
  if (k != json::Kind::kObject) {
    r.ReadRaw();
    return json::TypeError(json::KindName(k), f, go_type);
  }
  r.BeginObject();
  std::string key;
  while (r.NextMember(&key)) {
    T value{};  // a repeated name replaces the earlier entry whole
    Status st = decode_value(r, &value);
    // Entries decoded before the failure stay in *out and the object is left half read. LoadConfig
    // drops its whole Config on an error, so no partial map gets out that way.
    if (!st.ok()) return st;
    (*out)[key] = std::move(value);
  }
  return Status::Ok();
}

// The signature is the one DecodeMap expects of decode_value, as the rules are the values of a map
// keyed by parameter name.
Status DecodeParamRule(Reader& r, ParamRule* rule) {
  return json::DecodeObject(r, "ParamRule", {"regex", "allowed_values", "required"},
                            [&](size_t i, const FieldRef& f, Reader& rd) -> Status {
                              switch (i) {
                                case 0:
                                  return json::ReadStringField(rd, f, &rule->Regex);
                                case 1:
                                  return json::ReadStringListField(rd, f, &rule->AllowedValues);
                                // Index 2, "required". A fourth name added to the list without a
                                // case of its own would end up here and be read into Required.
                                default:
                                  return json::ReadBoolField(rd, f, &rule->Required);
                              }
                            });
}

// Fills one command without judging its values: a negative timeout, for example, is stored as it
// stands.
Status DecodeCommand(Reader& r, CustomCommandConfig* c) {
  return json::DecodeObject(r, "CustomCommandConfig",
                            {"type", "executable", "args", "param_rules", "allowed_paths",
                             "max_bytes", "timeout_seconds", "env"},
                            [&](size_t i, const FieldRef& f, Reader& rd) -> Status {
                              switch (i) {
                                case 0:
                                  return json::ReadStringField(rd, f, &c->Type);
                                case 1:
                                  return json::ReadStringField(rd, f, &c->Executable);
                                case 2:
                                  return json::ReadStringListField(rd, f, &c->Args);
                                case 3:
                                  // Nested maps: each member of "param_rules" is decoded by
                                  // DecodeParamRule. The type string serves only the error text.
                                  return DecodeMap(rd, f, "map[string]config.ParamRule",
                                                   &c->ParamRules, DecodeParamRule);
                                case 4:
                                  return json::ReadStringListField(rd, f, &c->AllowedPaths);
                                case 5:
                                  // The last argument is the type named in errors. This field and
                                  // TimeoutSeconds are both int64_t, though their messages say
                                  // "int64" and "int".
                                  return json::ReadIntField(rd, f, &c->MaxBytes, "int64");
                                case 6:
                                  return json::ReadIntField(rd, f, &c->TimeoutSeconds, "int");
                                default:
                                  return json::ReadStringListField(rd, f, &c->Env);
                              }
                            });
}

}  // namespace

// Works in two passes. The first checks the syntax of the first value and finds its end, so a
// syntax error anywhere in it is reported ahead of a type error and leaves *out untouched.
Status DecodeConfig(std::string_view text, Config* out) {
  auto end = json::ValidateFirst(text);
  if (!end.ok()) return end.error();
  // The reader gets the text only up to the end of the first value, so whatever follows it cannot
  // disturb the decoding.
  Reader r(text.substr(0, *end));
  return json::DecodeObject(
      r, "Config",
      {"hub_url", "auth_token", "private_key_path", "agent_id", "cache_path",
       "insecure_skip_verify", "commands", "cache_max_bytes", "max_concurrent_jobs", "tls_ca_file",
       "tls_server_name", "tls_pins", "allow_cleartext", "reconnect_jitter", "hub_proxy",
       "hub_answers_submissions"},
      [&](size_t i, const FieldRef& f, Reader& rd) -> Status {
        // i is the place in the name list above, counted from 0: "hub_url" is 0,
        // "reconnect_jitter" is 13 and the last name, 15, takes the default branch.
        switch (i) {
          case 0:
            return json::ReadStringField(rd, f, &out->HubURL);
          case 1:
            return json::ReadStringField(rd, f, &out->AuthToken);
          case 2:
            return json::ReadStringField(rd, f, &out->PrivateKeyPath);
          case 3:
            return json::ReadStringField(rd, f, &out->AgentID);
          case 4:
            return json::ReadStringField(rd, f, &out->CachePath);
          case 5:
            return json::ReadBoolField(rd, f, &out->InsecureSkipVerify);
          case 6:
            return DecodeMap(rd, f, "map[string]config.CustomCommandConfig", &out->Commands,
                             DecodeCommand);
          case 7:
            return json::ReadIntField(rd, f, &out->CacheMaxBytes, "int64");
          case 8:
            return json::ReadIntField(rd, f, &out->MaxConcurrentJobs, "int");
          case 9:
            return json::ReadStringField(rd, f, &out->TLSCAFile);
          case 10:
            // The kind must be looked at before the read consumes the value. Afterwards "" and
            // null would both show as an empty name, while only "" counts as given.
            if (rd.Peek() != json::Kind::kNull) out->TLSServerNameGiven = true;
            return json::ReadStringField(rd, f, &out->TLSServerName);
          case 11:
            return json::ReadStringListField(rd, f, &out->TLSPins);
          case 12:
            return json::ReadBoolField(rd, f, &out->AllowCleartext);
          case 13:
            return json::ReadFloatField(rd, f, &out->ReconnectJitter);
          case 14:
            return json::ReadStringField(rd, f, &out->HubProxy);
          default:
            return json::ReadBoolField(rd, f, &out->HubAnswersSubmissions);
        }
      });
}

// The checks run in a fixed order and the first failure is returned, so a file without both
// "hub_url" and "agent_id" is reported for "hub_url" alone.
Expected<Config> LoadConfig(const std::string& path) {
  auto contents = ReadFile(path);
  if (!contents.ok()) {
    // The file opened but could not be read (a folder, say): a failure of the decoding step.
    bool opened = contents.error().message().rfind("read ", 0) == 0;
    // The choice rests on the wording of ReadFile's message: one that starts with "read " counts
    // as a decoding failure, another as a failure to open.
    return contents.error().Wrap(opened ? "failed to decode config JSON"
                                        : "failed to open config file");
  }
  Config cfg;
  if (Status st = DecodeConfig(*contents, &cfg); !st.ok()) {
    return st.error().Wrap("failed to decode config JSON");
  }
  if (cfg.HubURL.empty()) return Error(ErrorKind::kInvalid, "config field 'hub_url' is required");
  if (cfg.AgentID.empty()) return Error(ErrorKind::kInvalid, "config field 'agent_id' is required");
  // Set here and not in the struct, so that an explicit "" gets the default path as well as a
  // missing member.
  if (cfg.CachePath.empty()) cfg.CachePath = kDefaultCachePath;
  if (cfg.CacheMaxBytes < 0) {
    return Error(ErrorKind::kInvalid, "config field 'cache_max_bytes' must not be negative");
  }
  if (cfg.MaxConcurrentJobs < 1) {
    return Error(ErrorKind::kInvalid, "config field 'max_concurrent_jobs' must be at least 1");
  }
  // Written as a negated range so that a value that compares false with everything (NaN) would be
  // refused too. Both ends are allowed, and -0 passes since it equals 0.
  if (!(cfg.ReconnectJitter >= 0 && cfg.ReconnectJitter <= 1)) {
    return Error(ErrorKind::kInvalid, "config field 'reconnect_jitter' must be between 0 and 1");
  }
  return cfg;
}

}  // namespace kestrovan
