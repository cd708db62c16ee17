// The end-to-end tests of the way to the hub (the dial's race, proxies): a network namespace of
// the test's own with the bundled hub inside it, satellites started inside it, and the real
// daemons (squid, dante, microsocks) beside them. The namespace's loopback also carries
// 10.33.0.1 and fd33::1, addresses that are not loopback (a hub there is reached through a
// proxy; with an address of each family the resolver hands out both, as on a dual-stack site).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/platform/files.h"
#include "test/support/hub_rig.h"
#include "test/support/netns.h"
#include "test/support/satellite_process.h"

namespace kestrovan {

constexpr char kLabAddress[] = "10.33.0.1";

class NetLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = NetNamespace::Create();
    if (!ns.ok())
      GTEST_SKIP() << "no network namespace of the test's own: " << ns.error().message();
    ns_ = std::move(ns).value();
    for (const char* cidr : {"10.33.0.1/32", "fd33::1/128"}) {
      Status st = ns_->AddAddress(cidr);
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    // Daemons that drop to a user of their own read and write here.
    chmod(dir_.path().c_str(), 0755);
  }

  // A hub listening inside the namespace on every address of both families.
  std::unique_ptr<Hub> HubInside(HubOptions opts = {}) {
    opts.listen_host = "::";
    if (opts.ping_interval == std::chrono::seconds(30))
      opts.ping_interval = std::chrono::milliseconds(200);
    std::unique_ptr<Hub> hub;
    Status st = ns_->Inside([&] { hub = StartHub(opts); });
    EXPECT_TRUE(st.ok()) << st.error().message();
    return hub;
  }

  // The satellite started inside the namespace in its own folder (with hosts over /etc/hosts
  // when not empty).
  std::unique_ptr<SatelliteProcess> SatelliteInside(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env = {},
                                                    const std::string& hosts = "") {
    auto folder = std::make_unique<TempDir>();
    SatelliteLaunch l;
    std::vector<std::string> cmd = ns_->Command(SatelliteBinary(), args, hosts);
    l.binary = cmd.front();
    l.args.assign(cmd.begin() + 1, cmd.end());
    l.dir = folder->path();
    l.env = env;
    folders_.push_back(std::move(folder));
    auto p = SatelliteProcess::Start(l);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    return p.ok() ? std::move(p).value() : nullptr;
  }

  // A file of the test's folder, world-readable.
  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(WriteFileTruncate(path, content, 0644).ok());
    chmod(path.c_str(), 0644);
    return path;
  }

  // A folder of the test's that any user may write (logs and pid files of daemons).
  std::string OpenFolder(const std::string& name) {
    const std::string path = dir_.File(name);
    mkdir(path.c_str(), 0777);
    chmod(path.c_str(), 0777);
    return path;
  }

  std::unique_ptr<NetNamespace> ns_;
  TempDir dir_;
  std::vector<std::unique_ptr<TempDir>> folders_;
};

// What the satellite's first "Connection error: ..." line at or after line from (whose error
// begins with starting) says, without the part about the next URL and the pause; empty when none
// comes within the timeout.
inline std::string ConnectionError(SatelliteProcess& sat, Clock::duration timeout, size_t from = 0,
                                   const std::string& starting = "") {
  auto at = sat.WaitForLine("Connection error: " + starting, timeout, from);
  if (!at) return "";
  const std::string line = sat.Messages()[*at];
  const size_t begin = line.find("Connection error: ") + 18;
  return line.substr(begin, line.find(". Switched target Hub") - begin);
}

}  // namespace kestrovan
