/*
 * Tests the SNMP probes from the parser up to complete jobs. The first tests need no agent: they
 * feed captured output to the parser, check how secrets are split off and compare the default
 * search path with the one the installed tool reports. The fixture then shares one private snmpd
 * among its tests and runs the real tools against it. Tests that must look at a running tool start
 * the job in a thread, aim it at a SilentPort so that it stays alive, and find the child through
 * /proc.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/client/jobs/probes.h"
#include "common/base/text.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/support/emulation.h"
#include "test/support/snmpd.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// One line per entry lets a mismatch print readable text; " | " also makes empty parts visible, as
// in " |  | ".
std::string EntryText(const SNMPWalkEntry& e) { return e.OID + " | " + e.Type + " | " + e.Value; }

std::vector<std::string> EntryTexts(const SNMPWalkResult& r) {
  std::vector<std::string> out;
  for (const SNMPWalkEntry& e : r.Entries) out.push_back(EntryText(e));
  return out;
}

// Each want list holds the entries in output order, and an empty list means that no line had an
// "=".
TEST(ParseSNMPWalkOutput, CapturedAndEdgeOutputs) {
  struct Case {
    std::string name, output;
    std::vector<std::string> want;
  } cases[] = {
      {"strings, Timeticks and a missing object",
       testenv::ReadTestData("snmp/get_no_such_object_v2c.txt"),
       {"iso.3.6.1.2.1.1.5.0 | STRING | \"kestrovan-test-agent\"",
        "iso.3.6.1.2.1.1.99.0 | UNKNOWN | No Such Object available on this agent at this OID",
        "iso.3.6.1.2.1.1.3.0 | Timeticks | (203) 0:00:02.03"}},
      // A continuation line without "=" is dropped; one with "=" reads as a binding.
      {"multi-line string value",
       testenv::ReadTestData("snmp/walk_multiline_v2c.txt"),
       {R"(iso.3.6.1.4.1.8072.1.3.2.3.1.2.5.109.117.108.116.105 | STRING | "say \"hi\" \\ back)",
        R"(x | UNKNOWN | \"y\")"}},
      {"end of the view",
       testenv::ReadTestData("snmp/walk_end_of_view_v2c.txt"),
       {"iso.3.6.1.2.1.2 | UNKNOWN | No more variables left in this MIB View (It is past the end "
        "of the MIB tree)"}},
      {"end of the MIB notice", testenv::ReadTestData("snmp/walk_end_of_mib_v1.txt"), {}},
      {"empty output", "", {}},
      {"separators inside the value, blank lines and carriage returns",
       "\r\n  .1.3.6.1.2.1.1.5.0 = STRING: a=b: c \r\n\n.1.3 =x:y\nno separator\n= :\n",
       {".1.3.6.1.2.1.1.5.0 | STRING | a=b: c", ".1.3 | x | y", " |  | "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SNMPWalkResult r = parseSNMPWalkOutput("h:161", ".1.3.6", c.output);
    EXPECT_EQ(r.Target, "h:161");
    EXPECT_EQ(r.OID, ".1.3.6");
    // The raw text must come back byte for byte, carriage returns and blank lines included,
    // although entries are trimmed.
    EXPECT_EQ(r.RawOutput, c.output);
    EXPECT_EQ(EntryTexts(r), c.want);
  }
}

TEST(ParseSNMPWalkOutput, SystemGroupWalk) {
  SNMPWalkResult r =
      parseSNMPWalkOutput("h", ".1.3.6.1.2.1.1", testenv::ReadTestData("snmp/walk_system_v2c.txt"));
  // Asserted, since the indexes up to 36 below would otherwise reach past the end.
  ASSERT_EQ(r.Entries.size(), 37u);
  EXPECT_EQ(EntryText(r.Entries[1]), "iso.3.6.1.2.1.1.2.0 | OID | iso.3.6.1.4.1.8072.3.2.10");
  EXPECT_EQ(EntryText(r.Entries[2]), "iso.3.6.1.2.1.1.3.0 | Timeticks | (201) 0:00:02.01");
  EXPECT_EQ(EntryText(r.Entries[36]), "iso.3.6.1.2.1.1.9.1.4.10 | Timeticks | (0) 0:00:00.00");
}

TEST(SplitSecrets, MovesSecretsIntoQuotedConfigurationLines) {
  // The user is named "-c" on purpose. It stands at index 3, a value position, while options are
  // looked for at even indexes.
  auto split =
      snmp_internal::SplitSecrets({"-v", "3", "-u", "-c", "-l", "authPriv", "-a", "SHA", "-A",
                                   "a\\b\"c", "-x", "AES", "-X", " p ", "-t", "5", "h", ".1.3"});
  ASSERT_TRUE(split.ok());
  // A user named "-c" stays: only option positions are examined.
  EXPECT_EQ(JoinList(split->args), "[-v 3 -u -c -l authPriv -a SHA -x AES -t 5 h .1.3]");
  // Read without the C++ escapes, the first value is a\\b\"c in quotes; the blanks around p
  // survive because of the quotes.
  EXPECT_EQ(split->conf, "defAuthPassphrase \"a\\\\b\\\"c\"\ndefPrivPassphrase \" p \"\n");

  split = snmp_internal::SplitSecrets({"-v", "2c", "-c", "public", "-t", "5", "h", ".1.3"});
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(JoinList(split->args), "[-v 2c -t 5 h .1.3]");
  EXPECT_EQ(split->conf, "defCommunity \"public\"\n");

  // A line break in the community must fail the whole split, and the message names the option but
  // not the value.
  split = snmp_internal::SplitSecrets({"-v", "2c", "-c", "a\nb", "-t", "5", "h", ".1.3"});
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error().message(), "the value of -c cannot be written to a configuration line");
}

// The tools' own default search path, as they report it.
std::string ToolConfPath() {
  ChildSpec child;
  child.path = *LookPath("snmpget");
  // The debug switch makes the tool report its search path while starting. The request itself is
  // of no interest, so one second and no retries keep the wait short.
  child.argv = {"snmpget", "-Dread_config:path", "-v",  "2c", "-c", "x", "-t", "1", "-r",
                "0",       "127.0.0.1:9",        ".1.3"};
  auto r = RunChild(Context::Background(), child);
  // Errors come back as text in place of a path, so the comparison in the test fails and shows the
  // reason.
  if (!r.ok()) return r.error().message();
  const std::string marker = "config path used for snmp:";
  size_t at = r->out.find(marker);
  if (at == std::string::npos) return r->out;
  at += marker.size();
  // If " (persistent" does not follow, the length wraps to a huge number and substr returns the
  // rest of the output.
  return r->out.substr(at, r->out.find(" (persistent", at) - at);
}

TEST(DefaultConfPath, MatchesTheToolsDefault) {
  // The library folder in DefaultConfPath is chosen when this test is built, so it can agree only
  // with a tool of the same architecture. LookPath is dereferenced directly, so snmpget has to be
  // installed.
  if (!testenv::SameArchitectureAsTest(*LookPath("snmpget"))) {
    // Under qemu-user the host's snmpget names its own architecture's library folder.
    GTEST_SKIP() << "snmpget is built for another architecture than this test";
  }
  // With the variable set, the tool would report that value and not its default.
  testenv::ScopedEnv no_conf_path("SNMPCONFPATH", std::nullopt);
  {
    // The folder need not exist: both sides only put the text of HOME into the path.
    testenv::ScopedEnv home("HOME", "/nonexistent/home");
    EXPECT_EQ(snmp_internal::DefaultConfPath(), ToolConfPath());
    // Ten characters cover the first folder and the colon behind it, a check that does not depend
    // on the tool's report.
    EXPECT_EQ(snmp_internal::DefaultConfPath().substr(0, 10), "/etc/snmp:");
  }
  // Without HOME both must leave the user's folder out; an empty element or a bare "/.snmp" would
  // show up as a difference.
  testenv::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(snmp_internal::DefaultConfPath(), ToolConfPath());
}

// Both executors must give the same text in the table cases, since decoding and validation come
// before the step that adds the tool's name. The input null decodes without an error and leaves
// the target empty, so it is Validate that refuses it.
TEST(SNMPExecutors, ErrorsBeforeAnyRun) {
  struct Case {
    std::string name, params, want;
  } cases[] = {
      {"no params", "", "failed to parse params: unexpected end of JSON input"},
      {"array", "[]",
       "failed to parse params: json: cannot unmarshal array into Go value of type "
       "SNMPParams"},
      {"null", "null", "validation failed: target cannot be empty"},
      {"bad version", R"({"target":"h","version":"2"})",
       "validation failed: invalid SNMP version (must be 1, 2c, or 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto get = executeSNMPGet(Context::Background(), c.params);
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().message(), c.want);
    auto walk = executeSNMPWalk(Context::Background(), c.params);
    ASSERT_FALSE(walk.ok());
    EXPECT_EQ(walk.error().message(), c.want);
  }

  // An empty folder as PATH makes the lookup fail however the host is set up. The target "h" is
  // never contacted.
  testenv::ScopedTempDir empty;
  testenv::ScopedEnv path("PATH", empty.path());
  auto walk = executeSNMPWalk(Context::Background(), R"({"target":"h"})");
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error().message(),
            "snmpwalk execution failed: snmpwalk command not found in PATH");
  auto get = executeSNMPGet(Context::Background(), R"({"target":"h"})");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().message(), "snmpget execution failed: snmpget command not found in PATH");
}

// A loopback UDP port that takes requests and never answers.
class SilentPort {
 public:
  SilentPort() {
    // The socket is bound but never read. Datagrams queue up in the kernel, whereas a closed port
    // on loopback would answer with an ICMP error and could end the tool early.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname has to
    // fetch it. These are EXPECT checks because ASSERT cannot be used in a constructor.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string ReadProcFile(int pid, const char* name) {
  // Reads to the end of the stream, as files in /proc do not report their real size. A process
  // that is already gone gives "".
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each string in cmdline and environ ends with a NUL, so the last one leaves start at the end of
  // s and adds no empty piece: "a\0b\0" gives "a" and "b".
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The pid of a running child of this process whose program is name, or 0.
int FindChild(const std::string& name) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  while (struct dirent* e = readdir(proc)) {
    std::string pid_text = e->d_name;
    // Process folders have purely numeric names; this also keeps stoi from throwing on entries
    // such as "self".
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(pid_text);
    std::string stat = ReadProcFile(pid, "stat");  // "PID (COMM) STATE PPID ..."
    size_t open = stat.find('(');
    // Searched from the right, because the name between the parentheses may itself hold
    // parentheses or blanks.
    size_t close = stat.rfind(')');
    // A process may end between readdir and the read; its stat text is then empty and it is passed
    // over.
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // The state letter is read only to get to the parent's pid behind it.
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // The parent check leaves out tools started by other processes. A child that has forked but
    // not yet called exec still bears this process's name and does not match. The kernel cuts this
    // name to 15 characters, which "snmpwalk" is well within.
    if (ppid == getpid() && stat.substr(open + 1, close - open - 1) == name) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> out;
  // The iteration order is unspecified, so the tests here use just the number of entries or
  // compare with an empty list.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

class SNMPProbeAgainstSnmpd : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one agent and must not depend on changing
  // it. A failed start is kept as text, since each test's SetUp has to report it.
  static void SetUpTestSuite() {
    auto started = PrivateSnmpd::Start();
    if (started.ok()) {
      // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
      agent_ = std::move(*started).release();
    } else {
      start_error_ = new std::string(started.error().message());
    }
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use agent_
    // without a check of their own.
    ASSERT_NE(agent_, nullptr) << (start_error_ ? *start_error_ : std::string());
  }

  static std::string V3Params(const SnmpUser& u, const std::string& target, int timeout,
                              const std::string& oid = std::string(PrivateSnmpd::kSysNameOID)) {
    // The pass phrases are escaped because one of them contains a backslash, which would otherwise
    // start a JSON escape. The timeout goes in as a number, without quotes.
    return StrCat(R"({"version":"3","target":")", target, R"(","oid":")", oid, R"(","timeout":)",
                  timeout, R"(,"sec_name":")", u.name, R"(","sec_level":")", u.level,
                  R"(","auth_protocol":")", u.auth_protocol, R"(","auth_passphrase":")",
                  JsonEscape(u.auth_passphrase), R"(","priv_protocol":")", u.priv_protocol,
                  R"(","priv_passphrase":")", JsonEscape(u.priv_passphrase), R"("})");
  }
  static std::string JsonEscape(const std::string& s) {
    std::string out;
    json::AppendQuoted(out, s);
    // AppendQuoted puts quotes around the text, but the template above already has them, so the
    // first and last characters are cut off.
    return out.substr(1, out.size() - 2);
  }

  static PrivateSnmpd* agent_;
  static std::string* start_error_;
};

PrivateSnmpd* SNMPProbeAgainstSnmpd::agent_ = nullptr;
std::string* SNMPProbeAgainstSnmpd::start_error_ = nullptr;

TEST_F(SNMPProbeAgainstSnmpd, Version2cGetAndWalk) {
  std::string target = agent_->target();
  auto get = executeSNMPGet(Context::Background(),
                            StrCat(R"({"target":")", target, R"(","community":")",
                                   PrivateSnmpd::kCommunity, R"(","oid":"1.3.6.1.2.1.1.5.0"})"));
  ASSERT_TRUE(get.ok()) << get.error().message();
  // The first star opens the Expected, the second the shared result behind it.
  auto text = json::EncodeToString(**get);
  ASSERT_TRUE(text.ok());
  // The numeric "iso." form shows that the host's own tool configuration was read as well.
  EXPECT_EQ(*text,
            StrCat(R"({"target":")", target, R"(","oid":"1.3.6.1.2.1.1.5.0","entries":[)",
                   R"({"oid":"iso.3.6.1.2.1.1.5.0","type":"STRING",)",
                   R"("value":"\"kestrovan-test-agent\""}],)",
                   R"("raw_output":"iso.3.6.1.2.1.1.5.0 = STRING: \"kestrovan-test-agent\"\n"})"));

  // Goes past the executor, so the test has to call Validate itself. The blanks around the target
  // are there to show that Validate trims them: the run copies params.Target unchanged into the
  // result.
  SNMPParams walk;
  walk.Target = " " + target + " ";
  walk.Community = std::string(PrivateSnmpd::kSystemCommunity);
  walk.OID = std::string(PrivateSnmpd::kSystemSubtree);
  ASSERT_TRUE(walk.Validate().ok());
  auto r = runSNMPWalkCommand(Context::Background(), walk);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Target, target);
  EXPECT_EQ(r->OID, PrivateSnmpd::kSystemSubtree);
  std::vector<std::string> entries = EntryTexts(*r);
  // Guards the fixed indexes 0, 3 and 5 below.
  ASSERT_GE(entries.size(), 6u);
  EXPECT_EQ(entries[0], "iso.3.6.1.2.1.1.1.0 | STRING | \"Kestrovan test agent\"");
  EXPECT_EQ(entries[3], "iso.3.6.1.2.1.1.4.0 | STRING | \"ops@example.net\"");
  EXPECT_EQ(entries[5], "iso.3.6.1.2.1.1.6.0 | STRING | \"Rack 7\"");
  // The value after this OID is a time that may differ, so just the first 25 characters are
  // compared. The blank at the end keeps a longer OID such as ".100" from matching.
  EXPECT_EQ(entries.back().substr(0, 25), "iso.3.6.1.2.1.1.9.1.4.10 ");
}

TEST_F(SNMPProbeAgainstSnmpd, WrongCommunityRunsIntoTheDeadline) {
  // The agent ignores the request; the tool's own retries outlast the deadline of exactly 1s.
  auto get = executeSNMPGet(Context::Background(), StrCat(R"({"target":")", agent_->target(),
                                                          R"(","community":"wrong","timeout":1})"));
  ASSERT_FALSE(get.ok());
  // The output is empty because the tool was killed before it had printed anything.
  EXPECT_EQ(get.error().message(),
            "snmpget execution failed: snmpget failed (exit status signal: killed, output: \"\")");
  // The kind set in runTool has to survive both the error built in RunSNMPTool and the prefix
  // added by executeProbe.
  EXPECT_EQ(get.error().kind(), ErrorKind::kTimeout);
}

TEST_F(SNMPProbeAgainstSnmpd, Version3EveryLevelAndProtocol) {
  for (const SnmpUser& u : PrivateSnmpd::Users()) {
    SCOPED_TRACE(u.name);
    // Five seconds is an upper limit; a working exchange ends as soon as the agent answers.
    auto get = executeSNMPGet(Context::Background(), V3Params(u, agent_->target(), 5));
    ASSERT_TRUE(get.ok()) << get.error().message();
    // The cast is unchecked, but executeProbe stores exactly the type that the run returned, here
    // SNMPWalkResult.
    const auto& r = static_cast<const SNMPWalkResult&>(**get);
    EXPECT_EQ(EntryTexts(r),
              std::vector<std::string>{"iso.3.6.1.2.1.1.5.0 | STRING | \"kestrovan-test-agent\""});
  }
}

// The tool finds this failure by itself and exits with 1, so the message holds its exit status and
// its own diagnosis, with the line end quoted as \n.
TEST_F(SNMPProbeAgainstSnmpd, Version3WrongPassPhrase) {
  SnmpUser u = PrivateSnmpd::User("kv-sha");
  u.auth_passphrase = "not-the-pass-phrase";
  auto get = executeSNMPGet(Context::Background(), V3Params(u, agent_->target(), 5));
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().message(),
            "snmpget execution failed: snmpget failed (exit status exit status 1, output: "
            "\"snmpget: Authentication failure (incorrect password, community or key)\\n\")");
}

TEST_F(SNMPProbeAgainstSnmpd, UsersOwnDefaultsDoNotOverrideTheJob) {
  testenv::ScopedTempDir home;
  ASSERT_TRUE(std::filesystem::create_directory(home.path() + "/.snmp"));
  // Both defaults are wrong on purpose: if the user's file won, the first job would send a wrong
  // community and the second a wrong pass phrase.
  ASSERT_TRUE(WriteFileTruncate(home.path() + "/.snmp/snmp.conf",
                                "defCommunity wrong\ndefAuthPassphrase wrong-pass-phrase\n", 0600)
                  .ok());
  testenv::ScopedEnv env_home("HOME", home.path());
  // With the variable unset the probe builds the path from DefaultConfPath, which puts HOME/.snmp
  // before the private folder.
  testenv::ScopedEnv env_conf("SNMPCONFPATH", std::nullopt);
  auto get = executeSNMPGet(Context::Background(),
                            StrCat(R"({"target":")", agent_->target(), R"(","community":")",
                                   PrivateSnmpd::kCommunity, R"(","oid":".1.3.6.1.2.1.1.5.0"})"));
  EXPECT_TRUE(get.ok()) << get.error().message();
  // The second job is for version 3, so it is defAuthPassphrase that has to be overridden this
  // time.
  get = executeSNMPGet(Context::Background(),
                       V3Params(PrivateSnmpd::User("kv-sha256"), agent_->target(), 5));
  EXPECT_TRUE(get.ok()) << get.error().message();
}

// While a job runs, the tool's command line holds no secret; the secrets sit in a private folder
// that only the agent's user can read, named by SNMPCONFPATH after the usual folders, and the
// folder is gone once the run has been killed at its deadline.
TEST_F(SNMPProbeAgainstSnmpd, SecretsStayOffTheCommandLine) {
  // Since nothing answers, the tool lives until the deadline of two seconds, which leaves time to
  // look at it.
  SilentPort silent;
  const SnmpUser& v3 = PrivateSnmpd::User("kv-aes256");
  struct Case {
    std::string name, tool, params;
    std::vector<std::string> want_args;
    std::string want_conf;
  } cases[] = {
      {"v3 authPriv walk",
       "snmpwalk",
       V3Params(v3, silent.target(), 2, ".1.3.6.1"),
       {"snmpwalk", "-v", "3", "-u", "kv-aes256", "-l", "authPriv", "-a", "SHA-256", "-x",
        "AES-256", "-t", "2", silent.target(), ".1.3.6.1"},
       "defAuthPassphrase \"auth\\\\pass#1$\u00e9\"\ndefPrivPassphrase \"aes256-priv-pass\"\n"},
      {"v2c get",
       "snmpget",
       StrCat(R"({"target":")", silent.target(),
              R"(","community":"s3cret-community","timeout":2})"),
       {"snmpget", "-v", "2c", "-t", "2", silent.target(), ".1.3.6"},
       "defCommunity \"s3cret-community\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<JobResult> result = Error::New("not run");
    // The executor blocks until the tool has ended, so it needs a thread of its own while this one
    // reads /proc.
    std::thread job([&] {
      result = c.tool == "snmpwalk" ? executeSNMPWalk(Context::Background(), c.params)
                                    : executeSNMPGet(Context::Background(), c.params);
    });
    int pid = 0;
    // The pid is stored by the condition itself, so it is valid as soon as the wait succeeds.
    bool found = testenv::WaitUntil([&] { return (pid = FindChild(c.tool)) != 0; }, 5s);
    std::vector<std::string> argv;
    std::string conf_path, dir;
    Expected<FileInfo> dir_info = Error::New("not read"), file_info = Error::New("not read");
    Expected<std::string> conf = Error::New("not read");
    // No assertion is made in this block: everything is just collected while the tool and its
    // folder still exist.
    if (found) {
      argv = SplitNul(ReadProcFile(pid, "cmdline"));
      for (const std::string& e : SplitNul(ReadProcFile(pid, "environ"))) {
        // 13 is the length of "SNMPCONFPATH=".
        if (e.rfind("SNMPCONFPATH=", 0) == 0) conf_path = e.substr(13);
      }
      // The private folder comes last, and since Create refuses a folder with a colon in its name,
      // the text after the last colon is the whole path.
      dir = conf_path.substr(conf_path.rfind(':') + 1);
      dir_info = Stat(dir);
      file_info = Stat(dir + "/snmp.conf");
      conf = ReadFile(dir + "/snmp.conf");
    }
    // Joined before the first ASSERT: leaving the test with a joinable thread would end the
    // program, and result may be read only once the thread is done.
    job.join();
    ASSERT_TRUE(found);

    EXPECT_EQ(argv, c.want_args);
    // The usual folders must come first and in full, or the host's own settings would no longer be
    // read.
    EXPECT_EQ(conf_path, snmp_internal::DefaultConfPath() + ":" + dir);
    ASSERT_TRUE(dir_info.ok() && file_info.ok() && conf.ok());
    // The mask keeps the permission bits and drops the file type and special bits.
    EXPECT_EQ(dir_info->mode & 0777, 0700u);
    EXPECT_EQ(file_info->mode & 0777, 0600u);
    EXPECT_EQ(*conf, c.want_conf);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              StrCat(c.tool, " execution failed: ", c.tool,
                     " failed (exit status signal: killed, output: \"\")"));
    // Stat has to fail with kNotFound in particular; another error would not prove that the folder
    // is gone.
    auto after = Stat(dir);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind(), ErrorKind::kNotFound);
  }
}

// The private folder is removed after a successful run, a failed one and a cancelled one.
TEST_F(SNMPProbeAgainstSnmpd, PrivateFolderRemovedOnEveryPath) {
  testenv::ScopedTempDir tmp;
  // With TMPDIR pointing to a fresh folder, anything a run leaves behind shows up there.
  testenv::ScopedEnv env_tmp("TMPDIR", tmp.path());
  SilentPort silent;
  // Continues a JSON text right after the target's value, hence the quote at its start and the
  // closing brace at its end.
  std::string community = StrCat(R"(","community":")", PrivateSnmpd::kCommunity, R"("})");

  auto ok =
      executeSNMPGet(Context::Background(), StrCat(R"({"target":")", agent_->target(), community));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(FolderEntries(tmp.path()), std::vector<std::string>{});

  // This run starts the tool and fails at authentication, so the folder existed and had to be
  // removed on the error path.
  SnmpUser wrong = PrivateSnmpd::User("kv-sha");
  wrong.auth_passphrase = "not-the-pass-phrase";
  auto walk_failed = executeSNMPWalk(Context::Background(), V3Params(wrong, agent_->target(), 5));
  EXPECT_FALSE(walk_failed.ok());
  EXPECT_EQ(FolderEntries(tmp.path()), std::vector<std::string>{});

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Expected<JobResult> cancelled = Error::New("not run");
  // The context is captured by an init-capture, as ctx is a structured binding, which a lambda
  // could not capture directly before C++20.
  std::thread job([&, c = ctx] {
    cancelled = executeSNMPWalk(c, StrCat(R"({"target":")", silent.target(), community));
  });
  // Waits for the tool itself, since a cancel sent earlier could stop the job before the kill that
  // this test is about.
  bool started = testenv::WaitUntil([&] { return FindChild("snmpwalk") != 0; }, 20s);
  // Counted before the cancel; the one entry proves that the folder is made under TMPDIR, without
  // which the checks for an empty folder would mean nothing.
  size_t folders_while_running = FolderEntries(tmp.path()).size();
  cancel();
  // Joined ahead of the assertions, because cancelled is written by the thread.
  job.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(folders_while_running, 1u);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(
      cancelled.error().message(),
      "snmpwalk execution failed: snmpwalk failed (exit status signal: killed, output: \"\")");
  // The text is the same as after a timeout, so only the kind tells that the caller stopped the
  // job.
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(FolderEntries(tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrovan
