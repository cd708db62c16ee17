/*
 * Checks LoadConfig from end to end: each case writes JSON text to a real file, loads it and
 * compares either the fields or the exact error text. The fixture gives each test a temporary
 * folder and a Load helper that goes through the same file reading as a direct call. Tables of
 * cases cover errors, top-level fields and limits, while the nested commands are checked on one
 * larger document. Since messages are compared whole, a change of wording in the JSON or file
 * helpers shows up here too.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>

#include "common/platform/files.h"

namespace kestrovan {
namespace {

// Holds the temporary folder of one test. GoogleTest builds a new fixture object for each test, so
// no files are shared between them.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("config-test-*");
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).ok()); }

  // Writes content to the same file each time, replacing the earlier text, so a test may call it
  // in a loop. A failed write is returned as an error like one from LoadConfig, and a test then
  // shows its message.
  Expected<Config> Load(const std::string& content) {
    std::string path = dir_ + "/config.json";
    Status st = WriteFileTruncate(path, content, 0600);
    if (!st.ok()) return st.error();
    return LoadConfig(path);
  }

  std::string dir_;
};

// The cases run from broken syntax through wrong types to missing fields, the order in which
// LoadConfig finds them.
TEST_F(LoadConfigTest, Errors) {
  const std::string decode = "failed to decode config JSON: ";
  // Some expectations are less plain. The byte order mark starts with the byte 0xEF, which the
  // message shows as the character U+00EF. The number 10000000000000000000 is 10^19, above the
  // int64 limit of about 9.22 * 10^18. Errors inside a command name only the innermost struct, as
  // in CustomCommandConfig.max_bytes, without the command's name. A top-level null decodes without
  // error and fails only at the check for "hub_url".
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"empty file", "", decode + "EOF"},
      {"blank file", " \n\t", decode + "EOF"},
      {"truncated first value", R"({"hub_url":"ws://h","agent_id":"a")", decode + "unexpected EOF"},
      {"byte order mark", "\xEF\xBB\xBF{}",
       decode + "invalid character '\u00ef' looking for beginning of value"},
      {"syntax error", R"({"hub_url":x})",
       decode + "invalid character 'x' looking for beginning of value"},
      {"not an object", R"(["ws://h"])",
       decode + "json: cannot unmarshal array into Go value of type Config"},
      {"insecure as string", R"({"hub_url":"ws://h","agent_id":"a","insecure_skip_verify":"true"})",
       decode +
           "json: cannot unmarshal string into Go struct field Config.insecure_skip_verify of type "
           "bool"},
      {"hub_url as number", R"({"hub_url":5,"agent_id":"a"})",
       decode + "json: cannot unmarshal number into Go struct field Config.hub_url of type string"},
      {"commands as array", R"({"hub_url":"ws://h","agent_id":"a","commands":[]})",
       decode + "json: cannot unmarshal array into Go struct field Config.commands of type "
                "map[string]config.CustomCommandConfig"},
      {"fractional max_bytes",
       R"({"hub_url":"ws://h","agent_id":"a","commands":{"c":{"max_bytes":1.5}}})",
       decode + "json: cannot unmarshal number 1.5 into Go struct field "
                "CustomCommandConfig.max_bytes of "
                "type int64"},
      {"timeout out of range",
       R"({"hub_url":"ws://h","agent_id":"a","commands":{"c":{"timeout_seconds":10000000000000000000}}})",
       decode + "json: cannot unmarshal number 10000000000000000000 into Go struct field "
                "CustomCommandConfig.timeout_seconds of type int"},
      {"rule required as string",
       R"({"hub_url":"ws://h","agent_id":"a","commands":{"c":{"param_rules":{"p":{"required":"yes"}}}}})",
       decode +
           "json: cannot unmarshal string into Go struct field ParamRule.required of type bool"},
      {"args item not a string",
       R"({"hub_url":"ws://h","agent_id":"a","commands":{"c":{"args":[1]}}})",
       decode +
           "json: cannot unmarshal number into Go struct field CustomCommandConfig.args of type "
           "string"},
      {"neither required field", R"({"comment":"x"})", "config field 'hub_url' is required"},
      {"top-level null", "null", "config field 'hub_url' is required"},
      {"empty hub_url", R"({"hub_url":"","agent_id":"a"})", "config field 'hub_url' is required"},
      {"null hub_url", R"({"hub_url":null,"agent_id":"a"})", "config field 'hub_url' is required"},
      {"no agent_id", R"({"hub_url":"ws://h"})", "config field 'agent_id' is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.content);
    // Fatal, because the next line reads the error, which exists only if the load failed. It ends
    // the whole test, while a wrong message lets the remaining cases run.
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

// Covers both prefixes that LoadConfig can put before a ReadFile error: the message starts with
// "open" for the missing file and with "read " for the folder.
TEST_F(LoadConfigTest, FileThatCannotBeRead) {
  std::string missing = dir_ + "/missing.json";
  auto cfg = LoadConfig(missing);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "failed to open config file: open " + missing + ": no such file or directory");

  // A folder opens but cannot be read.
  cfg = LoadConfig(dir_);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "failed to decode config JSON: read " + dir_ + ": is a directory");
}

// Each case lists the Config it expects, and the loop compares the seven fields from HubURL to
// Commands.
TEST_F(LoadConfigTest, TopLevelFields) {
  struct Case {
    std::string name, content;
    Config want;
  } cases[] = {
      {"minimal: defaults applied",
       R"({"hub_url":"ws://h/ws","agent_id":"a"})",
       {"ws://h/ws", "", "", "a", kDefaultCachePath, false, {}}},
      {"every field",
       R"({"hub_url":"wss://a, wss://b","auth_token":"t","private_key_path":"k.pem","agent_id":"s1",)"
       R"("cache_path":"/var/c.json","insecure_skip_verify":true,"commands":{}})",
       {"wss://a, wss://b", "t", "k.pem", "s1", "/var/c.json", true, {}}},
      {"keys without regard to case",
       R"({"HUB_URL":"ws://h","Auth_Token":"t","private_\u212aey_path":"k","AGENT_id":"a",)"
       R"("Cache_Path":"c","INSECURE_SKIP_VERIFY":true})",
       {"ws://h", "t", "k", "a", "c", true, {}}},
      {"a later case variant overwrites",
       R"({"hub_url":"exact","HUB_URL":"later","agent_id":"a"})",
       {"later", "", "", "a", kDefaultCachePath, false, {}}},
      {"unknown members ignored",
       R"({"comment":"x","hub_url":"ws://h","nested":{"a":[1,{"b":null}]},"agent_id":"a","n":1e400})",
       {"ws://h", "", "", "a", kDefaultCachePath, false, {}}},
      {"null leaves fields empty",
       R"({"hub_url":"ws://h","agent_id":"a","auth_token":null,"private_key_path":null,)"
       R"("cache_path":null,"insecure_skip_verify":null,"commands":null})",
       {"ws://h", "", "", "a", kDefaultCachePath, false, {}}},
      {"only the first value read",
       R"({"hub_url":"ws://h","agent_id":"a"} not json at all {)",
       {"ws://h", "", "", "a", kDefaultCachePath, false, {}}},
      {"a second object ignored",
       R"( {"hub_url":"first","agent_id":"a"}{"hub_url":"second"})",
       {"first", "", "", "a", kDefaultCachePath, false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.content);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    // Compared one by one, since Config, unlike ParamRule and CustomCommandConfig, defines no
    // operator==.
    EXPECT_EQ(cfg->HubURL, c.want.HubURL);
    EXPECT_EQ(cfg->AuthToken, c.want.AuthToken);
    EXPECT_EQ(cfg->PrivateKeyPath, c.want.PrivateKeyPath);
    EXPECT_EQ(cfg->AgentID, c.want.AgentID);
    EXPECT_EQ(cfg->CachePath, c.want.CachePath);
    EXPECT_EQ(cfg->InsecureSkipVerify, c.want.InsecureSkipVerify);
    // No case here defines a command: the member is absent, {} or null, and all three must give an
    // empty map.
    EXPECT_TRUE(cfg->Commands.empty());
  }
}

// The keys of the hub's trust are read as they stand; their checks come when the trust is built.
TEST_F(LoadConfigTest, TrustKeys) {
  // "TLS_SERVER_NAME" is in capitals, so this also shows that the flag is set when the key matches
  // only without regard to case.
  auto cfg =
      Load(R"({"hub_url":"wss://h","agent_id":"a","tls_ca_file":"ca.pem",)"
           R"("TLS_SERVER_NAME":"","tls_pins":["sha256/a","sha256/b"],"allow_cleartext":true})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->TLSCAFile, "ca.pem");
  EXPECT_TRUE(cfg->TLSServerNameGiven) << "present, even empty";
  EXPECT_EQ(cfg->TLSServerName, "");
  EXPECT_EQ(cfg->TLSPins, (std::vector<std::string>{"sha256/a", "sha256/b"}));
  EXPECT_TRUE(cfg->AllowCleartext);

  // Null counts as not given: the flag stays false, unlike with the empty string above.
  cfg = Load(R"({"hub_url":"wss://h","agent_id":"a","tls_server_name":null,"tls_pins":null})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_FALSE(cfg->TLSServerNameGiven);
  EXPECT_TRUE(cfg->TLSPins.empty());
  EXPECT_FALSE(cfg->AllowCleartext);

  // Runs on to "unmarshal ", so each expected text below starts with the kind of value that was
  // found.
  const std::string decode = "failed to decode config JSON: json: cannot unmarshal ";
  // The first two cases differ in the type they name: a string in place of the list is measured
  // against []string, a number inside the list against the item type, string.
  struct Case {
    std::string content, error;
  } cases[] = {
      {R"({"hub_url":"h","agent_id":"a","tls_pins":"sha256/a"})",
       decode + "string into Go struct field Config.tls_pins of type []string"},
      {R"({"hub_url":"h","agent_id":"a","tls_pins":[1]})",
       decode + "number into Go struct field Config.tls_pins of type string"},
      {R"({"hub_url":"h","agent_id":"a","allow_cleartext":"yes"})",
       decode + "string into Go struct field Config.allow_cleartext of type bool"},
      {R"({"hub_url":"h","agent_id":"a","tls_ca_file":["a"]})",
       decode + "array into Go struct field Config.tls_ca_file of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto bad = Load(c.content);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), c.error);
  }
}

// The bounds of the result queue and of the job pool, the spread of the reconnect pauses and
// whether the hub answers submissions: defaults, values, and refused values.
TEST_F(LoadConfigTest, Limits) {
  auto cfg = Load(R"({"hub_url":"ws://h","agent_id":"a"})");
  ASSERT_TRUE(cfg.ok());
  // 1073741824 is 1024 * 1024 * 1024, or 1 GiB. It is written out, as is 256 below, so a changed
  // default constant fails the test.
  EXPECT_EQ(cfg->CacheMaxBytes, int64_t{1073741824});
  EXPECT_EQ(cfg->MaxConcurrentJobs, 256);
  // Zero is valid for the cache, where it means no bound, but is refused for the jobs further
  // down.
  cfg = Load(R"({"hub_url":"ws://h","agent_id":"a","cache_max_bytes":0,"MAX_CONCURRENT_JOBS":3})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->CacheMaxBytes, 0);
  EXPECT_EQ(cfg->MaxConcurrentJobs, 3);
  cfg = Load(R"({"hub_url":"ws://h","agent_id":"a","cache_max_bytes":null})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->CacheMaxBytes, int64_t{1073741824});
  EXPECT_EQ(cfg->ReconnectJitter, 0.0);
  EXPECT_TRUE(cfg->HubAnswersSubmissions) << "a hub answers by default";
  // The default is true, so null must leave true standing; only an explicit false turns it off.
  // The first entry spells out std::pair so that the type of the list can be deduced, and the
  // others convert to it.
  for (auto [text, want] : {std::pair{"false", false}, {"true", true}, {"null", true}}) {
    SCOPED_TRACE(text);
    cfg = Load(std::string(R"({"hub_url":"ws://h","agent_id":"a","hub_answers_submissions":)") +
               text + "}");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->HubAnswersSubmissions, want);
  }
  // Exact comparison works because 0, 0.5 and 1 have exact binary forms and -0.0 equals 0.0. Both
  // ends of the range are included.
  for (auto [text, want] :
       {std::pair{"0", 0.0}, {"1", 1.0}, {"0.5", 0.5}, {"5e-1", 0.5}, {"null", 0.0}, {"-0", 0.0}}) {
    SCOPED_TRACE(text);
    cfg =
        Load(std::string(R"({"hub_url":"ws://h","agent_id":"a","Reconnect_Jitter":)") + text + "}");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->ReconnectJitter, want);
  }

  // Each case has a valid "hub_url" and "agent_id", since those are checked first and would hide a
  // range error. The jitters 1.5 and 1e999 fail at different stages: 1.5 decodes and breaks the
  // range, while 1e999 does not fit a double and fails in decoding. Likewise -1 is a proper
  // integer for "cache_max_bytes" and fails the check, while 1.5 is refused as an int64.
  struct Case {
    std::string content, want;
  } cases[] = {
      {R"({"hub_url":"ws://h","agent_id":"a","cache_max_bytes":-1})",
       "config field 'cache_max_bytes' must not be negative"},
      {R"({"hub_url":"ws://h","agent_id":"a","max_concurrent_jobs":0})",
       "config field 'max_concurrent_jobs' must be at least 1"},
      {R"({"hub_url":"ws://h","agent_id":"a","cache_max_bytes":1.5})",
       "failed to decode config JSON: json: cannot unmarshal number 1.5 into Go struct field "
       "Config.cache_max_bytes of type int64"},
      {R"({"hub_url":"ws://h","agent_id":"a","reconnect_jitter":-0.1})",
       "config field 'reconnect_jitter' must be between 0 and 1"},
      {R"({"hub_url":"ws://h","agent_id":"a","reconnect_jitter":1.5})",
       "config field 'reconnect_jitter' must be between 0 and 1"},
      {R"({"hub_url":"ws://h","agent_id":"a","reconnect_jitter":1e999})",
       "failed to decode config JSON: json: cannot unmarshal number 1e999 into Go struct field "
       "Config.reconnect_jitter of type float64"},
      {R"({"hub_url":"ws://h","agent_id":"a","reconnect_jitter":"x"})",
       "failed to decode config JSON: json: cannot unmarshal string into Go struct field "
       "Config.reconnect_jitter of type float64"},
      {R"({"hub_url":"ws://h","agent_id":"a","reconnect_jitter":true})",
       "failed to decode config JSON: json: cannot unmarshal bool into Go struct field "
       "Config.reconnect_jitter of type float64"},
      {R"({"hub_url":"ws://h","agent_id":"a","hub_answers_submissions":"no"})",
       "failed to decode config JSON: json: cannot unmarshal string into Go struct field "
       "Config.hub_answers_submissions of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto bad = Load(c.content);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), c.want);
  }
}

// One document holds all the commands, so it also shows that a repeated, empty or null entry does
// not disturb its neighbours.
TEST_F(LoadConfigTest, Commands) {
  auto cfg = Load(R"({"hub_url":"ws://h","agent_id":"a","commands":{
    "logs": {"type":"file_read","allowed_paths":["/var/log/*.log","/etc/"],"max_bytes":4096},
    "svc": {"Executable":"/usr/bin/systemctl","ARGS":["status","{{unit}}"],
            "param_rules":{"unit":{"regex":"^[a-z]+$","allowed_values":["ssh","cron"],"required":true},
                           "opt":null,
                           "Quiet":{"REQUIRED":false,"unknown":1}},
            "env":["LANG=C","A=b=c"],"timeout_seconds":-5,"max_bytes":9223372036854775807,
            "comment":"ignored"},
    "dup": {"type":"first","executable":"/bin/first"},
    "dup": {"type":"second"},
    "empty": {},
    "nulled": null
  }})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // A reference into cfg, as are those taken from it below; loading into cfg again in this test
  // would leave them dangling.
  const CustomCommands& cmds = cfg->Commands;
  // Six members but five entries, as "dup" occurs twice and takes one place. The check is fatal
  // because at() below throws for a missing name.
  ASSERT_EQ(cmds.size(), 5u);

  const CustomCommandConfig& logs = cmds.at("logs");
  EXPECT_EQ(logs.Type, "file_read");
  // Patterns and folders arrive as written; loading neither expands nor looks them up.
  EXPECT_EQ(logs.AllowedPaths, (std::vector<std::string>{"/var/log/*.log", "/etc/"}));
  EXPECT_EQ(logs.MaxBytes, 4096);
  // Not in the text, so it keeps the 0 from the struct.
  EXPECT_EQ(logs.TimeoutSeconds, 0);
  EXPECT_TRUE(logs.Executable.empty());

  const CustomCommandConfig& svc = cmds.at("svc");
  EXPECT_EQ(svc.Type, "");
  // The key was written "Executable", and "ARGS" below it: field names inside a command match
  // without regard to case too.
  EXPECT_EQ(svc.Executable, "/usr/bin/systemctl");
  // The placeholder {{unit}} passes through as plain text; decoding does not replace it.
  EXPECT_EQ(svc.Args, (std::vector<std::string>{"status", "{{unit}}"}));
  // Each item stays one string, so the second = in A=b=c needs no special care here.
  EXPECT_EQ(svc.Env, (std::vector<std::string>{"LANG=C", "A=b=c"}));
  EXPECT_EQ(svc.TimeoutSeconds, -5);  // defaults are applied where the command runs
  // The largest int64, 2^63 - 1. Reading it by way of a double would round it to 2^63 and lose the
  // exact value.
  EXPECT_EQ(svc.MaxBytes, INT64_MAX);
  // The null rule "opt" counts as an entry, next to "unit" and "Quiet".
  ASSERT_EQ(svc.ParamRules.size(), 3u);
  const ParamRule& unit = svc.ParamRules.at("unit");
  EXPECT_EQ(unit.Regex, "^[a-z]+$");
  EXPECT_EQ(unit.AllowedValues, (std::vector<std::string>{"ssh", "cron"}));
  EXPECT_TRUE(unit.Required);
  // A null rule is present but holds the struct's defaults, so it checks nothing and requires
  // nothing.
  const ParamRule& opt = svc.ParamRules.at("opt");
  EXPECT_TRUE(opt.Regex.empty());
  EXPECT_TRUE(opt.AllowedValues.empty());
  EXPECT_FALSE(opt.Required);
  // Only the map key is kept as written. Inside the rule, "REQUIRED" still matches its field and
  // the member "unknown" is skipped.
  EXPECT_FALSE(svc.ParamRules.at("Quiet").Required);  // rule names keep their case
  EXPECT_EQ(svc.ParamRules.count("quiet"), 0u);

  const CustomCommandConfig& dup = cmds.at("dup");  // a repeated name replaces the whole entry
  EXPECT_EQ(dup.Type, "second");
  // If the two entries were merged, /bin/first would still stand here, as the second one gives no
  // executable.
  EXPECT_TRUE(dup.Executable.empty());

  // Both {} and null must create an entry with default fields. If null were dropped instead, at()
  // would throw for "nulled".
  for (const char* name : {"empty", "nulled"}) {
    SCOPED_TRACE(name);
    const CustomCommandConfig& c = cmds.at(name);
    EXPECT_TRUE(c.Type.empty());
    EXPECT_TRUE(c.Executable.empty());
    EXPECT_TRUE(c.Args.empty());
    EXPECT_TRUE(c.ParamRules.empty());
    EXPECT_EQ(c.MaxBytes, 0);
  }
}

}  // namespace
}  // namespace kestrovan
