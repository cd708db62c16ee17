// The satellite binary as an operator of a fleet runs it: its version, its status file and the
// -status command, "agent_status", reloads on SIGHUP, -check-config, the token from the
// environment, and the service manager's notifications.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/base/version.h"
#include "common/json/json.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/support/emulation.h"
#include "test/support/hub_rig.h"
#include "test/support/notify_socket.h"
#include "test/support/satellite_process.h"
#include "test/support/test_certs.h"
#include "test/support/test_env.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

CommandRun RunCommand(const std::string& dir, const std::vector<std::string>& args) {
  CommandRun r = RunSatelliteCommand(dir, args);
  EXPECT_NE(r.status, -1) << r.err;
  return r;
}

// The value -status shows for a field: its line is the name, blanks (the values are aligned
// after the longest name), the value. "<absent>" when no line has the name.
std::string ShownValue(const std::string& out, const std::string& name) {
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
    size_t value = line.find_first_not_of(' ', name.size());
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "<absent>";
}

void WriteConfig(const TempDir& dir, const std::string& hub_url, const std::string& commands) {
  std::string config =
      R"({"hub_url":")" + hub_url + R"(","agent_id":"sat-ops","commands":{)" + commands + "}}";
  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), config, 0600).ok());
}

TEST(OperationsE2E, VersionOnTheCommandLineInTheLogAndInTheUpgrade) {
  TempDir dir;
  for (const char* flag : {"-version", "--version"}) {
    CommandRun r = RunCommand(dir.path(), {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("kestrovan-satellite ") + AgentVersion() + "\n");
  }
  EXPECT_EQ(std::string(AgentVersion()).rfind("0.1.1", 0), 0u) << AgentVersion();

  auto hub = StartHub();
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", ""}, dir);
  ASSERT_TRUE(sat && sat->WaitForLine("Connected successfully", 20s));
  auto attempts = hub->Attempts();
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts[0].headers["X-Agent-Version"], AgentVersion());
  auto version_line = sat->WaitForLine(std::string("kestrovan-satellite ") + AgentVersion(), 1s);
  auto start_line = sat->WaitForLine("Starting kestrovan-satellite \"satellite-site-a\"...", 1s);
  ASSERT_TRUE(version_line && start_line);
  EXPECT_EQ(*version_line + 1, *start_line);
}

