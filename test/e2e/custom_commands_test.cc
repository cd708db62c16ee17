// The satellite binary against the bundled hub: custom commands of the configuration file, file
// reads and configured programs, invoked by the hub and by a schedule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/platform/files.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using testenv::FileText;
using testenv::JsonQuoted;

// Drives a running satellite from the hub side and compares its answers with exact JSON text. The
// fixture starts a hub, lays out files in a temporary directory, fills their paths and the hub's
// URL into kConfig, and waits until the satellite has connected. Calls then go through Call, which
// cuts the id off the answer, and Result, which picks out the result member; Member reads single
// fields as raw JSON. Scripts leave traces such as runs.log and pid files in the working
// directory, and the tests use them to learn whether a program started and whether its process
// group is gone.
constexpr char kMarker[] = "\n...[truncated]";

// @DIR@ stands for the satellite's working directory. Programs are /bin/sh running fixed scripts;
// parameters reach them only as separate arguments after the script.
constexpr char kConfig[] = R"json({
  "hub_url": "@HUB@", "agent_id": "sat-custom",
  "commands": {
    "read": {"type": "file_read", "allowed_paths": ["@DIR@/allowed", "@DIR@/logs/*.log"]},
    "read_head": {"type": "file_read", "allowed_paths": ["@DIR@/allowed/"], "max_bytes": 4},
    "probe": {
      "executable": "/bin/sh",
      "args": ["-c", "echo run >> runs.log; printf '%s|' \"$@\"; echo to stderr >&2; exit 3",
               "probe", "$mode", "$name", "$free"],
      "param_rules": {"mode": {"allowed_values": ["fast", "slow"]},
                      "name": {"regex": "^[a-z]+$", "required": true}}},
    "sleeper": {"executable": "/bin/sh", "args": ["-c", "echo before; exec sleep 30"],
                "timeout_seconds": 1},
    "flood": {"executable": "/bin/sh",
              "args": ["-c", "head -c 600000 /dev/zero | tr '\\0' o; printf short >&2"]},
    "flood_small": {"executable": "sh", "max_bytes": 1000,
                    "args": ["-c", "head -c 5000 /dev/zero | tr '\\0' o; head -c 20 /dev/zero | tr '\\0' e >&2"]},
    "env_set": {"executable": "/bin/sh", "args": ["-c", "printf %s \"$KS_E2E_VALUE\""],
                "env": ["KS_E2E_VALUE=configured"]},
    "env_inherited": {"executable": "/bin/sh", "args": ["-c", "printf %s \"$KS_E2E_VALUE\""]},
    "hang": {"executable": "/bin/sh", "args": ["-c", "echo $$ > hang.pid; exec sleep 300"],
             "timeout_seconds": 600},
    "stray": {"executable": "/bin/sh", "timeout_seconds": 1,
              "args": ["-c", "echo $$ > stray.pid; sleep 300 & sleep 300"]},
    "stray_hang": {"executable": "/bin/sh", "timeout_seconds": 600,
                   "args": ["-c", "echo $$ > stray_hang.pid; sleep 300 & sleep 300"]}
  }
})json";

// Replaces from left to right and goes on behind the inserted text, so a replacement that contains
// from is not expanded again. With "a@DIR@b@DIR@" and "/t", the first hit at 1 gives "a/tb@DIR@",
// the search goes on at 3, and the result is "a/tb/t". from must not be empty: it would match at
// every position and the loop would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The text of one member of a JSON object, "" when it is not there.
std::string Member(const std::string& object_text, std::string_view key) {
  // Stays empty unless the field callback runs, so the caller sees the same "" for an absent
  // member and for text that stops parsing before it. The decoding status is dropped on purpose of
  // that contract; callers that need a member compare it with a non-empty value.
  std::string out;
  (void)json::DecodeText(object_text, [&](json::Reader& r) {
    return json::DecodeObject(r, "object", {key},
                              [&](size_t, const json::FieldRef& f, json::Reader& rd) {
                                // The value is kept as raw JSON, not decoded: a string comes back
                                // with its quotes and escapes, which is why the expectations below
                                // read "3" for a number but R"("/bin/sh")" for a string.
                                return json::ReadRawField(rd, f, &out);
                              });
  });
  return out;
}

class CustomCommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub has to listen before the configuration is written, because its URL goes into the
    // file.
    hub_ = std::make_unique<Hub>(HubOptions{});
    ASSERT_TRUE(hub_->Start().ok());
    ASSERT_TRUE(MakeDirs(dir_.File("allowed/sub")) && MakeDirs(dir_.File("logs")));
    ASSERT_TRUE(WriteFileTruncate(dir_.File("allowed/a.txt"), "hello, world\n", 0600).ok());
    ASSERT_TRUE(WriteFileTruncate(dir_.File("logs/app.log"), "started\n", 0600).ok());
    ASSERT_TRUE(WriteFileTruncate(dir_.File("secret.txt"), "secret\n", 0600).ok());
    // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever.
    // The "named pipe" case expects an error answer instead.
    ASSERT_EQ(mkfifo(dir_.File("allowed/fifo").c_str(), 0600), 0);
    // The path and the URL are pasted into JSON string literals without escaping, so neither may
    // contain a quote or a backslash.
    std::string config =
        ReplaceAll(ReplaceAll(kConfig, "@DIR@", dir_.path()), "@HUB@", hub_->URL());
    ASSERT_TRUE(WriteFileTruncate(dir_.File("c.json"), config, 0600).ok());
    // The variable is set in the satellite's own environment: env_inherited must pass this value
    // on, and env_set must replace it with the one from its env entry.
    auto p =
        SatelliteProcess::Start({"-config", "c.json"}, dir_.path(), {"KS_E2E_VALUE=inherited"});
    ASSERT_TRUE(p.ok()) << p.error().message();
    sat_ = std::move(p).value();
    // The number is the count of entries under "commands" in kConfig; adding or removing one there
    // means changing it here, or every test of the fixture fails in SetUp.
    ASSERT_TRUE(sat_->WaitForLine("Loaded 11 custom command definitions from config", 20s));
    // The tests call through the hub right away, so SetUp returns only once the latest connection
    // is open. The list is checked for being empty first, since back() needs an element.
    ASSERT_TRUE(hub_->WaitFor(
        [&] {
          auto c = hub_->Connections();
          return !c.empty() && c.back().is_open;
        },
        20s));
  }

  static bool MakeDirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Success is read from the error code, because create_directories also returns false when the
    // directory is already there.
    return !ec;
  }

  // The answer to method(params), without its id.
  std::string Call(const std::string& method, const std::string& params) {
    auto answer = hub_->Call(method, params, 20s);
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    if (!answer.ok()) return "";
    // The id is the last member, and searching from the end keeps an "id" inside the result from
    // cutting the text early. The cut also takes the object's closing brace:
    // {"result":{"a":1},"id":7} becomes {"result":{"a":1}. Expected texts compared with this must
    // lack that brace too.
    return answer->substr(0, answer->rfind(",\"id\":"));
  }

  // The "result" member of a successful answer, as text.
  std::string Result(const std::string& method, const std::string& params) {
    // Puts back the closing brace that Call cut off, so that the text parses again. After a failed
    // call this is just "}", from which Member reads nothing.
    std::string answer = Call(method, params) + "}";
    EXPECT_EQ(Member(answer, "error"), "") << answer;
    return Member(answer, "result");
  }

  // The error answer that a job failing with message gets, without its id.
  static std::string JobError(const std::string& message) {
    // The single brace at the end closes the error object; the outer object stays open, to match
    // what Call returns. The code -32603 is the JSON-RPC internal error.
    return R"({"jsonrpc":"2.0","error":{"code":-32603,"message":)" + JsonQuoted(message) + "}";
  }

  std::string D(const std::string& relative) const { return dir_.File(relative); }

  // Members are destroyed in reverse order: the satellite handle first, then its working
  // directory, then the hub it talks to. Keep that order when adding members.
  std::unique_ptr<Hub> hub_;
  TempDir dir_;
  std::unique_ptr<SatelliteProcess> sat_;
};

