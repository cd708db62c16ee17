// "snmpget", "snmp" and "snmpwalk" jobs through the satellite binary and the host's net-snmp
// tools, against a private snmpd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/platform/files.h"
#include "test/e2e/probe_e2e.h"
#include "test/support/snmpd.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using namespace probe_e2e;

// A job's params: the string members given, then "timeout".
std::string Params(const std::vector<std::pair<std::string, std::string>>& members, int timeout) {
  // Every member adds its own trailing comma, which is always valid because the timeout follows as
  // the last member. Params({{"version", "3"}}, 5) gives {"version":"3","timeout":5}, and an empty
  // list gives {"timeout":5}. AppendQuoted handles keys and values, so callers pass pass phrases
  // raw; the timeout goes out as a bare JSON number.
  std::string out = "{";
  for (const auto& [key, value] : members) {
    json::AppendQuoted(out, key);
    out += ":";
    json::AppendQuoted(out, value);
    out += ",";
  }
  return out + "\"timeout\":" + std::to_string(timeout) + "}";
}

// Asks for the same OID as the v2c get, so a version 3 answer can be compared with the same
// expected text. A test makes a failing request by changing one field of its own SnmpUser before
// calling this.
std::vector<std::pair<std::string, std::string>> V3Members(const SnmpUser& u,
                                                           const std::string& target) {
  return {{"version", "3"},
          {"target", target},
          {"oid", std::string(PrivateSnmpd::kSysNameOID)},
          {"sec_name", u.name},
          {"sec_level", u.level},
          {"auth_protocol", u.auth_protocol},
          {"auth_passphrase", u.auth_passphrase},
          {"priv_protocol", u.priv_protocol},
          {"priv_passphrase", u.priv_passphrase}};
}

