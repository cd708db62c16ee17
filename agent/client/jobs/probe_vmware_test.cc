/*
 * Checks the VMware probe in two parts: the inventory parser on literal JSON, and whole
 * discoveries against a fake govc found first on PATH. The fake is steered through environment
 * variables and logs its runs to a file, which the fixture reads back as arguments and environment
 * entries to compare with what the probe should have sent. Discoveries that reach govc through the
 * fixture's helper also check that the temporary home was private during the runs and is gone
 * afterwards.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/client/jobs/probes.h"
#include "common/base/text.h"
#include "common/platform/files.h"
#include "test/support/test_env.h"

namespace kestrovan {
namespace {

using VMs = std::vector<VMwareVM>;

// The name the fake gives its n-th machine: vm-001.
std::string FakeVMName(size_t n) {
  // Pads to three digits: 7 gives vm-007 and 120 gives vm-120. The size test keeps the unsigned
  // subtraction from wrapping for numbers of four digits or more.
  std::string digits = std::to_string(n);
  return "vm-" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

TEST(ParseVMwareInventory, ReadsMachinesOfTheReport) {
  struct Case {
    std::string name, output;
    VMs want;
  };
  // Member names match in any letter case. Absent members become empty strings: a machine without
  // Self keeps an empty id, and one without a power state is still listed. A null element or a
  // null Config does not fail the report; such an entry ends up without a name here and is left
  // out.
  const Case cases[] = {
      {"upper camel case, other members ignored",
       R"({"VirtualMachines":[{"Self":{"Type":"VirtualMachine","Value":"vm-1"},)"
       R"("Config":{"Name":"web","Hardware":{"NumCPU":2}},"Runtime":{"PowerState":"poweredOn"},)"
       R"("Guest":{"IpAddress":"10.0.0.1"}}]})",
       {{"vm-1", "web", "poweredOn"}}},
      {"lower camel case",
       R"({"virtualMachines":[{"self":{"type":"VirtualMachine","value":"vm-2"},)"
       R"("config":{"name":"db"},"runtime":{"powerState":"poweredOff"}}]})",
       {{"vm-2", "db", "poweredOff"}}},
      {"any case",
       R"({"VIRTUALMACHINES":[{"sElF":{"VALUE":"vm-3"},"CONFIG":{"NAME":"x"}}]})",
       {{"vm-3", "x", ""}}},
      {"summary fills empty name and power state",
       R"({"VirtualMachines":[{"Self":{"Value":"vm-4"},"Config":{"Name":""},)"
       R"("Summary":{"Config":{"Name":"from-summary"},"Runtime":{"PowerState":"suspended"}}}]})",
       {{"vm-4", "from-summary", "suspended"}}},
      {"own values win over the summary",
       R"({"VirtualMachines":[{"Config":{"Name":"own"},"Runtime":{"PowerState":"poweredOn"},)"
       R"("Summary":{"Config":{"Name":"s"},"Runtime":{"PowerState":"poweredOff"}}}]})",
       {{"", "own", "poweredOn"}}},
      {"machines without a name left out, order kept",
       R"({"VirtualMachines":[{"Config":{"Name":"a"}},{"Self":{"Value":"vm-5"}},null,)"
       R"({"Config":null,"Summary":{"Config":{}}},{"Config":{"Name":"b"}}]})",
       {{"", "a", ""}, {"", "b", ""}}},
      {"null list", R"({"VirtualMachines":null})", {}},
      {"no list", R"({"Other":1})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<VMs> vms = parseVMwareInventory(c.output);
    ASSERT_TRUE(vms.ok()) << vms.error().message();
    EXPECT_EQ(*vms, c.want);
  }

  // These must fail as a whole. One name of the wrong type is enough to refuse the report, even
  // though nothing else in it is wrong; a discovery then skips that batch.
  const std::pair<std::string, std::string> refused[] = {
      {"not JSON", "govc: no such VM"},
      {"empty", ""},
      {"text after the report", R"({"VirtualMachines":[]} x)"},
      {"wrong type of list", R"({"VirtualMachines":{}})"},
      {"wrong type of name", R"({"VirtualMachines":[{"Config":{"Name":7}}]})"},
      {"report not an object", "[]"},
  };
  for (const auto& [name, output] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parseVMwareInventory(output).ok());
  }
}

// One recorded run of test/fakes/govc.
struct GovcRun {
  std::vector<std::string> args;
  std::vector<std::string> env;  // GOVC_* and HOME entries, in the order received
  std::string home_mode;

  // The value of the last entry of env named name, "" when there is none.
  std::string Env(std::string_view name) const {
    // Keeps going after a match, so a later duplicate overrides an earlier one.
    std::string value;
    for (const std::string& e : env) {
      // The length test keeps the index in range, and the "=" test stops GOVC_URL from matching a
      // longer name that begins the same way.
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
        value = e.substr(name.size() + 1);
      }
    }
    return value;
  }
};

// Discovery against test/fakes/govc on PATH, with a private temporary folder as TMPDIR.
class VMwareDiscover : public ::testing::Test {
 protected:
  testenv::ScopedTempDir tmp_;   // TMPDIR: where govc homes are made
  testenv::ScopedTempDir work_;  // the fake's record file
  testenv::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  // The folder of fakes comes first, so its govc is found before one in /usr/bin.
  testenv::ScopedEnv path_{"PATH", testenv::SourcePath("test/fakes") + ":/usr/bin:/bin"};
  testenv::ScopedEnv log_{"FAKE_GOVC_LOG", work_.path() + "/govc.log"};
  // Inherited entries that the probe must replace, and one it must pass on.
  testenv::ScopedEnv inherited_user_{"GOVC_USERNAME", "inherited"};
  testenv::ScopedEnv inherited_password_{"GOVC_PASSWORD", "inherited-secret"};
  testenv::ScopedEnv inherited_home_{"HOME", "/inherited-home"};
  testenv::ScopedEnv insecure_{"GOVC_INSECURE", "1"};
  testenv::ScopedEnv unset_[5] = {{"GOVC_HOME", std::nullopt},
                                  {"FAKE_GOVC_VMS", std::nullopt},
                                  {"FAKE_GOVC_CASE", std::nullopt},
                                  {"GOVC_URL", std::nullopt},
                                  {"GOVC_PERSIST_SESSION", std::nullopt}};

  Expected<VMwareDiscoverResult> Discover(const Context& ctx = Context::Background(),
                                          int64_t timeout = 30) {
    return runVMwareDiscoverCommand(ctx, "vc01:443", "admin", "s3cret pass", timeout);
  }

  // Rebuilds the runs from the log, whose lines begin with a keyword. A "run " line opens a new
  // record and the lines after it belong to that record. A log that cannot be read gives an empty
  // list, which the tests take to mean that govc was not started.
  std::vector<GovcRun> Runs() {
    std::vector<GovcRun> runs;
    Expected<std::string> log = ReadFile(work_.path() + "/govc.log");
    if (!log.ok()) return runs;
    std::istringstream in(*log);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("run ")) runs.emplace_back();
      // Guards back() below, which is undefined on an empty list.
      if (runs.empty()) continue;
      // 4 is the length of "arg " and of "env ", 10 that of "home_mode "; the rest of the line is
      // the value, spaces included.
      if (line.starts_with("arg ")) runs.back().args.push_back(line.substr(4));
      if (line.starts_with("env ")) runs.back().env.push_back(line.substr(4));
      if (line.starts_with("home_mode ")) runs.back().home_mode = line.substr(10);
    }
    return runs;
  }

  // The govc homes left in TMPDIR.
  std::vector<std::string> LeftoverHomes() {
    std::vector<std::string> left;
    if (DIR* d = opendir(tmp_.path().c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::string_view(e->d_name).starts_with("govc-satellite-")) left.push_back(e->d_name);
      }
      closedir(d);
    }
    return left;
  }

  // Every run got the same fresh private home, which is gone now.
  void ExpectHomeUsedAndRemoved(const std::vector<GovcRun>& runs) {
    // Protects runs[0]. A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_FALSE(runs.empty());
    std::string home = runs[0].Env("GOVC_HOME");
    EXPECT_TRUE(home.starts_with(tmp_.path() + "/govc-satellite-" + std::to_string(getuid()) + "-"))
        << home;
    for (const GovcRun& run : runs) {
      EXPECT_EQ(run.home_mode, "700");
      EXPECT_EQ(run.Env("GOVC_HOME"), home);
    }
    EXPECT_FALSE(Stat(home).ok());
    EXPECT_TRUE(LeftoverHomes().empty());
  }
};

TEST_F(VMwareDiscover, BatchesOf50PathsWithTheEnvironmentOnly) {
  // 120 machines make four runs: one find, then vm.info with 50, 50 and 20 paths.
  testenv::ScopedEnv vms("FAKE_GOVC_VMS", "120");
  Expected<VMwareDiscoverResult> r = Discover();
  ASSERT_TRUE(r.ok()) << r.error().message();

  EXPECT_EQ(r->Host, "vc01:443");
  ASSERT_EQ(r->VMs.size(), 120u);
  for (size_t i = 0; i < r->VMs.size(); i++) {
    std::string name = FakeVMName(i + 1);
    EXPECT_EQ(r->VMs[i], (VMwareVM{"moref-" + name, name, "poweredOn"}));
  }

  std::vector<GovcRun> runs = Runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"find", ".", "-type", "m"}));
  size_t first_path = 1;
  for (size_t b = 0; b < 3; b++) {
    const std::vector<std::string>& args = runs[b + 1].args;
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
              (std::vector<std::string>{"vm.info", "-json", "--"}));
    // The first three arguments are fixed, so the rest are paths. first_path goes 1, 51, 101, so a
    // batch that starts too early or too late fails on the next line.
    EXPECT_EQ(args.size() - 3, b < 2 ? 50u : 20u);
    EXPECT_EQ(args[3], "/dc1/vm/" + FakeVMName(first_path));
    first_path += args.size() - 3;
  }

  std::string home = runs[0].Env("GOVC_HOME");
  for (const GovcRun& run : runs) {
    // Sorted copies are compared whole, so the order does not matter, but a second GOVC_USERNAME
    // or a leftover inherited password would fail.
    std::vector<std::string> env = run.env;
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{
                       "GOVC_HOME=" + home,
                       "GOVC_INSECURE=1",
                       "GOVC_PASSWORD=s3cret pass",
                       "GOVC_PERSIST_SESSION=false",
                       "GOVC_URL=https://vc01:443/sdk",
                       "GOVC_USERNAME=admin",
                       "HOME=" + home,
                   }));
    // Arguments of a process show up in process listings, so the password must not occur there.
    for (const std::string& arg : run.args) EXPECT_EQ(arg.find("s3cret"), std::string::npos);
  }
  ExpectHomeUsedAndRemoved(runs);
}

TEST_F(VMwareDiscover, ReadsLowerCamelCaseReports) {
  testenv::ScopedEnv vms("FAKE_GOVC_VMS", "2");
  testenv::ScopedEnv member_case("FAKE_GOVC_CASE", "lower");
  Expected<VMwareDiscoverResult> r = Discover();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->VMs, (VMs{{"moref-vm-001", "vm-001", "poweredOn"},
                         {"moref-vm-002", "vm-002", "poweredOn"}}));
  ExpectHomeUsedAndRemoved(Runs());
}

TEST_F(VMwareDiscover, NoMachinesMeansNoDetailRun) {
  Expected<VMwareDiscoverResult> r = Discover();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::EncodeToString(*r).value(), R"({"host":"vc01:443","vms":[]})");
  // The one run is find, because without paths the batch loop has no pass.
  std::vector<GovcRun> runs = Runs();
  EXPECT_EQ(runs.size(), 1u);
  ExpectHomeUsedAndRemoved(runs);
}

TEST_F(VMwareDiscover, UndecodableBatchAddsNothing) {
  testenv::ScopedEnv vms("FAKE_GOVC_VMS", "60");
  // Run 1 is find, run 2 the first batch of 50 and run 3 the remaining 10. With run 2 unreadable
  // but successful, vm-051 to vm-060 are left.
  testenv::ScopedEnv garbage("FAKE_GOVC_RUN_2", "garbage");
  Expected<VMwareDiscoverResult> r = Discover();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->VMs.size(), 10u);
  EXPECT_EQ(r->VMs.front().Name, "vm-051");
  EXPECT_EQ(r->VMs.back().Name, "vm-060");
  ExpectHomeUsedAndRemoved(Runs());
}

TEST_F(VMwareDiscover, FailedRunsFailTheDiscovery) {
  const std::string login =
      "govc: ServerFaultCode: Cannot complete login due to an incorrect user name or password.";
  struct Case {
    std::string name, failing_run, want_error;
  };
  // In the second case 50 machines were already read when run 3 fails; they are given up and the
  // error is returned instead.
  const Case cases[] = {
      {"find", "FAKE_GOVC_RUN_1", "govc find failed (exit status 1): " + login},
      {"second batch after a good first one", "FAKE_GOVC_RUN_3",
       "govc vm.info failed (exit status 1): " + login},
  };
  for (const Case& c : cases) {
    // The log is removed for each case, since runs of an earlier case had another home and would
    // fail the check at the end.
    SCOPED_TRACE(c.name);
    (void)RemoveFile(work_.path() + "/govc.log");
    testenv::ScopedEnv vms("FAKE_GOVC_VMS", "60");
    testenv::ScopedEnv fail(c.failing_run, "fail");
    Expected<VMwareDiscoverResult> r = Discover();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want_error);
    ExpectHomeUsedAndRemoved(Runs());
  }
}

TEST_F(VMwareDiscover, OneDeadlineCoversEveryRun) {
  testenv::ScopedEnv vms("FAKE_GOVC_VMS", "60");
  testenv::ScopedEnv hang("FAKE_GOVC_RUN_3", "hang");
  // One second covers find, the first batch and the hanging second batch together. The text
  // "waiting" is the fake's own output, quoted after the failure.
  Expected<VMwareDiscoverResult> r = Discover(Context::Background(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "govc vm.info failed (signal: killed): waiting");
  // The kind must survive the wrapping, as the message has the same form for a timeout and a
  // cancellation.
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  std::vector<GovcRun> runs = Runs();
  EXPECT_EQ(runs.size(), 3u);
  ExpectHomeUsedAndRemoved(runs);
}

TEST_F(VMwareDiscover, CancellationKillsGovcAndRemovesTheHome) {
  testenv::ScopedEnv hang("FAKE_GOVC_RUN_1", "hang");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels from a second thread, as Discover blocks this one. Waiting for the log entry makes
  // sure that find is already running; an earlier cancel could stop the discovery before govc
  // starts.
  std::thread canceller([&, cancel = cancel] {
    testenv::WaitUntil([&] {
      Expected<std::string> log = ReadFile(work_.path() + "/govc.log");
      return log.ok() && log->find("hang 1") != std::string::npos;
    });
    cancel();
  });
  Expected<VMwareDiscoverResult> r = Discover(ctx);
  // Joined before the checks: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "govc find failed (signal: killed): waiting");
  EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
  ExpectHomeUsedAndRemoved(Runs());
}

TEST_F(VMwareDiscover, SetUpFailures) {
  {
    testenv::ScopedEnv tmpdir("TMPDIR", tmp_.path() + "/missing");
    Expected<VMwareDiscoverResult> r = Discover();
    ASSERT_FALSE(r.ok());
    std::string prefix = StrCat("failed to create temporary govc home: mkdir ", tmp_.path(),
                                "/missing/govc-satellite-", getuid(), "-");
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": no such file or directory"))
        << r.error().message();
  }
  EXPECT_TRUE(Runs().empty());
  // The fallback path is fixed in the probe, so a file there would be found even with an empty
  // folder as PATH.
  if (Stat("/usr/bin/govc").ok()) GTEST_SKIP() << "/usr/bin/govc exists on this machine";
  testenv::ScopedTempDir empty;
  testenv::ScopedEnv path("PATH", empty.path());
  Expected<VMwareDiscoverResult> r = Discover();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "govc command not found in PATH or /usr/bin/govc");
  // The program is looked up before the home is made, so there is nothing to clean up.
  EXPECT_TRUE(LeftoverHomes().empty());
}

TEST_F(VMwareDiscover, ExecutorValidatesAndPassesTheNormalisedValues) {
  // Host and user name lose the spaces around them. The password is taken as it is, so two spaces
  // are a valid one and reach govc.
  Expected<JobResult> r = executeVMwareDiscover(
      Context::Background(), R"({"host":" vc01 ","username":" admin ","password":"  "})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::EncodeToString(**r).value(), R"({"host":"vc01","vms":[]})");
  std::vector<GovcRun> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Env("GOVC_URL"), "https://vc01/sdk");
  EXPECT_EQ(runs[0].Env("GOVC_USERNAME"), "admin");
  EXPECT_EQ(runs[0].Env("GOVC_PASSWORD"), "  ");

  struct Case {
    std::string name, params, want_error;
  };
  // The count goes on from the find run above, so run 2 is the next govc start. The first three
  // cases below end in decoding or validation and start none, which leaves run 2 for the last.
  testenv::ScopedEnv fail("FAKE_GOVC_RUN_2", "fail");
  const Case cases[] = {
      {"no params", "", "failed to parse params: unexpected end of JSON input"},
      {"no username", R"({"host":"vc01","password":"p"})",
       "validation failed: username cannot be empty"},
      {"bracketed address without port", R"({"host":"[::1]","username":"u","password":"p"})",
       "validation failed: invalid or unsafe host address"},
      {"run failure", R"({"host":"vc01","username":"u","password":"p"})",
       "vmware discovery execution failed: govc find failed (exit status 1): govc: "
       "ServerFaultCode: Cannot complete login due to an incorrect user name or password."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<JobResult> bad = executeVMwareDiscover(Context::Background(), c.params);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), c.want_error);
  }
}

}  // namespace
}  // namespace kestrovan
