// The satellite binary as the packaged service runs it: a configuration file that still lacks
// the operator's part, one that -check-config refuses, log lines in the journal's form when
// standard error is the journal, and -status naming the file it read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/files.h"
#include "test/support/hub_rig.h"
#include "test/support/notify_socket.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"

extern char** environ;

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// The configuration as the package installs it, with the given hub URL and token.
std::string PackagedConfig(const std::string& hub_url, const std::string& token) {
  return R"({"comment": "set hub_url and auth_token", "hub_url": ")" + hub_url +
         R"(", "auth_token": ")" + token +
         R"(", "agent_id": "satellite-site-a", "private_key_path": "kestrovan-satellite.key",
  "cache_path": "kestrovan-satellite-cache.json", "insecure_skip_verify": false,
  "cache_max_bytes": 1073741824, "max_concurrent_jobs": 256, "commands": {}})";
}

// The last line of standard error without its date and time.
std::string LastMessage(SatelliteProcess& sat) {
  auto messages = sat.Messages();
  return messages.empty() ? "" : messages.back();
}

constexpr char kNoHub[] = "Error loading config file: config field 'hub_url' is required";

// Until the operator has set the hub URL (and the token) the start ends at once with the fatal
// line of a file without a hub, then one line saying what to set and where; status 1, and nothing
// else done: no key pair, no hub dialled. -check-config says the same two lines. Files that lack
// something else keep their own error alone.
TEST(ServiceE2E, ANotConfiguredFileEndsTheStartWithTheFatalLineAndWhatToSet) {
  const struct {
    std::string name, config;
    std::vector<std::string> want;
  } cases[] = {
      {"as installed",
       PackagedConfig("", ""),
       {kNoHub,
        R"(Not configured yet: set "hub_url" and "auth_token" in c.json, then start the satellite again)"}},
      {"token set",
       PackagedConfig("", "t0k"),
       {kNoHub, R"(Not configured yet: set "hub_url" in c.json, then start the satellite again)"}},
      {"no agent either", "{}", {kNoHub}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), c.config, 0600).ok());
    auto sat = RunSatellite({"-config", "c.json"}, dir);
    ASSERT_TRUE(sat);
    EXPECT_EQ(sat->WaitExit(20s), 1);
    ASSERT_TRUE(sat->WaitOutputClosed(20s));
    std::vector<std::string> messages = {"Loading configuration from file: c.json"};
    messages.insert(messages.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(sat->Messages(), messages);
    EXPECT_FALSE(Stat(dir.File("kestrovan-satellite.key")).ok()) << "no key pair made";

    CommandRun check = RunSatelliteCommand(dir.path(), {"-check-config", "-config", "c.json"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "");
    std::string err;
    for (const auto& line : c.want) err += line + "\n";
    EXPECT_EQ(check.err, err);
  }
}

// Under the service manager the not-configured start reports itself done before it ends (so a
// fresh installation is one failed start, not a start job that failed too) and names what to set
// as the service's status.
TEST(ServiceE2E, ANotConfiguredStartTellsTheServiceManagerWhatToSet) {
  TempDir dir;
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), PackagedConfig("", ""), 0600).ok());
  const std::string path = dir.File("notify.sock");
  int fd = BindNotifySocket(path);
  ASSERT_GE(fd, 0);
  auto sat = RunSatellite({"-config", "c.json"}, dir, {"NOTIFY_SOCKET=" + path});
  ASSERT_TRUE(sat);
  EXPECT_EQ(sat->WaitExit(20s), 1);
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "READY=1\nSTATUS=Not configured yet: set \"hub_url\" and \"auth_token\" in c.json, "
            "then start the satellite again");
}

// What -check-config refuses does not start: the same line, status 1, no hub dialled.
TEST(ServiceE2E, AFileThatCheckConfigRefusesDoesNotStart) {
  TempDir dir;
  ASSERT_TRUE(
      WriteFileTruncate(dir.File("c.json"), PackagedConfig("hub.example.net/ws", "t0k"), 0600)
          .ok());
  const std::string want =
      "config field 'hub_url': invalid hub URL \"hub.example.net/ws\": malformed ws or wss URL";
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat);
  EXPECT_EQ(sat->WaitExit(20s), 1);
  ASSERT_TRUE(sat->WaitOutputClosed(20s));
  EXPECT_EQ(LastMessage(*sat), want);
  EXPECT_EQ(sat->CountLines("Connecting to Hub"), 0u);
  CommandRun check = RunSatelliteCommand(dir.path(), {"-check-config", "-config", "c.json"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, want + "\n");
}

