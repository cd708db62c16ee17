// "traceroute" jobs through the satellite binary and the host's real traceroute (on loopback and
// through network namespaces built here), and VMware discovery jobs through a stand-in govc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "common/base/text.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/e2e/probe_e2e.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using namespace probe_e2e;

// The hops of a traceroute result as "N HOST IP RTT-COUNT" lines; every time must be a number.
std::vector<std::string> HopSummary(const json::Value& result) {
  std::vector<std::string> out;
  for (const auto& hop : Member(result, "hops").array) {
    const auto& rtts = Member(hop, "rtts_ms");
    EXPECT_EQ(rtts.kind, json::Kind::kArray);
    for (const auto& t : rtts.array) {
      EXPECT_EQ(t.kind, json::Kind::kNumber);
      EXPECT_GE(t.number, 0);
    }
    out.push_back(json::TextForm(Member(hop, "hop")) + " " + Member(hop, "host").string + " " +
                  Member(hop, "ip").string + " " + std::to_string(rtts.array.size()));
  }
  return out;
}

TEST(TracerouteE2E, LoopbackIsOneHop) {
  auto rig = Rig::Start();
  ASSERT_TRUE(rig);
  // The spaces around the address are deliberate: the answer below must begin with the host
  // without them.
  Answer a = rig->Call("traceroute", R"({"host":" 127.0.0.1 ","max_hops":5,"timeout":5})");
  ASSERT_FALSE(a.is_error) << a.text;
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // expected text stops after the hop number because the name that follows depends on the host.
  EXPECT_EQ(a.text.rfind(R"({"jsonrpc":"2.0","result":{"host":"127.0.0.1","hops":[{"hop":1,)", 0),
            0u)
      << a.text;
  auto hops = HopSummary(a.result);
  ASSERT_EQ(hops.size(), 1u) << a.text;
  // The name comes from the host's resolver.
  EXPECT_TRUE(hops[0] == "1 localhost 127.0.0.1 3" || hops[0] == "1 127.0.0.1 127.0.0.1 3")
      << hops[0];
  // The "5 hops max" in the tool's own heading shows that max_hops reached its command line.
  EXPECT_EQ(Member(a.result, "raw_output")
                .string.rfind("traceroute to 127.0.0.1 (127.0.0.1), 5 hops max", 0),
            0u);
}

// A routed path built from network namespaces, the tracing end in its own namespace:
//   src 10.99.1.1 -- 10.99.1.2 r1 10.99.2.1 -- 10.99.2.2 r2 10.99.3.1 -- 10.99.3.2 dst
// dst drops 10.99.9.0/24 silently. The hosts file of src names the three routers' addresses.
class NamespacePath {
 public:
  // The process id keeps the namespaces of two test runs on one host apart; process 4242 would use
  // "kse2e4242-src" and so on.
  NamespacePath() : prefix_("kse2e" + std::to_string(getpid())) {}
  // This also runs after a Create that stopped halfway, so some names may not exist and the
  // results are ignored. The links need no step of their own, as the kernel removes a veth pair
  // along with the namespace holding one of its ends.
  ~NamespacePath() {
    for (const char* n : {"src", "r1", "r2", "dst"}) (void)Run({"ip", "netns", "del", ns(n)});
    (void)RemoveAll(EtcDir());
    rmdir("/etc/netns");  // only when no other namespace keeps files there
  }
  // A copy would carry the same prefix, and its destructor would delete namespaces still in use.
  NamespacePath(const NamespacePath&) = delete;
  NamespacePath& operator=(const NamespacePath&) = delete;