// The status file follows the connection, -status reads it, and the hub can ask for the same.
TEST(OperationsE2E, StatusFileStatusCommandAndAgentStatus) {
  TempDir dir;
  EXPECT_EQ(RunCommand(dir.path(), {"-status"}).status, 3) << "no file: not running";

  auto hub = StartHub();
  WriteConfig(dir, hub->URL(), "");
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  json::Value record;
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        record = StatusRecord(dir);
        return StatusField(record, "connected") == "true";
      },
      20s));
  EXPECT_EQ(StatusField(record, "version"), AgentVersion());
  EXPECT_EQ(StatusField(record, "agent_id"), "sat-ops");
  EXPECT_EQ(StatusField(record, "pid"), std::to_string(sat->pid()));
  EXPECT_EQ(StatusField(record, "hub_url"), hub->URL());
  EXPECT_EQ(StatusField(record, "connections"), "1");
  // The bundled hub's clock is this host's (its Date may be of the second before the answer
  // was read).
  EXPECT_TRUE(StatusField(record, "clock_offset_seconds") == "0" ||
              StatusField(record, "clock_offset_seconds") == "-1")
      << StatusField(record, "clock_offset_seconds");
  EXPECT_EQ(StatusField(record, "queue_entries"), "0");
  EXPECT_EQ(StatusField(record, "results_dropped"), "0");
  EXPECT_EQ(StatusField(record, "schedules"), "0");
  EXPECT_EQ(StatusField(record, "jobs_running"), "0");
  for (const char* key : {"started_at", "updated_at", "connected_since"}) {
    EXPECT_EQ(StatusField(record, key).size(), 20u) << key << ": " << StatusField(record, key);
  }
  for (const char* key : {"last_error", "queue_bytes", "last_delivery_at"}) {
    EXPECT_NE(StatusField(record, key), "<absent>") << key;
  }
  auto info = Stat(dir.File("kestrovan-satellite-status.json"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0777, 0600u);
  CommandRun running = RunCommand(dir.path(), {"-status"});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(ShownValue(running.out, "state"), "running, connected") << running.out;
  EXPECT_EQ(ShownValue(running.out, "agent_id"), "sat-ops") << running.out;
  EXPECT_EQ(ShownValue(running.out, "clock_offset_seconds"),
            StatusField(record, "clock_offset_seconds"))
      << running.out;
  EXPECT_EQ(ShownValue(running.out, "delivery_stalled_since"), "-") << running.out;

  auto answer = hub->Call("agent_status", "", 20s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  auto parsed = json::Parse(*answer);
  ASSERT_TRUE(parsed.ok());
  const json::Value& result = parsed->object["result"];
  EXPECT_EQ(StatusField(result, "agent_id"), "sat-ops");
  EXPECT_EQ(StatusField(result, "connected"), "true");

  // The hub goes away: the file says so at once, and -status answers 1.
  hub->SetRefuseStatus(503);
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        record = StatusRecord(dir);
        return StatusField(record, "connected") == "false";
      },
      20s));
  EXPECT_NE(StatusField(record, "last_error"), "");
  EXPECT_EQ(StatusField(record, "connected_since"), "<nil>");
  EXPECT_EQ(RunCommand(dir.path(), {"-status"}).status, 1);

  // And comes back.
  hub->SetRefuseStatus(0);
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        record = StatusRecord(dir);
        return StatusField(record, "connected") == "true";
      },
      30s));
  EXPECT_EQ(StatusField(record, "connections"), "2");

  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
  CommandRun gone = RunCommand(
      dir.path(), {"-status-file", dir.File("kestrovan-satellite-status.json"), "-status"});
  EXPECT_EQ(gone.status, 3);
  EXPECT_NE(gone.out.find("not running"), std::string::npos) << gone.out;

  ASSERT_TRUE(WriteFileTruncate(dir.File("foreign.json"), R"({"hello":"world"})", 0600).ok());
  CommandRun foreign = RunCommand(dir.path(), {"-status", "-status-file", "foreign.json"});
  EXPECT_EQ(foreign.status, 3);
  EXPECT_EQ(foreign.err,
            "kestrovan-satellite: foreign.json is not a status file of the satellite\n");

  // In the service's state directory the status file's name is the service user's to take: a
  // link there is not followed (root runs -status), and a FIFO is not waited on.
  ASSERT_EQ(symlink("kestrovan-satellite-status.json", dir.File("linked.json").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string file, err;
  } cases[] = {
      {"linked.json", "kestrovan-satellite: open linked.json: too many levels of symbolic links\n"},
      {"fifo.json", "kestrovan-satellite: open fifo.json: not a regular file\n"},
  };
  for (const auto& c : cases) {
    CommandRun r = RunCommand(dir.path(), {"-status", "-status-file", c.file});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
  }
}

// A status file that cannot be replaced (here a folder stands in its place) is logged once for
// as long as the cause stays the same, and the satellite serves the hub as before.
TEST(OperationsE2E, AStatusFileThatCannotBeWrittenIsLoggedOnce) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("kestrovan-satellite-status.json").c_str(), 0700), 0);
  auto hub = StartHub();
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", ""}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  // A drop and a reconnection: two more changes of the connection, two more attempts to write.
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(WaitForConnection(*hub, 2, 30s));
  auto answer = hub->Call("agent_status", "", 20s);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_NE(answer->find(R"("connected":true)"), std::string::npos) << *answer;
  EXPECT_EQ(sat->CountLines("Failed to write the status file: "), 1u);
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