// The satellite started with standard error appended to a file, and JOURNAL_STREAM naming that
// file ("DEVICE:INODE") when journal is set, else naming another one.
class FileLoggedSatellite {
 public:
  FileLoggedSatellite(const TempDir& dir, const std::vector<std::string>& args, bool journal)
      : log_(dir.File("stderr.log")) {
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    const std::string stream =
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal ? 0 : 1));
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      if (strncmp(*e, "JOURNAL_STREAM=", 15) != 0) env.emplace_back(*e);
    }
    env.push_back("JOURNAL_STREAM=" + stream);
    std::vector<std::string> argv = {SatelliteBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    EXPECT_EQ(posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
  }
  ~FileLoggedSatellite() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Text() const { return testenv::FileText(log_); }
  bool WaitFor(const std::string& text) {
    return testenv::WaitUntil([&] { return Text().find(text) != std::string::npos; }, 20s);
  }
  // Exit status, or -1 when the process did not end within 20 s.
  int Wait(int sig = 0) {
    if (sig) kill(pid_, sig);
    int status = 0;
    bool ended = testenv::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20s);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// With standard error on the journal's stream each line carries its priority and no time; the
// text after the prefix is the same. Elsewhere (a variable naming another stream) the lines keep
// their date and time.
TEST(ServiceE2E, JournalLinesCarryTheirPriorityInsteadOfTheTime) {
  const std::string closed = Url(ClosedPort());
  {
    TempDir dir;
    FileLoggedSatellite sat(dir, {"-hub", closed, "-key", "", "-insecure"}, true);
    ASSERT_TRUE(sat.WaitFor("<4>Connection error: "));
    EXPECT_EQ(sat.Wait(SIGTERM), 0);
    const std::string text = sat.Text();
    for (const std::string& line : std::vector<std::string>{
             "<6>Starting kestrovan-satellite \"satellite-site-a\"...\n",
             "<4>WARNING: TLS certificate verification is disabled (-insecure / "
             "insecure_skip_verify)\n",
             "<6>Connecting to Hub at " + closed + "...\n",
             "<6>Received shutdown signal. Stopping satellite gracefully...\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
    }
    // Every line starts with a priority and nothing else.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.rfind("<6>", 0) == 0 || line.rfind("<4>", 0) == 0) << line;
    }
  }
  {
    TempDir dir;
    ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), PackagedConfig("", ""), 0600).ok());
    FileLoggedSatellite sat(dir, {"-config", "c.json"}, true);
    EXPECT_EQ(sat.Wait(), 1);
    EXPECT_EQ(sat.Text(),
              "<6>Loading configuration from file: c.json\n"
              "<3>Error loading config file: config field 'hub_url' is required\n"
              "<3>Not configured yet: set \"hub_url\" and \"auth_token\" in c.json, then start the "
              "satellite again\n");
  }
  {
    TempDir dir;
    ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), "{}", 0600).ok());
    FileLoggedSatellite sat(dir, {"-config", "c.json"}, false);
    EXPECT_EQ(sat.Wait(), 1);
    const std::string text = sat.Text();
    const std::string want = " Error loading config file: config field 'hub_url' is required\n";
    ASSERT_GE(text.size(), want.size() + 19);
    EXPECT_EQ(text.substr(text.size() - want.size()), want);
    EXPECT_EQ(text[4], '/') << "the date and time stay: " << text;
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
  }
}

// The rows of -status's output: key, then spaces, then the value.
std::vector<std::pair<std::string, std::string>> StatusRows(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t gap = line.find(' ');
    const size_t value = line.find_first_not_of(' ', gap);
    if (gap == std::string::npos || value == std::string::npos) continue;
    rows.emplace_back(line.substr(0, gap), line.substr(value));
  }
  return rows;
}

// -status names the file it read, first among its lines after the state.
TEST(ServiceE2E, StatusSaysWhichFileItRead) {
  auto hub = StartHub();
  TempDir dir;
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", ""}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  CommandRun r;
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        r = RunSatelliteCommand(dir.path(), {"-status"});
        return r.status == 0;
      },
      20s))
      << r.out << r.err;
  auto rows = StatusRows(r.out);
  ASSERT_GE(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0], std::make_pair(std::string("state"), std::string("running, connected")));
  EXPECT_EQ(rows[1],
            std::make_pair(std::string("file"), std::string("kestrovan-satellite-status.json")));
  const std::string given = dir.File("kestrovan-satellite-status.json");
  r = RunSatelliteCommand("/", {"-status", "-status-file", given});
  EXPECT_EQ(r.status, 0);
  rows = StatusRows(r.out);
  ASSERT_GE(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[1], std::make_pair(std::string("file"), given));
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

}  // namespace
}  // namespace kestrovan