TEST_F(CustomCommandsE2E, FileReadsServeOnlyAllowedRegularFiles) {
  // Builds the whole answer, so the order of the members counts as well. truncated follows from
  // the sizes: "hell" has 4 bytes of a 13-byte file, so it is true; all 13 bytes make it false.
  auto read_result = [&](const std::string& path, int64_t size, const std::string& content) {
    return R"({"jsonrpc":"2.0","result":{"content":)" + JsonQuoted(content) + R"(,"path":)" +
           JsonQuoted(path) + R"(,"read_bytes":)" + std::to_string(content.size()) +
           R"(,"size_bytes":)" + std::to_string(size) + R"(,"truncated":)" +
           (static_cast<int64_t>(content.size()) < size ? "true" : "false") + "}";
  };
  // Paths are normalized before they are judged, and the answers show the normalized form:
  // allowed/../secret.txt is reported as secret.txt. The allowed2 file does not exist, yet the
  // answer is "forbidden" and not "no such file", so the permission check comes before any look at
  // the disk. In the "file key" case path is a number, and the string under file is used instead.
  struct Case {
    std::string name, method, params, want;
  } cases[] = {
      {"whole file", "read", R"({"path":")" + D("allowed/a.txt") + R"("})",
       read_result(D("allowed/a.txt"), 13, "hello, world\n")},
      {"cut at max_bytes", "read_head", R"({"path":")" + D("allowed/a.txt") + R"("})",
       read_result(D("allowed/a.txt"), 13, "hell")},
      {"file key, glob entry", "read", R"({"path":7,"file":")" + D("logs/app.log") + R"("})",
       read_result(D("logs/app.log"), 8, "started\n")},
      {"dot-dots that stay inside", "read", R"({"path":")" + D("allowed/sub/../a.txt") + R"("})",
       read_result(D("allowed/a.txt"), 13, "hello, world\n")},
      {"outside the allowed paths", "read", R"({"path":")" + D("secret.txt") + R"("})",
       JobError("access to file " + JsonQuoted(D("secret.txt")) +
                " is forbidden by configuration")},
      {"dot-dots that leave", "read", R"({"path":")" + D("allowed/../secret.txt") + R"("})",
       JobError("access to file " + JsonQuoted(D("secret.txt")) +
                " is forbidden by configuration")},
      {"prefix without separator", "read", R"({"path":")" + D("allowed2/a.txt") + R"("})",
       JobError("access to file " + JsonQuoted(D("allowed2/a.txt")) +
                " is forbidden by configuration")},
      {"directory", "read", R"({"path":")" + D("allowed/sub") + R"("})",
       JobError("path " + JsonQuoted(D("allowed/sub")) + " is a directory, not a file")},
      {"named pipe", "read_head", R"({"path":")" + D("allowed/fifo") + R"("})",
       JobError("path " + JsonQuoted(D("allowed/fifo")) + " is not a regular file")},
      {"missing file", "read", R"({"path":")" + D("allowed/none") + R"("})",
       JobError("failed to access file " + JsonQuoted(D("allowed/none")) + ": stat " +
                D("allowed/none") + ": no such file or directory")},
      {"no path", "read", "null", JobError("missing required parameter 'path' or 'file'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.method, c.params), c.want);
  }
}

TEST_F(CustomCommandsE2E, ProgramsRunOnlyWithParametersThatPassTheirRules) {
  // want is the message before JSON quoting. The \n in the raw string is a backslash and an n,
  // because the message itself shows the value in quoted form; JobError then escapes it once more.
  struct Case {
    std::string name, params, want;
  } refused[] = {
      {"value not allowed", R"({"mode":"medium","name":"abc"})",
       R"(invalid value "medium" for parameter "mode" (allowed values: [fast slow]))"},
      {"regex refuses", R"({"name":"abc;touch pwned"})",
       R"(parameter "name" value "abc;touch pwned" fails security validation regex "^[a-z]+$")"},
      {"dollar anchors at the very end", R"({"name":"abc\n"})",
       R"(parameter "name" value "abc\n" fails security validation regex "^[a-z]+$")"},
      {"required and absent", R"({"mode":"fast"})",
       R"(missing required parameter "name" for command "probe")"},
      {"required and null", R"({"mode":"fast","name":null})",
       R"(missing required parameter "name" for command "probe")"},
      {"not an object", "[1]",
       "invalid parameters JSON for custom command \"probe\": json: cannot unmarshal array into "
       "Go value of type map[string]interface {}"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("probe", c.params), JobError(c.want));
  }
  // The probe script appends to runs.log before it does anything else, so a missing file shows
  // that none of the refused calls reached the shell. This has to be checked before the first
  // accepted call below.
  EXPECT_FALSE(Stat(D("runs.log")).ok()) << "no program may start for a refused job";

  // A parameter without a rule still travels as one argument, untouched by any shell; an absent
  // one is dropped. Exit status 3 is a result, not a failure.
  const std::string script =
      "echo run >> runs.log; printf '%s|' \"$@\"; echo to stderr >&2; exit 3";
  // mode is left out, so its argument disappears rather than arriving empty. After -c and the
  // script, "probe" becomes $0 and "$@" starts with the name; printf repeats its format for each
  // argument, which gives one "|" after each value.
  std::string result = Result("probe", R"({"name":"abc","free":"$(touch pwned) a;b"})");
  EXPECT_EQ(Member(result, "args"),
            R"(["-c",)" + JsonQuoted(script) + R"(,"probe","abc","$(touch pwned) a;b"])");
  EXPECT_EQ(Member(result, "executable"), R"("/bin/sh")");
  EXPECT_EQ(Member(result, "exit_code"), "3");
  EXPECT_EQ(Member(result, "stdout"), R"("abc|$(touch pwned) a;b|")");
  EXPECT_EQ(Member(result, "stderr"), R"("to stderr\n")");
  EXPECT_FALSE(Member(result, "duration_ms").empty());
  // A single line means the script ran exactly once. The next call to probe adds another, so this
  // check must stay ahead of it.
  EXPECT_EQ(FileText(D("runs.log")), "run\n");
  // Had a shell expanded the free parameter, touch would have left this file in the working
  // directory, the same place where runs.log appears.
  EXPECT_FALSE(Stat(D("pwned")).ok());
  // With mode present, the values come in the order of the configured args.
  EXPECT_EQ(Member(Result("probe", R"({"mode":"slow","name":"x"})"), "stdout"), R"("slow|x|")");
}

TEST_F(CustomCommandsE2E, DeadlineOutputLimitAndEnvironment) {
  // Killed at its deadline: exit code -1 with what it printed before.
  std::string slept = Result("sleeper", "{}");
  EXPECT_EQ(Member(slept, "exit_code"), "-1");
  EXPECT_EQ(Member(slept, "stdout"), R"("before\n")");
  EXPECT_EQ(Member(slept, "args"), R"(["-c","echo before; exec sleep 30"])");
  // The leading zero lets stoi accept a missing member: "" becomes 0 and fails the check below
  // instead of throwing, while "1003" still reads as 1003.
  const int duration = std::stoi("0" + Member(slept, "duration_ms"));
  // The lower bound is the configured timeout_seconds of 1; the upper one is the 30 s that the
  // script would sleep if nobody ended it.
  EXPECT_GE(duration, 1000);
  EXPECT_LT(duration, 30000) << "ended by the deadline, not by the program";

  // The limit holds for each stream on its own, and the marker comes on top of it. flood prints
  // 600000 bytes, of which 524288 are kept, and its short stderr stays whole; flood_small keeps
  // 1000 of 5000 bytes, and its 20 bytes of stderr are not cut although stdout has used up the
  // limit.
  struct Case {
    std::string name, method, stdout_text, stderr_text;
  } cases[] = {
      {"default limit", "flood", std::string(524288, 'o') + kMarker, "short"},
      {"configured limit, bare name", "flood_small", std::string(1000, 'o') + kMarker,
       std::string(20, 'e')},
      {"env entry overrides", "env_set", "configured", ""},
      {"inherited environment", "env_inherited", "inherited", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result = Result(c.method, "");
    EXPECT_EQ(Member(result, "exit_code"), "0");
    EXPECT_EQ(Member(result, "stdout"), JsonQuoted(c.stdout_text));
    EXPECT_EQ(Member(result, "stderr"), JsonQuoted(c.stderr_text));
  }
  // The executable is reported as configured, not as the path it was found under.
  EXPECT_EQ(Member(Result("flood_small", ""), "executable"), R"("sh")");
}

TEST_F(CustomCommandsE2E, ScheduleRunsACustomCommand) {
  auto answer =
      hub_->Call("sync_schedules",
                 R"([{"id":"cc","method":"probe","params":{"mode":"slow","name":"sched"}}])", 20s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  // The result arrives as a request of the satellite's own, not as the answer to sync_schedules,
  // so it has to be picked out of the hub's recorded messages.
  auto m = hub_->WaitForMessage(
      [](const HubMessage& msg) {
        return msg.payload.find(R"("method":"submit_metric")") != std::string::npos;
      },
      20s);
  ASSERT_TRUE(m);
  std::string params = Member(m->payload, "params");
  const std::string ts = Member(params, "timestamp");
  // The timestamp cannot be known beforehand, so it is taken from the message and the envelope is
  // rebuilt around it. This ties the id to the params: timestamp 1000 on schedule cc must give
  // metric-1000-cc.
  EXPECT_EQ(m->payload, R"({"jsonrpc":"2.0","method":"submit_metric","params":)" + params +
                            R"(,"id":"metric-)" + ts + R"(-cc"})");
  const std::string head =
      R"({"task_id":"cc","agent_id":"sat-custom","method":"probe","timestamp":)" + ts +
      R"(,"result":)";
  // Only the part up to the result is compared as text, since the result holds a duration that
  // differs from run to run; its members are checked one by one.
  EXPECT_EQ(params.substr(0, head.size()), head);
  std::string result = Member(params, "result");
  EXPECT_EQ(Member(result, "exit_code"), "3");
  EXPECT_EQ(Member(result, "stdout"), R"("slow|sched|")");
  // Exit status 3 counts as a result for a scheduled run too, so no error is reported beside it.
  EXPECT_EQ(Member(params, "error"), "");
}

TEST_F(CustomCommandsE2E, StopKillsARunningProgram) {
  // Sent without waiting for an answer: the program sleeps for 300 s, far longer than a Call here
  // would wait.
  ASSERT_TRUE(hub_->Send(R"({"jsonrpc":"2.0","method":"hang","id":"h1"})").ok());
  std::string pid_text;
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        pid_text = FileText(D("hang.pid"));
        // The shell creates the file before echo writes to it, so the file can be seen empty; the
        // newline shows that the whole number is there.
        return pid_text.find('\n') != std::string::npos;
      },
      20s));
  // The script writes its $$ and then uses exec, so the same pid now belongs to sleep, the process
  // that has to be gone in the end.
  const std::string stat_path = "/proc/" + std::to_string(std::stoi(pid_text)) + "/stat";
  ASSERT_TRUE(Stat(stat_path).ok()) << "the program runs";
  sat_->Signal(SIGTERM);
  EXPECT_EQ(sat_->WaitExit(20s), 0);
  // Gone, or a zombie waiting for a reaper that is not the satellite.
  EXPECT_TRUE(testenv::WaitUntil(
      [&] {
        auto stat = ReadFile(stat_path);
        if (!stat.ok()) return true;
        // The process name stands in parentheses and may itself contain spaces or parentheses, so
        // the fields are counted from the last one. In "812 (sleep) Z 1 812" the three characters
        // after it are " Z ".
        size_t close = stat->rfind(')');
        return close != std::string::npos && stat->substr(close + 1, 3) == " Z ";
      },
      20s))
      << "sleep 300 outlived the satellite";
}

// The processes of a group that are still alive (zombies waiting for a reaper are not).
std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Process directories have purely numeric names; the other entries of /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = ReadFile("/proc/" + name + "/stat");
    // A process may end between the listing and this read, which is no error: it is simply no
    // longer alive.
    if (!stat.ok()) continue;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, group.
    char state = 0;
    int parent = 0, pgrp = 0;
    // From "812 (sleep) S 1 800" this reads state S, parent 1 and group 800. The group stays
    // readable after its leader has died, so children left behind are still found.
    if (sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// A program whose background child keeps its output open is killed with its whole group at the
// deadline, and answers at once.
TEST_F(CustomCommandsE2E, DeadlineKillsTheProgramsGroup) {
  auto start = Clock::now();
  std::string result = Result("stray", "{}");
  // The deadline is 1 s, and the rest is slack. Waiting for the output to close would take 300 s,
  // because the background sleep holds it open.
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(Member(result, "exit_code"), "-1");
  // The script stores the pid of its shell, which serves as the group's number because the program
  // runs as the leader of a group of its own. Empty text becomes 0 and is stopped by the next
  // check.
  const pid_t group = std::stoi("0" + FileText(D("stray.pid")));
  ASSERT_GT(group, 1);
  // Polled, because killed processes can remain visible for a moment after the answer has arrived.
  EXPECT_TRUE(testenv::WaitUntil([&] { return LiveMembers(group).empty(); }, 5s))
      << "left of the group: " << LiveMembers(group).size();
}

// Stop while such a program runs: the satellite still ends promptly and cleanly.
TEST_F(CustomCommandsE2E, StopEndsAProgramWithABackgroundChild) {
  // This command's timeout is 600 s, so within the test only the stop can end the program, not its
  // deadline.
  ASSERT_TRUE(hub_->Send(R"({"jsonrpc":"2.0","method":"stray_hang","id":"s1"})").ok());
  ASSERT_TRUE(testenv::WaitUntil(
      [&] { return FileText(D("stray_hang.pid")).find('\n') != std::string::npos; }, 20s));
  const pid_t group = std::stoi(FileText(D("stray_hang.pid")));
  auto start = Clock::now();
  sat_->Signal(SIGTERM);
  EXPECT_EQ(sat_->WaitExit(5s), 0);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(testenv::WaitUntil([&] { return LiveMembers(group).empty(); }, 5s));
}

// A scheduled run that the agent's own stop cuts short reports nothing: no "signal: killed" is
// queued for the hub.
TEST_F(CustomCommandsE2E, ARunCutShortByStopIsNotQueued) {
  auto answer =
      hub_->Call("sync_schedules", R"([{"id":"cut","interval_seconds":0,"method":"hang"}])", 20s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  // The stop must hit a run in progress; sent earlier, it could arrive before the program started,
  // and no run would be cut short.
  ASSERT_TRUE(testenv::WaitUntil(
      [&] { return FileText(D("hang.pid")).find('\n') != std::string::npos; }, 20s));
  sat_->Signal(SIGTERM);
  EXPECT_EQ(sat_->WaitExit(20s), 0);
  EXPECT_EQ(
      sat_->CountLines(
          R"(Scheduled task "cut" was cut short by the agent's stop; its result is not queued)"),
      1u);
  // Checked after the satellite has exited, so no later write can still create the queue file.
  EXPECT_FALSE(Stat(D("kestrovan-satellite-cache.json")).ok()) << "a result was queued";
}

// A pattern that does not compile costs only its own command: the start warns once per such
// pattern and runs, that command answers each call with the pattern's error, the others work.
// -check-config refuses the file, and so does a reload, which keeps the running settings.
TEST(CustomCommandsBrokenPatternE2E, OnlyItsCommandFailsAndAReloadKeepsTheRunningSettings) {
  auto hub = std::make_unique<Hub>(HubOptions{});
  ASSERT_TRUE(hub->Start().ok());
  TempDir dir;
  // Both patterns of "bad" are broken, in different ways: an unclosed group and a range that runs
  // backwards. "good" has no rules and shows that the damage stays with its neighbour.
  const std::string commands = R"("bad": {"executable": "/bin/echo", "args": ["$p"],
        "param_rules": {"p": {"regex": "a("}, "q": {"regex": "[z-a]"}}},
      "good": {"executable": "/bin/echo", "args": ["fine"]})";
  // extra goes in right behind the last command, so it must be empty or begin with a comma; the
  // two braces then close the commands and the whole object.
  auto config = [&](const std::string& extra) {
    return R"({"hub_url": ")" + hub->URL() + R"(", "agent_id": "a", "commands": {)" + commands +
           extra + "}}";
  };
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), config(""), 0600).ok());
  auto p = SatelliteProcess::Start({"-config", "c.json"}, dir.path());
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto sat = std::move(p).value();
  ASSERT_TRUE(hub->WaitFor([&] { return hub->OpenConnections() == 1; }, 20s));
  const std::string bad_p =
      "invalid regex rule in config for parameter \"p\": error parsing regexp: missing closing ): "
      "`a(`";
  EXPECT_EQ(sat->CountLines("WARNING: custom command \"bad\": " + bad_p), 1u);
  EXPECT_EQ(sat->CountLines("WARNING: custom command \"bad\": invalid regex rule in config for "
                            "parameter \"q\": error parsing regexp: invalid character class "
                            "range: `z-a`"),
            1u);
  // Counts all warnings: one for p, one for q and none for "good".
  EXPECT_EQ(sat->CountLines("WARNING: "), 2u);

  auto call = [&](const std::string& method, const std::string& params) {
    auto answer = hub->Call(method, params, 20s);
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    return answer.ok() ? *answer : "";
  };
  // Searched for rather than compared whole, since this helper leaves the id in the answer. Only
  // the error of p is named, although q is broken as well.
  EXPECT_NE(call("bad", R"({"p": "x"})")
                .find(R"("error":{"code":-32603,"message":)" + JsonQuoted(bad_p) + "}"),
            std::string::npos);
  EXPECT_NE(call("good", "{}").find(R"("stdout":"fine\n")"), std::string::npos);

  // Runs as a second process on the same file while the satellite goes on. It prints one line, for
  // p, where the start warned about both patterns.
  CommandRun check = RunSatelliteCommand(dir.path(), {"-check-config", "-config", "c.json"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "custom command \"bad\": " + bad_p + "\n");

  // The edited file adds a command but keeps the broken pattern: refused, nothing changes.
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"),
                                config(R"(, "extra": {"executable": "/bin/echo"})"), 0600)
                  .ok());
  sat->Signal(SIGHUP);
  ASSERT_TRUE(
      sat->WaitForLine("Reloading configuration from c.json failed, running on "
                       "unchanged: custom command \"bad\": " +
                           bad_p,
                       20s));
  // The edited file was valid apart from the old pattern, so an unknown "extra" shows that a
  // refused reload takes over nothing, not even the parts that would work.
  EXPECT_NE(call("extra", "{}").find(R"("message":"method not found: extra")"), std::string::npos);
  EXPECT_NE(call("good", "{}").find(R"("stdout":"fine\n")"), std::string::npos);
  EXPECT_EQ(hub->Connections().size(), 1u) << "a refused reload keeps the connection";
}

}  // namespace
}  // namespace kestrovan