// SIGHUP reads the configuration file again: new commands at once, a new hub list with a new
// connection, a broken file ignored; without a file it is only logged.
TEST(OperationsE2E, SighupReloadsTheConfiguration) {
  TempDir dir;
  auto hub = StartHub();
  const std::string echo_a = R"("a":{"executable":"/bin/echo","args":["a"]})";
  const std::string echo_b = R"("b":{"executable":"/bin/echo","args":["b"]})";
  WriteConfig(dir, hub->URL(), echo_a);
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));

  auto not_found = hub->Call("b", "", 20s);
  ASSERT_TRUE(not_found.ok());
  EXPECT_NE(not_found->find("method not found: b"), std::string::npos);
  WriteConfig(dir, hub->URL(), echo_a + "," + echo_b);
  sat->Signal(SIGHUP);
  ASSERT_TRUE(sat->WaitForLine("Reloaded configuration from c.json: changed commands", 20s));
  auto b = hub->Call("b", "", 20s);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->find(R"("stdout":"b\n")"), std::string::npos) << *b;
  EXPECT_EQ(hub->Connections().size(), 1u) << "a new command needs no new connection";

  ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), "{ not json", 0600).ok());
  sat->Signal(SIGHUP);
  ASSERT_TRUE(sat->WaitForLine(
      "Reloading configuration from c.json failed, running on unchanged: failed to decode "
      "config JSON: ",
      20s));
  b = hub->Call("b", "", 20s);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->find(R"("stdout":"b\n")"), std::string::npos);

  // A file that -check-config refuses (a hub URL that cannot be dialled) is refused the same
  // way: the connection stays up on the running settings.
  WriteConfig(dir, "ws://[::1/ws", echo_a + "," + echo_b);
  sat->Signal(SIGHUP);
  ASSERT_TRUE(sat->WaitForLine(
      "Reloading configuration from c.json failed, running on unchanged: config field "
      "'hub_url': invalid hub URL \"ws://[::1/ws\": ",
      20s));
  auto status = hub->Call("agent_status", "", 20s);
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("\"connected\":true"), std::string::npos) << *status;
  EXPECT_EQ(hub->Connections().size(), 1u);
  EXPECT_EQ(sat->CountLines("Connection error"), 0u);

  // A new hub list, and a storm of signals: one configuration, one connection, to the new hub.
  auto hub2 = StartHub();
  WriteConfig(dir, hub2->URL(), echo_a + "," + echo_b);
  for (int i = 0; i < 100; i++) sat->Signal(SIGHUP);
  ASSERT_TRUE(sat->WaitForLine(
      "Reloaded configuration from c.json: changed hub_url; reconnecting to the Hub", 20s));
  ASSERT_TRUE(WaitForConnection(*hub2, 1, 30s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(hub->OpenConnections(), 0u);
  EXPECT_EQ(hub2->OpenConnections(), 1u);
  EXPECT_EQ(hub2->Connections().size(), 1u);
  EXPECT_EQ(sat->CountLines("changed hub_url"), 1u) << "later reloads found nothing to change";
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);

  // Without a configuration file there is nothing to reload.
  TempDir flags_dir;
  auto plain = RunSatellite({"-hub", hub2->URL(), "-key", ""}, flags_dir);
  ASSERT_TRUE(plain && plain->WaitForLine("Connected successfully", 20s));
  plain->Signal(SIGHUP);
  EXPECT_TRUE(plain->WaitForLine(
      "Received SIGHUP; there is no configuration file to reload (-config was not given)", 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(plain->CountLines("Stopping satellite"), 0u);
  plain->Signal(SIGTERM);
  EXPECT_EQ(plain->WaitExit(20s), 0);
}

TEST(OperationsE2E, CheckConfig) {
  // Each hub URL's proxy is shown as this environment has it: none of the proxy variables.
  std::vector<std::unique_ptr<testenv::ScopedEnv>> no_proxy_variables;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    no_proxy_variables.push_back(std::make_unique<testenv::ScopedEnv>(v, std::nullopt));
  }
  TempDir dir;
  TestCert ca = TestCert::Root("Site CA");
  ASSERT_TRUE(WriteFileTruncate(dir.File("ca.pem"), ca.CertPEM(), 0644).ok());
  ASSERT_TRUE(WriteFileTruncate(dir.File("key.pem"), ca.KeyPEM(), 0600).ok());
  const std::string defaults =
      "tls_ca_file           none: the system's trusted roots\n"
      "tls_server_name       none: the host of each hub URL\n"
      "tls_pins              none\n"
      "insecure_skip_verify  false\n"
      "allow_cleartext       false\n";
  struct Case {
    std::string name, content;
    int status;
    std::string out, err;
  } cases[] = {
      {"good",
       R"({"hub_url":"ws://127.0.0.1/ws, wss://g:1/x","agent_id":"a","commands":{"c":{"executable":"/bin/true",)"
       R"("param_rules":{"p":{"regex":"^[a-z]+$"}}}}})",
       0,
       "configuration OK\n" + defaults +
           "hub_proxy             none: the proxy variables decide (as this command's environment "
           "sets them; the service's own may differ)\n"
           "hub URL ws://127.0.0.1/ws: direct (a loopback hub is never reached through a proxy)\n"
           "hub URL wss://g:1/x: direct (no proxy variable)\n",
       ""},
      {"a proxy for every hub but loopback ones, shown without its credentials",
       R"({"hub_url":"wss://hub.example/ws,ws://LocalHost.:8080/ws","agent_id":"a",)"
       R"("hub_proxy":"socks5h://site:s3cret@10.0.0.1:1080"})",
       0,
       "configuration OK\n" + defaults +
           "hub_proxy             socks5h://10.0.0.1:1080\n"
           "hub URL wss://hub.example/ws: proxy socks5h://10.0.0.1:1080 (hub_proxy)\n"
           "hub URL ws://LocalHost.:8080/ws: direct (a loopback hub is never reached through a "
           "proxy)\n",
       ""},
      {"no proxy at all",
       R"({"hub_url":"wss://hub.example/ws","agent_id":"a","hub_proxy":"direct"})", 0,
       "configuration OK\n" + defaults +
           "hub_proxy             direct\n"
           "hub URL wss://hub.example/ws: direct (hub_proxy)\n",
       ""},
      {"a proxy of another kind",
       R"({"hub_url":"wss://h/ws","agent_id":"a","hub_proxy":"socks4://site:s3cret@p:1080"})", 1,
       "", "config field 'hub_proxy': proxy scheme \"socks4\" is not supported\n"},
      {"a proxy port out of range",
       R"({"hub_url":"wss://h/ws","agent_id":"a","hub_proxy":"http://site:s3cret@p:99999"})", 1, "",
       "config field 'hub_proxy': invalid proxy address \"http://***@p:99999\"\n"},
      {"the hub's trust",
       R"({"hub_url":"ws://h/ws","agent_id":"a","tls_ca_file":"ca.pem","tls_server_name":"hub",)"
       R"("tls_pins":[")" +
           ca.Pin() + R"("],"allow_cleartext":true,"insecure_skip_verify":true})",
       0,
       "configuration OK\n"
       "tls_ca_file           ca.pem (1 certificate)\n"
       "tls_server_name       hub\n"
       "tls_pins              " +
           ca.Pin() +
           "\n"
           "insecure_skip_verify  true (the chain is not verified: the hub is trusted by its "
           "pinned "
           "key)\n"
           "allow_cleartext       true\n"
           "hub_proxy             none: the proxy variables decide (as this command's environment "
           "sets them; the service's own may differ)\n"
           "hub URL ws://h/ws: direct (no proxy variable)\n",
       ""},
      {"a remote hub in clear text", R"({"hub_url":"ws://h/ws","agent_id":"a"})", 1, "",
       "config field 'hub_url': invalid hub URL \"ws://h/ws\": ws:// to a host that is not "
       "loopback carries the token and every job in clear text; use a wss:// URL, or allow "
       "cleartext (\"allow_cleartext\": true, or -allow-cleartext)\n"},
      {"a CA file of a key", R"({"hub_url":"wss://h/ws","agent_id":"a","tls_ca_file":"key.pem"})",
       1, "",
       "config field 'tls_ca_file': key.pem: PEM block 1 is \"PRIVATE KEY\", not a CERTIFICATE\n"},
      {"pins of the wrong type", R"({"hub_url":"wss://h/ws","agent_id":"a","tls_pins":"sha256/x"})",
       1, "",
       "Error loading config file: failed to decode config JSON: json: cannot unmarshal string "
       "into Go struct field Config.tls_pins of type []string\n"},
      {"an empty server name", R"({"hub_url":"wss://h/ws","agent_id":"a","tls_server_name":""})", 1,
       "", "config field 'tls_server_name' must not be empty\n"},
      {"not JSON", "{ nope", 1, "",
       "Error loading config file: failed to decode config JSON: invalid character 'n' looking "
       "for beginning of object key string\n"},
      {"no agent_id", R"({"hub_url":"ws://h/ws"})", 1, "",
       "Error loading config file: config field 'agent_id' is required\n"},
      {"a pattern that does not compile",
       R"({"hub_url":"ws://h/ws","agent_id":"a","commands":{"c":{"executable":"/bin/true",)"
       R"("param_rules":{"p":{"regex":"a("}}}}})",
       1, "",
       "custom command \"c\": invalid regex rule in config for parameter \"p\": error parsing "
       "regexp: missing closing ): `a(`\n"},
      {"a hub URL that cannot be dialled", R"({"hub_url":"ws://h/ws,http://x","agent_id":"a"})", 1,
       "", "config field 'hub_url': invalid hub URL \"http://x\": malformed ws or wss URL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), c.content, 0600).ok());
    CommandRun r = RunCommand(dir.path(), {"-check-config", "-config", "c.json"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(RunCommand(dir.path(), {"-check-config"}).status, 2);
  // The flags that count with a configuration file count here too.
  ASSERT_TRUE(
      WriteFileTruncate(dir.File("c.json"), R"({"hub_url":"ws://h/ws","agent_id":"a"})", 0600)
          .ok());
  CommandRun allowed = RunCommand(
      dir.path(), {"-check-config", "-config", "c.json", "-allow-cleartext", "-insecure"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(allowed.out.find("insecure_skip_verify  true\nallow_cleartext       true\n"),
            std::string::npos)
      << allowed.out;
}

// Without -token, the token comes from the environment (so it never shows in the process list),
// and the programs the agent runs do not inherit it.
TEST(OperationsE2E, TokenFromTheEnvironment) {
  HubOptions opts;
  opts.token = "from-the-environment";
  auto hub = StartHub(opts);
  TempDir dir;
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", ""}, dir,
                          {"KESTROVAN_SATELLITE_TOKEN=from-the-environment"});
  ASSERT_TRUE(sat && sat->WaitForLine("Connected successfully", 20s));
  EXPECT_EQ(hub->Attempts()[0].headers["X-Agent-Token"], "from-the-environment");
  // Nor does the environment the process started with show it to other programs. (Under
  // qemu-user the kernel shows the emulator's own block, of which the satellite has a copy.)
  if (testenv::SameArchitectureAsTest("/bin/sh")) {
    const std::string own = testenv::FileText("/proc/" + std::to_string(sat->pid()) + "/environ");
    EXPECT_NE(own.find("KESTROVAN_SATELLITE_TOKEN="), std::string::npos) << "the name stays";
    EXPECT_EQ(own.find("from-the-environment"), std::string::npos);
  }
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);

  // The variable is gone from what the agent's children inherit: a stand-in for ping records the
  // environment it was given.
  ASSERT_EQ(mkdir(dir.File("bin").c_str(), 0755), 0);
  testenv::WriteExecutable(
      dir.File("bin/ping"),
      "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > \"$KS_ENV_OUT\"\nexit 1\n");
  const std::string path = std::string("PATH=") + dir.File("bin") + ":" + getenv("PATH");
  sat = RunSatellite({"-hub", hub->URL(), "-key", ""}, dir,
                     {"KESTROVAN_SATELLITE_TOKEN=from-the-environment", path,
                      "KS_ENV_OUT=" + dir.File("ping.env")});
  ASSERT_TRUE(sat && WaitForConnection(*hub, 2));
  ASSERT_TRUE(hub->Call("ping", R"({"host":"127.0.0.1","count":1})", 20s).ok());
  const std::string env = testenv::FileText(dir.File("ping.env"));
  EXPECT_NE(env.find("KS_ENV_OUT="), std::string::npos) << "the stand-in ran";
  EXPECT_EQ(env.find("KESTROVAN_SATELLITE_TOKEN"), std::string::npos) << env;
  EXPECT_EQ(env.find("from-the-environment"), std::string::npos) << env;
}

// READY=1 once started, a STATUS= line on each change of the connection, and WATCHDOG=1 at half
// the interval, on the datagram socket the service manager names.
TEST(OperationsE2E, NotifiesTheServiceManager) {
  TempDir dir;
  const std::string path = dir.File("notify.sock");
  int fd = BindNotifySocket(path);
  ASSERT_GE(fd, 0);

  auto hub = StartHub();
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", ""}, dir,
                          {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=2000000"});
  ASSERT_TRUE(sat);
  // The watchdog runs on its own clock: its messages may come between the others (a slow
  // connect, under emulation say), so they are counted apart.
  std::vector<std::string> got;
  auto deadline = Clock::now() + 20s;
  size_t watchdogs = 0;
  while (Clock::now() < deadline && (watchdogs < 2 || got.size() < 3)) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::string message(buf, static_cast<size_t>(n));
    if (message == "WATCHDOG=1") {
      watchdogs++;
    } else {
      got.push_back(std::move(message));
    }
  }
  close(fd);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "READY=1\nSTATUS=Started");
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1], "STATUS=Connecting to " + hub->URL());
  EXPECT_EQ(got[2], "STATUS=Connected to " + hub->URL());
  EXPECT_EQ(watchdogs, 2u);
}

// A close reason and a refusal's reason phrase are the hub's text (or anyone's on a ws:// path):
// they are escaped as %q escapes them in the STATUS= datagram and in the log, so they can neither
// speak to the service manager nor forge a log line, invisible format characters and invalid
// UTF-8 show, and a backslash cannot pass for an escape.
TEST(OperationsE2E, PeerTextIsEscaped) {
  TempDir dir;
  const std::string path = dir.File("notify.sock");
  int fd = BindNotifySocket(path);
  ASSERT_GE(fd, 0);

  HubOptions opts;
  opts.refuse_reason = "No\xff\xE2\x80\xAE\\x";
  auto hub = StartHub(opts);
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", ""}, dir, {"NOTIFY_SOCKET=" + path});
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  hub->SetRefuseStatus(403);
  ASSERT_TRUE(
      hub->CloseLatest(1000, "bye\nWATCHDOG_USEC=1\nMAINPID=1\x1b[2J \xE2\x80\xAEtxt\\n").ok());
  const std::string closed =
      R"(websocket: close 1000 (normal): bye\nWATCHDOG_USEC=1\nMAINPID=1\x1b[2J \u202etxt\\n)";
  const std::string refused =
      R"(dial failed with status 403 No\xff\u202e\\x (403): websocket: bad handshake)";
  ASSERT_TRUE(sat->WaitForLine("Connection closed unexpectedly: " + closed, 20s));
  ASSERT_TRUE(sat->WaitForLine("Connection error: " + refused, 20s));
  std::vector<std::string> got;
  auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
  }
  close(fd);
  bool closed_seen = false, refused_seen = false;
  for (const auto& d : got) {
    closed_seen = closed_seen || d == "STATUS=Disconnected: " + closed;
    refused_seen = refused_seen || d == "STATUS=Disconnected: " + refused;
    for (const char* forged : {"\nWATCHDOG_USEC", "\nMAINPID"}) {
      EXPECT_EQ(d.find(forged), std::string::npos) << d;
    }
    EXPECT_NE(d.rfind("WATCHDOG_USEC", 0), 0u) << d;
    EXPECT_TRUE(IsValidUTF8(d)) << d;
  }
  EXPECT_TRUE(closed_seen) << ::testing::PrintToString(got);
  EXPECT_TRUE(refused_seen) << ::testing::PrintToString(got);
  // Every line of the log is an entry of its own, with its date, and valid UTF-8.
  for (const auto& line : sat->Lines()) {
    EXPECT_TRUE(!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) << line;
    EXPECT_TRUE(IsValidUTF8(line)) << line;
  }
}

}  // namespace
}  // namespace kestrovan