// A loopback UDP port that is bound, so nothing else takes it, and never answers.
class SilentUdpPort {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back into the same struct. The checks are EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor does not allow.
  SilentUdpPort() {
    // Close-on-exec keeps the descriptor out of the satellite and the tools it runs, so this
    // object alone holds the port.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  // Closing gives the port back to the system, so the object has to outlive the run that targets
  // it.
  ~SilentUdpPort() { close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Returns null after recording the failure, so each test must ASSERT the pointer before using it.
// ASSERT cannot stand here, since the function returns a value. The error is read only when the
// check fails, as gtest evaluates the streamed message on failure alone.
std::unique_ptr<PrivateSnmpd> StartSnmpd() {
  auto agent = PrivateSnmpd::Start();
  EXPECT_TRUE(agent.ok()) << agent.error().message();
  return agent.ok() ? std::move(agent).value() : nullptr;
}

const std::string kSysNameLine = "iso.3.6.1.2.1.1.5.0 = STRING: \"kestrovan-test-agent\"\n";

TEST(SnmpE2E, GetAndWalkReadTheAgent) {
  auto snmpd = StartSnmpd();
  ASSERT_TRUE(snmpd);
  TempDir tmp;  // the satellite's own temporary folder
  // Pointing TMPDIR at a folder of the test's own lets the last check list everything the
  // satellite left behind. The folder is declared before the rig, so it is destroyed after it.
  auto rig = Rig::Start({"TMPDIR=" + tmp.path()});
  ASSERT_TRUE(rig);
  const std::string target = snmpd->target();
  const std::string sys_name_oid(PrivateSnmpd::kSysNameOID);
  const std::string get_params = Params({{"version", "v2c"},
                                         {"target", target},
                                         {"community", std::string(PrivateSnmpd::kCommunity)},
                                         {"oid", sys_name_oid}},
                                        5);
  // The text is compared byte for byte, so member order counts too. The tool prints strings with
  // quotes around them; these belong to the value and appear as \" in the JSON, and the raw line's
  // end appears as \n.
  std::string sys_name_result = R"({"target":")" + target + R"(","oid":")" + sys_name_oid +
                                R"(","entries":[{"oid":"iso.3.6.1.2.1.1.5.0","type":"STRING",)" +
                                R"("value":"\"kestrovan-test-agent\""}],"raw_output":"iso.3.6.1.)" +
                                R"(2.1.1.5.0 = STRING: \"kestrovan-test-agent\"\n"})";
  // All three requests read the same OID from the same target, so one expected result serves them
  // whatever the method alias or protocol version.
  struct Case {
    std::string name, method, params;
  } gets[] = {
      {"v2c get", "snmpget", get_params},
      {"snmp is snmpget", "snmp", get_params},
      // SHA-256 and AES-256, with a backslash, "#", "$" and a non-ASCII letter in the
      // authentication pass phrase.
      {"v3 authPriv get", "snmpget", Params(V3Members(PrivateSnmpd::User("kv-aes256"), target), 5)},
  };
  for (const auto& c : gets) {
    SCOPED_TRACE(c.name);
    Answer a = rig->Call(c.method, c.params);
    EXPECT_EQ(a.text, R"({"jsonrpc":"2.0","result":)" + sys_name_result + R"(,"id":)" + a.id + "}");
  }

  // The community that sees only the system group.
  Answer walk =
      rig->Call("snmpwalk", Params({{"target", target},
                                    {"community", std::string(PrivateSnmpd::kSystemCommunity)},
                                    {"oid", std::string(PrivateSnmpd::kSystemSubtree)}},
                                   5));
  // A fatal check, because an error answer has no result for the lines below to take apart.
  ASSERT_FALSE(walk.is_error) << walk.text;
  EXPECT_EQ(Member(walk.result, "target").string, target);
  EXPECT_EQ(Member(walk.result, "oid").string, PrivateSnmpd::kSystemSubtree);
  const auto& entries = Member(walk.result, "entries").array;
  const std::string raw = Member(walk.result, "raw_output").string;
  // Ties the parsed entries to the raw text: one line of tool output for each entry, so a dropped
  // or split line shows up as a difference in the counts.
  EXPECT_EQ(static_cast<size_t>(std::count(raw.begin(), raw.end(), '\n')), entries.size()) << raw;
  std::map<std::string, std::pair<std::string, std::string>> found;
  for (const auto& e : entries) {
    const std::string oid = Member(e, "oid").string;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: nothing outside the system group may appear.
    EXPECT_EQ(oid.rfind("iso.3.6.1.2.1.1.", 0), 0u) << oid;
    found[oid] = {Member(e, "type").string, Member(e, "value").string};
  }
  struct Want {
    std::string oid, value;
  } wants[] = {
      {"iso.3.6.1.2.1.1.1.0", "\"Kestrovan test agent\""},
      {"iso.3.6.1.2.1.1.4.0", "\"ops@example.net\""},
      {"iso.3.6.1.2.1.1.5.0", "\"kestrovan-test-agent\""},
      {"iso.3.6.1.2.1.1.6.0", "\"Rack 7\""},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.oid);
    // An OID the walk did not return is inserted here as a pair of empty strings, so it fails the
    // comparison under its own trace instead of crashing.
    EXPECT_EQ(found[w.oid], std::make_pair(std::string("STRING"), w.value));
  }
  // Only the type is checked, since the agent's uptime differs from run to run.
  EXPECT_EQ(found["iso.3.6.1.2.1.1.3.0"].first, "Timeticks");
  EXPECT_TRUE(ListDir(tmp.path()).empty()) << "the private configuration folders are removed";
}