  // Collects the commands first and then runs them in order, stopping at the first failure. The
  // order matters: a link needs both namespaces, an address needs its link, and a route through a
  // gateway is accepted only once the interface towards it has its address and is up.
  Status Create() {
    std::vector<std::vector<std::string>> steps;
    for (const char* n : {"src", "r1", "r2", "dst"}) {
      steps.push_back({"ip", "netns", "add", ns(n)});
      steps.push_back({"ip", "-n", ns(n), "link", "set", "lo", "up"});
    }
    // Puts both ends straight into their namespaces, so short names such as "s0" can't clash with
    // the host's interfaces. The first call links s0 in src with a0 in r1.
    auto veth = [&](const char* a, const char* an, const char* b, const char* bn) {
      steps.push_back({"ip", "link", "add", a, "netns", ns(an), "type", "veth", "peer", "name", b,
                       "netns", ns(bn)});
    };
    veth("s0", "src", "a0", "r1");
    veth("a1", "r1", "b0", "r2");
    veth("b1", "r2", "d0", "dst");
    const char* addrs[][3] = {{"src", "s0", "10.99.1.1/24"}, {"r1", "a0", "10.99.1.2/24"},
                              {"r1", "a1", "10.99.2.1/24"},  {"r2", "b0", "10.99.2.2/24"},
                              {"r2", "b1", "10.99.3.1/24"},  {"dst", "d0", "10.99.3.2/24"}};
    for (const auto& a : addrs) {
      steps.push_back({"ip", "-n", ns(a[0]), "addr", "add", a[2], "dev", a[1]});
      steps.push_back({"ip", "-n", ns(a[0]), "link", "set", a[1], "up"});
    }
    // Forwarding is a setting of each network namespace, so it is switched on inside them and the
    // host's own value is left alone.
    for (const char* n : {"r1", "r2", "dst"}) {
      steps.push_back({"ip", "netns", "exec", ns(n), "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    }
    const char* routes[][4] = {{"src", "default", "via", "10.99.1.2"},
                               {"r1", "default", "via", "10.99.2.2"},
                               {"r2", "10.99.1.0/24", "via", "10.99.2.1"},
                               {"dst", "default", "via", "10.99.3.1"}};
    for (const auto& r : routes) {
      steps.push_back({"ip", "-n", ns(r[0]), "route", "add", r[1], r[2], r[3]});
    }
    steps.push_back({"ip", "-n", ns("dst"), "route", "add", "blackhole", "10.99.9.0/24"});
    for (const auto& argv : steps) {
      if (Status st = Run(argv); !st.ok()) return st;
    }
    // "ip netns exec" mounts the files under /etc/netns/NAME over those in /etc, which gives src a
    // hosts file of its own. The parent folder may exist already, but the one for src must be new.
    if (mkdir("/etc/netns", 0755) != 0 && errno != EEXIST)
      return Error::Sys("mkdir", "/etc/netns", errno);
    if (mkdir(EtcDir().c_str(), 0755) != 0) return Error::Sys("mkdir", EtcDir(), errno);
    return WriteFileTruncate(EtcDir() + "/hosts",
                             "127.0.0.1 localhost\n10.99.1.2 r1.example.test\n"
                             "10.99.2.2 r2.example.test\n10.99.3.2 dst.example.test\n",
                             0644);
  }

  // A folder holding "traceroute", which becomes the host's real traceroute inside src.
  Status WriteTracer(const std::string& dir) {
    // The script gets the paths found here instead of bare names. Its own folder comes first in
    // the satellite's PATH, so a bare "traceroute" could lead back to the script.
    Expected<std::string> ip = LookPath("ip");
    Expected<std::string> real = LookPath("traceroute");
    if (!ip.ok()) return ip.error();
    if (!real.ok()) return real.error();
    // exec replaces the shell, so a kill sent to the started process hits the tracer and not a
    // shell waiting for it. "$@" hands on the arguments unchanged, spaces included.
    testenv::WriteExecutable(dir + "/traceroute", "#!/bin/sh\nexec '" + *ip + "' netns exec " +
                                                      ns("src") + " '" + *real + "' \"$@\"\n");
    return Status::Ok();
  }

 private:
  std::string ns(const std::string& n) const { return prefix_ + "-" + n; }
  std::string EtcDir() const { return "/etc/netns/" + ns("src"); }

  // Needs a non-empty argv. A command that runs but exits with a failure becomes an error holding
  // the command, its status and its output, which is what the skip message of the test shows.
  static Status Run(const std::vector<std::string>& argv) {
    Expected<std::string> path = LookPath(argv[0]);
    if (!path.ok()) return path.error();
    ChildSpec child;
    child.path = *path;
    child.argv = argv;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    Expected<ChildResult> r = RunChild(ctx, child);
    cancel();
    if (!r.ok()) return r.error();
    if (!r->success()) return Error::New(JoinList(argv) + ": " + r->StatusText() + ": " + r->out);
    return Status::Ok();
  }

  // Create and the destructor both derive their names from this, so it must not change after
  // construction.
  std::string prefix_;
};

TEST(TracerouteE2E, MultiHopPathThroughNamespaces) {
  // Declared before the rig and so destroyed after it: the namespaces outlast the satellite that
  // traces through them.
  NamespacePath path;
  // Building the path needs the ip tool and the right to create namespaces. Without them the test
  // is skipped, and the destructor clears whatever was built.
  if (Status st = path.Create(); !st.ok()) {
    GTEST_SKIP() << "cannot build network namespaces here: " << st.error().message();
  }
  TempDir bin;
  ASSERT_TRUE(path.WriteTracer(bin.path()).ok());
  // The script's folder goes first so that it is found before the real traceroute.
  auto rig = Rig::Start({"PATH=" + bin.path() + ":" + getenv("PATH")});
  ASSERT_TRUE(rig);

  Answer a = rig->Call("traceroute", R"({"host":"10.99.3.2"})");
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(Member(a.result, "host").string, "10.99.3.2");
  EXPECT_EQ(HopSummary(a.result), (std::vector<std::string>{"1 r1.example.test 10.99.1.2 3",
                                                            "2 r2.example.test 10.99.2.2 3",
                                                            "3 dst.example.test 10.99.3.2 3"}))
      << a.text;
  // The request gave no max_hops, so the 30 here is the limit used by default.
  EXPECT_EQ(Member(a.result, "raw_output")
                .string.rfind("traceroute to 10.99.3.2 (10.99.3.2), 30 hops max", 0),
            0u);

  // Beyond r2 nothing answers: the deadline cuts the run although two hops were printed.
  Answer cut = rig->Call("traceroute", R"({"host":"10.99.9.9","max_hops":8,"timeout":1})");
  ASSERT_TRUE(cut.is_error) << cut.text;
  EXPECT_EQ(cut.code, -32603);
  EXPECT_EQ(
      cut.message.rfind(
          "traceroute execution failed: traceroute failed (exit status signal: killed, output: "
          "\"traceroute to 10.99.9.9 (10.99.9.9), 8 hops max, 60 byte packets\\n 1  "
          "r1.example.test (10.99.1.2)  ",
          0),
      0u)
      << cut.message;
  EXPECT_NE(cut.message.find("\\n 2  r2.example.test (10.99.2.2)  "), std::string::npos);
  EXPECT_TRUE(cut.message.ends_with("\")")) << cut.message;
}

// ---------------------------------------------------------------------------------------------
// VMware discovery with the stand-in govc of test/fakes.

// One govc run as the stand-in recorded it.
struct GovcRun {
  // Without the program name: the first entry is the subcommand, such as "find".
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Permission bits kept as recorded text, for example "700"; empty if the run has no such line.
  std::string home_mode;
};

// A "run " line opens a new entry and the lines after it fill that entry. An unreadable record
// gives an empty list, which the caller's count check turns into a failure. A last line without a
// newline is not read.
std::vector<GovcRun> ReadGovcRuns(const std::string& record) {
  std::vector<GovcRun> runs;
  Expected<std::string> text = ReadFile(record);
  if (!text.ok()) return runs;
  size_t start = 0, nl;
  while ((nl = text->find('\n', start)) != std::string::npos) {
    std::string line = text->substr(start, nl - start);
    start = nl + 1;
    if (line.rfind("run ", 0) == 0) {
      runs.emplace_back();
    } else if (runs.empty()) {
      // Without an open entry there is nothing to fill, and back() on an empty vector would be
      // undefined.
      continue;
    } else if (line.rfind("arg ", 0) == 0) {
      runs.back().args.push_back(line.substr(4));
    } else if (line.rfind("env ", 0) == 0) {
      size_t eq = line.find('=');
      runs.back().env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    } else if (line.rfind("home_mode ", 0) == 0) {
      runs.back().home_mode = line.substr(10);
    }
  }
  return runs;
}

TEST(VMwareE2E, DiscoveryThroughGovc) {
  TempDir bin;
  ASSERT_EQ(symlink(TestSourcePath("fakes/govc").c_str(), bin.File("govc").c_str()), 0);
  // Not trimmed, and never on a command line or in the log.
  const std::string password = " pa55 word;$(id) ";
  // The object stays open here; each case adds its timeout and the closing brace. Host and user
  // name have outer spaces that must be gone in what govc receives.
  std::string params = R"({"host":" vc01.example.test:443 ","username":" admin@vsphere.local ",)"
                       R"("password":)";
  json::AppendQuoted(params, password);
  // Only the start of the folder's name is fixed, so the checks below compare just this prefix.
  const std::string home_prefix = "govc-satellite-" + std::to_string(getuid()) + "-";

  struct Case {
    std::string name;
    std::vector<std::string> env;  // FAKE_GOVC_* settings
    int timeout;
    std::string want_error;                   // "" for success
    bool error_prefix_only;                   // the captured output after the kill may vary
    // The find run is not counted here. With 50 machines to a batch, 120 give 50, 50 and 20, and
    // 60 give 50 and 10. As find is run 1, FAKE_GOVC_RUN_3 hits the second batch. The list is
    // empty when find itself is killed.
    std::vector<size_t> want_paths_per_info;  // inventory paths of each vm.info run
  } cases[] = {
      {"120 machines in three batches", {"FAKE_GOVC_VMS=120"}, 30, "", false, {50, 50, 20}},
      {"second batch fails",
       {"FAKE_GOVC_VMS=60", "FAKE_GOVC_RUN_3=fail"},
       30,
       "vmware discovery execution failed: govc vm.info failed (exit status 1): govc: "
       "ServerFaultCode: Cannot complete login due to an incorrect user name or password.",
       false,
       {50, 10}},
      {"deadline kills govc",
       {"FAKE_GOVC_VMS=3", "FAKE_GOVC_RUN_1=hang"},
       1,
       "vmware discovery execution failed: govc find failed (signal: killed): ",
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each case, so that the runs counted and any leftovers found belong to this
    // case alone.
    TempDir tmp, record_dir;
    const std::string record = record_dir.File("govc.log");
    std::vector<std::string> env = {"PATH=" + bin.path() + ":" + getenv("PATH"),
                                    "TMPDIR=" + tmp.path(), "FAKE_GOVC_LOG=" + record};
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto rig = Rig::Start(env);
    ASSERT_TRUE(rig);
    Answer a = rig->Call("vmware_discover_vms",
                         params + ",\"timeout\":" + std::to_string(c.timeout) + "}");

    if (c.want_error.empty()) {
      ASSERT_FALSE(a.is_error) << a.text;
      EXPECT_EQ(
          a.text.rfind(R"({"jsonrpc":"2.0","result":{"host":"vc01.example.test:443","vms":[)"
                       R"({"moref":"moref-vm-001","name":"vm-001","power_state":"poweredOn"},)",
                       0),
          0u)
          << a.text.substr(0, 200);
      const auto& vms = Member(a.result, "vms").array;
      ASSERT_EQ(vms.size(), 120u);
      // Checks order as well as content across the batch borders: index 0 must be "vm-001" and
      // index 119 "vm-120".
      for (size_t i = 0; i < vms.size(); i++) {
        char name[32];
        snprintf(name, sizeof(name), "vm-%03zu", i + 1);
        EXPECT_EQ(Member(vms[i], "name").string, name);
        EXPECT_EQ(Member(vms[i], "moref").string, std::string("moref-") + name);
      }
      EXPECT_EQ(Member(a.result, "raw_output").kind, json::Kind::kNull) << "never written";
    } else {
      ASSERT_TRUE(a.is_error) << a.text;
      EXPECT_EQ(a.code, -32603);
      if (c.error_prefix_only) {
        EXPECT_EQ(a.message.rfind(c.want_error, 0), 0u) << a.message;
      } else {
        EXPECT_EQ(a.message, c.want_error);
      }
    }

    auto runs = ReadGovcRuns(record);
    // Fatal, because the loop below indexes runs by position. The exact count also shows that no
    // further govc starts after a failed or killed one: the deadline case must record 1 run, the
    // success case 4.
    ASSERT_EQ(runs.size(), 1 + c.want_paths_per_info.size());
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"find", ".", "-type", "m"}));
    for (size_t i = 0; i < c.want_paths_per_info.size(); i++) {
      const auto& args = runs[i + 1].args;
      ASSERT_GE(args.size(), 2u);
      EXPECT_EQ(args[0], "vm.info");
      EXPECT_EQ(args[1], "-json");
      // Counts arguments by their inventory prefix, so other options on the command line don't
      // disturb the number.
      EXPECT_EQ(static_cast<size_t>(std::count_if(
                    args.begin(), args.end(),
                    [](const std::string& s) { return s.rfind("/dc1/vm/vm-", 0) == 0; })),
                c.want_paths_per_info[i]);
    }
    // Holds for failed and killed runs too. at() throws if a variable was not recorded, which
    // fails the test.
    for (const auto& run : runs) {
      // Looks for a plain piece of the password, which would still show if the rest had been
      // quoted or escaped.
      for (const auto& arg : run.args) EXPECT_EQ(arg.find("pa55"), std::string::npos) << arg;
      EXPECT_EQ(run.env.at("GOVC_URL"), "https://vc01.example.test:443/sdk");
      EXPECT_EQ(run.env.at("GOVC_USERNAME"), "admin@vsphere.local");
      EXPECT_EQ(run.env.at("GOVC_PASSWORD"), password);
      EXPECT_EQ(run.env.at("GOVC_PERSIST_SESSION"), "false");
      const std::string home = run.env.at("GOVC_HOME");
      EXPECT_EQ(home.rfind(tmp.path() + "/" + home_prefix, 0), 0u) << home;
      EXPECT_EQ(run.env.at("HOME"), home);
      EXPECT_EQ(run.home_mode, "700");
    }
    // All runs of one job share a single home folder.
    EXPECT_EQ(runs.front().env.at("GOVC_HOME"), runs.back().env.at("GOVC_HOME"));
    // Nothing waits here, so the folder must already be gone when the answer arrives, even after a
    // kill.
    for (const auto& name : ListDir(tmp.path())) {
      EXPECT_NE(name.rfind(home_prefix, 0), 0u) << "left behind: " << name;
    }
    EXPECT_EQ(rig->sat().CountLines("pa55"), 0u) << "the password reached the log";
  }
}

}  // namespace
}  // namespace kestrovan
