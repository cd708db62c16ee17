// The satellite binary's -run-job: one job run on the spot, its answer on standard output as the
// hub would receive it, and nothing left behind in the working folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/json/json.h"
#include "common/platform/files.h"
#include "test/support/satellite_process.h"
#include "test/support/snmpd.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// The names in a folder.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  // The iterator gives entries in no fixed order and does not descend, so the set makes
  // comparisons stable, and a subfolder counts as one name whatever it holds.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Builds the whole error line, closing newline included, with the members in a fixed order,
// because the tests compare it with standard output byte for byte. JsonQuoted escapes the message,
// which may itself hold quotes, as in the regex errors below.
std::string ErrorAnswer(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":)" +
         testenv::JsonQuoted(message) + R"(},"id":"run-job"})" + "\n";
}

// Looks up a member without failing on a missing key: that gives a shared null value, so lookups
// can be chained and an absent member reads the same as an explicit null. The result otherwise
// refers into v, which must outlive it.
const json::Value& Member(const json::Value& v, const std::string& key) {
  static const json::Value kNull;
  auto it = v.object.find(key);
  return it == v.object.end() ? kNull : it->second;
}

TEST(RunJobE2E, BuiltInProbesAnswerAsToTheHubAndLeaveNothingBehind) {
  TempDir dir;
  TempDir tmp;  // the satellite's temporary folder
  // Pointing TMPDIR at a folder of the test's own makes leftover temporary files visible to the
  // check at the end.
  const std::vector<std::string> env = {"TMPDIR=" + tmp.path()};

  // Without -config the agent would take its key from kestrovan-satellite.key, creating it.
  CommandRun ok = RunSatelliteCommand(
      dir.path(), {"-run-job", "ping", R"( {"host": " 127.0.0.1 ", "count": 1} )"}, env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  // The first newline must also be the last byte, so log text or a second line on standard output
  // fails here.
  ASSERT_EQ(ok.out.find('\n'), ok.out.size() - 1) << "one line: " << ok.out;
  auto answer = json::Parse(ok.out);
  ASSERT_TRUE(answer.ok()) << ok.out;
  EXPECT_EQ(Member(*answer, "jsonrpc").string, "2.0");
  EXPECT_EQ(Member(*answer, "id").string, "run-job");
  // Holds for an answer with no "error" member, since Member turns a missing key into null.
  EXPECT_EQ(Member(*answer, "error").kind, json::Kind::kNull);
  const json::Value& result = Member(*answer, "result");
  // The host was sent with a space on each side; the answer carries it trimmed.
  EXPECT_EQ(Member(result, "host").string, "127.0.0.1");
  EXPECT_EQ(Member(result, "packets_sent").number, 1);
  EXPECT_EQ(Member(result, "packets_received").number, 1);
  EXPECT_NE(Member(result, "raw_output").string.find("1 packets transmitted"), std::string::npos);

  // Each case is a complete argument list after the program name, with the exact answer expected.
  // None passes -config, so just the built-in methods are known.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_out;
  } errors[] = {
      {"a bad host",
       {"-run-job", "ping", R"({"host":"a;b"})"},
       ErrorAnswer(-32603, "validation failed: invalid or unsafe host name")},
      {"parameters left out are {}",
       {"-run-job", "traceroute"},
       ErrorAnswer(-32603, "validation failed: host cannot be empty")},
      {"parameters that are no object",
       {"-run-job", "snmpwalk", "[1]"},
       ErrorAnswer(-32603,
                   "failed to parse params: json: cannot unmarshal array into Go value of type "
                   "SNMPParams")},
      {"an unknown method, or a custom name without -config",
       {"-run-job", "read_logs", "{}"},
       ErrorAnswer(-32601, "method not found: read_logs")},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    CommandRun r = RunSatelliteCommand(dir.path(), c.args, env);
    // A job that fails still prints its answer on standard output; the status 1 is what tells a
    // caller of the failure.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.want_out);
  }

  // Checked after all the runs, the failed ones included, since they share both folders.
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{}) << "no key, state file or cache";
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{});
}

TEST(RunJobE2E, SnmpGetReadsAPrivateAgent) {
  auto snmpd = PrivateSnmpd::Start();
  ASSERT_TRUE(snmpd.ok()) << snmpd.error().message();
  TempDir dir;
  TempDir tmp;  // where the satellite keeps the community for the tool, for the run
  const std::string target = (*snmpd)->target();
  const std::string oid(PrivateSnmpd::kSysNameOID);
  CommandRun r = RunSatelliteCommand(
      dir.path(),
      {"-run-job", "snmpget",
       R"({"version":"2c","target":")" + target + R"(","community":")" +
           std::string(PrivateSnmpd::kCommunity) + R"(","oid":")" + oid + R"(","timeout":5})"},
      {"TMPDIR=" + tmp.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The result's "oid" repeats the request, while the entry and the raw output carry the name in
  // the tool's "iso." form. The quotes around the value belong to it, hence the escaped pair
  // inside the JSON string.
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","result":{"target":")" + target + R"(","oid":")" + oid +
                       R"(","entries":[{"oid":"iso.3.6.1.2.1.1.5.0","type":"STRING",)" +
                       R"("value":"\"kestrovan-test-agent\""}],"raw_output":"iso.3.6.1.)" +
                       R"(2.1.1.5.0 = STRING: \"kestrovan-test-agent\"\n"},"id":"run-job"})" +
                       "\n");
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{});
  // An empty folder shows that whatever held the community during the run is gone.
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{});
}

// @DIR@ stands for the working folder.
constexpr char kConfig[] = R"json({
  "hub_url": "wss://hub.invalid/ws", "agent_id": "sat-run-job",
  "private_key_path": "sat.key", "cache_path": "cache.json",
  "commands": {
    "greet": {"executable": "/bin/sh",
              "args": ["-c", "printf 'hello %s, token [%s]' \"$1\" \"$KESTROVAN_SATELLITE_TOKEN\"",
                       "greet", "$name"],
              "param_rules": {"name": {"regex": "^[a-z]+$", "required": true}}},
    "broken": {"executable": "/bin/echo", "args": ["$name"],
               "param_rules": {"name": {"regex": "a(b"}}},
    "logs": {"type": "file_read", "allowed_paths": ["@DIR@/logs/*.log"]},
    "hang": {"executable": "/bin/sh", "args": ["-c", "echo $$ > hang.pid; exec sleep 300"]}
  }
})json";

// Gives each test a fresh working folder holding a config file with custom commands and one log
// file that the "logs" command may read.
class RunJobConfigE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string config = kConfig;
    // Replaces the first "@DIR@", five characters long, and the config has just one. A second
    // placeholder would stay as it is, so adding one needs a loop here.
    config.replace(config.find("@DIR@"), 5, dir_.path());
    ASSERT_TRUE(WriteFileTruncate(dir_.File("c.json"), config, 0600).ok());
    // The folder has to exist before the log file can be written into it.
    ASSERT_EQ(mkdir(dir_.File("logs").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFileTruncate(dir_.File("logs/app.log"), "line one\n", 0600).ok());
  }

  // Runs one job with the fixture's config. The name c.json is relative and resolves in the
  // working folder dir_. The job holds the method and, if wanted, its PARAMS, and comes last
  // because flags are not read after PARAMS. The token is set so that the "greet" test can show it
  // does not reach the program.
  CommandRun Run(const std::vector<std::string>& job) {
    std::vector<std::string> args = {"-config", "c.json", "-run-job"};
    args.insert(args.end(), job.begin(), job.end());
    return RunSatelliteCommand(dir_.path(), args, {"KESTROVAN_SATELLITE_TOKEN=secret-token"});
  }

  TempDir dir_;
};

TEST_F(RunJobConfigE2E, CustomCommandsRunAsTheHubWouldHaveThemRun) {
  const std::string warning =
      "WARNING: custom command \"broken\": invalid regex rule in config for parameter \"name\": "
      "error parsing regexp: missing closing ): `a(b`";

  // A broken pattern fails its own command, and the file's other commands run.
  CommandRun broken = Run({"broken", R"({"name":"x"})"});
  EXPECT_EQ(broken.status, 1) << broken.err;
  EXPECT_EQ(broken.out,
            ErrorAnswer(-32603,
                        "invalid regex rule in config for parameter \"name\": error parsing "
                        "regexp: missing closing ): `a(b`"));
  EXPECT_NE(broken.err.find(warning), std::string::npos) << broken.err;

  // The program never sees the token variable, as the agent's own jobs do not.
  CommandRun greet = Run({"greet", R"({"name":"site"})"});
  EXPECT_EQ(greet.status, 0) << greet.err;
  auto answer = json::Parse(greet.out);
  ASSERT_TRUE(answer.ok()) << greet.out;
  const json::Value& result = Member(*answer, "result");
  // In `sh -c SCRIPT greet NAME` the word "greet" becomes $0 and the name $1. The empty brackets
  // prove that the token set by Run was not passed on.
  EXPECT_EQ(Member(result, "stdout").string, "hello site, token []");
  EXPECT_EQ(Member(result, "exit_code").number, 0);
  // The warning about "broken" appears although another command was run, so it comes from loading
  // the config and not from using the bad rule.
  EXPECT_NE(greet.err.find(warning), std::string::npos) << "as at a start: " << greet.err;

  // These jobs reach a configured command but are turned down by its rules. In the last case
  // logs/../c.json lies under the allowed folder as text; the message names the resolved path,
  // c.json in the working folder, which the pattern does not match.
  struct Case {
    std::string name;
    std::vector<std::string> job;
    std::string want_out;
  } refused[] = {
      {"a parameter its rule refuses",
       {"greet", R"({"name":"Site; rm -rf /"})"},
       ErrorAnswer(-32603,
                   "parameter \"name\" value \"Site; rm -rf /\" fails security validation regex "
                   "\"^[a-z]+$\"")},
      {"a file outside the allowed paths",
       {"logs", R"({"path":"/etc/passwd"})"},
       ErrorAnswer(-32603, "access to file \"/etc/passwd\" is forbidden by configuration")},
      {"a way out of the allowed folder",
       {"logs", R"({"path":")" + dir_.File("logs/../c.json") + R"("})"},
       ErrorAnswer(-32603, "access to file " + Quote(dir_.File("c.json")) +
                               " is forbidden by configuration")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    CommandRun r = Run(c.job);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.want_out);
  }

  // The file written in SetUp is "line one" and a newline, 8 + 1 = 9 bytes, so both sizes are 9
  // and nothing is cut off.
  CommandRun read = Run({"logs", R"({"path":")" + dir_.File("logs/app.log") + R"("})"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, R"({"jsonrpc":"2.0","result":{"content":"line one\n","path":)" +
                          testenv::JsonQuoted(dir_.File("logs/app.log")) +
                          R"(,"read_bytes":9,"size_bytes":9,"truncated":false},"id":"run-job"})" +
                          "\n");

  // No key (the file names one), no cache, no schedules or status file.
  EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"c.json", "logs"}));
}