TEST(SnmpE2E, FailuresAnswerInternalError) {
  auto snmpd = StartSnmpd();
  ASSERT_TRUE(snmpd);
  TempDir tmp;
  auto rig = Rig::Start({"TMPDIR=" + tmp.path()});
  ASSERT_TRUE(rig);
  const std::string target = snmpd->target();
  // A local copy: the agent keeps the real pass phrase, so only the request is wrong.
  SnmpUser wrong_pass = PrivateSnmpd::User("kv-aes");
  wrong_pass.auth_passphrase = "not-the-pass-phrase";
  struct Case {
    std::string name, params, want;
    Clock::duration not_before;  // the deadline is the timeout, not less
  } cases[] = {
      // The agent ignores an unknown community; the tool would retry for six seconds, and the
      // one-second deadline kills it first.
      {"wrong community",
       Params({{"target", target}, {"community", "wrong-community"}, {"oid", ".1.3.6.1.2.1.1.5.0"}},
              1),
       "snmpget execution failed: snmpget failed (exit status signal: killed, output: \"\")", 1s},
      {"wrong v3 pass phrase", Params(V3Members(wrong_pass, target), 5),
       "snmpget execution failed: snmpget failed (exit status exit status 1, output: \"snmpget: "
       "Authentication failure (incorrect password, community or key)\\n\")",
       0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    Answer a = rig->Call("snmpget", c.params);
    // Only a lower bound. The killed run must last its full second, while the rejected pass phrase
    // ends by the tool's own exit and may take any time.
    EXPECT_GE(Clock::now() - start, c.not_before);
    ASSERT_TRUE(a.is_error) << a.text;
    // The JSON-RPC code for an internal error, expected whether the tool was killed or exited by
    // itself.
    EXPECT_EQ(a.code, -32603);
    EXPECT_EQ(a.message, c.want);
    EXPECT_TRUE(ListDir(tmp.path()).empty());
  }
  // Both counts are unsigned, so the sum is zero only when neither secret was logged.
  EXPECT_EQ(rig->sat().CountLines("not-the-pass-phrase") + rig->sat().CountLines("wrong-community"),
            0u)
      << "secrets reached the log";
}

// The community and the pass phrases never appear on a command line, where every local user can
// read them: while a version 3 run waits for an agent that does not answer, no process shows them,
// and they sit in a private configuration file that is gone when the run ends.
TEST(SnmpE2E, V3SecretsStayOffCommandLines) {
  SilentUdpPort silent;
  TempDir tmp;
  auto rig = Rig::Start({"TMPDIR=" + tmp.path()});
  ASSERT_TRUE(rig);
  SatelliteProcess& sat = rig->sat();
  // The process id makes the secrets unlike those of another run on the same host, whose command
  // lines the scan below also reads.
  const std::string unique = std::to_string(getpid());
  SnmpUser user{
      "kv-aes", "authPriv", "SHA", "auth-secret-" + unique, "AES", "priv-secret-" + unique};
  // Sent without waiting for the answer, because the checks below must happen while the tool is
  // still running. The silent port and the timeout of 4 give them about four seconds.
  ASSERT_TRUE(rig->hub()
                  .Send(R"({"jsonrpc":"2.0","method":"snmpget","params":)" +
                        Params(V3Members(user, silent.target()), 4) + R"(,"id":"v3"})")
                  .ok());
  std::vector<pid_t> children;
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        children = ChildrenRunning(sat.pid(), "snmpget ");
        return !children.empty();
      },
      20s));
  ASSERT_EQ(children.size(), 1u);
  // The user name, level and protocols are allowed on the command line; the two pass phrases are
  // what must be absent.
  EXPECT_EQ(Cmdline(children[0]), "snmpget -v 3 -u kv-aes -l authPriv -a SHA -x AES -t 4 " +
                                      silent.target() + " .1.3.6.1.2.1.1.5.0");
  // Looks at every process, not just the child found above, so a helper or wrapper carrying a
  // secret would be caught as well.
  for (pid_t pid : AllPids()) {
    std::string cmd = Cmdline(pid);
    EXPECT_EQ(cmd.find(user.auth_passphrase), std::string::npos) << pid << ": " << cmd;
    EXPECT_EQ(cmd.find(user.priv_passphrase), std::string::npos) << pid << ": " << cmd;
  }
  auto folders = ListDir(tmp.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].rfind("kestrovan-satellite-snmp-", 0), 0u) << folders[0];
  struct stat st {};
  ASSERT_EQ(stat(tmp.File(folders[0]).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 for the folder and 0600 for
  // the file, the owner alone in both cases.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string conf = tmp.File(folders[0]) + "/snmp.conf";
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Expected<std::string> text = ReadFile(conf);
  ASSERT_TRUE(text.ok());
  // Shows that the pass phrases do reach the tool through the file; without this, the scan would
  // also pass if they had simply been dropped.
  EXPECT_NE(text->find(user.auth_passphrase), std::string::npos);
  EXPECT_NE(text->find(user.priv_passphrase), std::string::npos);

  auto answer = rig->hub().WaitForMessage(
      [](const HubMessage& m) { return m.payload.find("\"id\":\"v3\"") != std::string::npos; },
      20s);
  ASSERT_TRUE(answer);
  Answer a = DecodeAnswer(answer->payload);
  EXPECT_EQ(a.message,
            "snmpget execution failed: snmpget failed (exit status signal: killed, output: \"\")");
  // Checked right after the answer with no wait, so the folder has to be removed before the answer
  // is sent, even when the tool was killed.
  EXPECT_TRUE(ListDir(tmp.path()).empty());
  EXPECT_EQ(sat.CountLines(user.auth_passphrase) + sat.CountLines(user.priv_passphrase), 0u);
}

}  // namespace
}  // namespace kestrovan