// Calls that cannot start a job end with status 2 and an empty standard output, which sets them
// apart from a job that ran and failed, with status 1 and an error answer.
TEST_F(RunJobConfigE2E, UsageErrorsPrintNoAnswer) {
  ASSERT_TRUE(WriteFileTruncate(dir_.File("no-hub.json"), R"({"agent_id":"a"})", 0600).ok());
  // Each case brings its own flags, so the loop calls RunSatelliteCommand directly and not Run. In
  // the case of a flag after PARAMS, flag reading has stopped at "{}", so "-config" and "c.json"
  // count as arguments too, making 3.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_err;
  } cases[] = {
      {"sync_schedules",
       {"-run-job", "sync_schedules", "[]"},
       "\"sync_schedules\" only comes from a hub"},
      {"update_failover_urls",
       {"-config", "c.json", "-run-job", "update_failover_urls", R"(["ws://127.0.0.1:1/ws"])"},
       "\"update_failover_urls\" only comes from a hub"},
      {"agent_status", {"-run-job", "agent_status"}, "\"agent_status\" only comes from a hub"},
      {"PARAMS cut short",
       {"-run-job", "ping", R"({"host":)"},
       "-run-job: PARAMS is not one JSON value: unexpected end of JSON input"},
      {"PARAMS of two values",
       {"-run-job", "ping", "{} {}"},
       "-run-job: PARAMS is not one JSON value: invalid character '{' after top-level value"},
      {"PARAMS that is empty",
       {"-run-job", "ping", ""},
       "-run-job: PARAMS is not one JSON value: unexpected end of JSON input"},
      {"a flag after PARAMS",
       {"-run-job", "ping", "{}", "-config", "c.json"},
       "-run-job takes one PARAMS argument after the flags, not 3 [\"{}\" \"-config\" "
       "\"c.json\"]"},
      {"no method", {"-run-job", ""}, "-run-job needs a method name"},
      {"no method at all", {"-run-job"}, "flag needs an argument: -run-job"},
      {"a file that does not load",
       {"-config", "no-hub.json", "-run-job", "ping", R"({"host":"127.0.0.1"})"},
       "Error loading config file: config field 'hub_url' is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun r = RunSatelliteCommand(dir_.path(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // A substring is enough, which leaves room for other text on standard error, such as the
    // config's regex warning.
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
  }
}

TEST_F(RunJobConfigE2E, ASignalCancelsTheJobAndEndsItsProgram) {
  // Started in the background, since the test has to act while the job is still running.
  auto sat = SatelliteProcess::Start({"-config", "c.json", "-run-job", "hang"}, dir_.path());
  ASSERT_TRUE(sat.ok()) << sat.error().message();
  pid_t program = 0;
  ASSERT_TRUE(testenv::WaitUntil([&] {
    // The shell creates hang.pid before echo fills it, and atoi turns an empty text into 0, so the
    // wait goes on until a real number is there. The shell then replaces itself with sleep through
    // exec, which keeps the process id, so this number is that of the sleeping program.
    program = atoi(testenv::FileText(dir_.File("hang.pid")).c_str());
    return program > 0;
  }));
  (*sat)->Signal(SIGTERM);
  // SIGTERM is 15, so the status is 143, the shell's convention for death by signal. The 10
  // seconds are far below the program's 300, so waiting for it to finish by itself would fail.
  EXPECT_EQ((*sat)->WaitExit(10s), 128 + SIGTERM);
  // Signal 0 delivers nothing and just tests whether the process exists. An ended program that
  // nobody has reaped still counts as existing.
  EXPECT_EQ(kill(program, 0), -1) << "the program outlived the satellite";
  // Tells "no such process" apart from a refusal for lack of permission, which also returns -1.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ((*sat)->CountLines("Interrupted: the job was cancelled and its programs ended"), 1u);
}

}  // namespace
}  // namespace kestrovan
