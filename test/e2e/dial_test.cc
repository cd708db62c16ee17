// The dial of a hub name with several addresses, the first of which drops every packet (the
// broken IPv6 of a site, a dead first record), and "localhost", which no hosts file moves: the
// real binary in a network namespace of the test's own, with nftables doing the dropping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/e2e/netlab.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

using DialE2E = NetLabTest;

// host:port as the satellite writes an address.
std::string Endpoint(const std::string& address, uint16_t port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
         std::to_string(port);
}

TEST_F(DialE2E, TheSecondAddressIsReachedWithinASecondEveryTime) {
  struct Case {
    std::string name, hosts;
  } cases[] = {
      {"dual.test", "::1 dual.test\n127.0.0.1 dual.test\n"},
      {"two.test", "127.0.0.2 two.test\n127.0.0.1 two.test\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = HubInside();
    ASSERT_TRUE(hub);
    const std::string hosts = WriteFile(c.name + ".hosts", c.hosts);
    // The resolver's order decides which address is first: that one drops everything.
    auto order = ns_->Resolve(c.name, hosts);
    ASSERT_TRUE(order.ok()) << order.error().message();
    ASSERT_EQ(order->size(), 2u) << testing::PrintToString(*order);
    ASSERT_TRUE(ns_->DropTcp(order->front(), hub->port()).ok());

    auto sat =
        SatelliteInside({"-hub", "ws://" + c.name + ":" + std::to_string(hub->port()) + "/ws",
                         "-key", "", "-allow-cleartext"},
                        {}, hosts);
    ASSERT_TRUE(sat);
    size_t from = 0;
    for (size_t n = 1; n <= 3; n++) {
      SCOPED_TRACE("connection " + std::to_string(n));
      auto dialling = sat->WaitForLine("Connecting to Hub at", 30s, from);
      ASSERT_TRUE(dialling);
      const Clock::time_point start = Clock::now();
      ASSERT_TRUE(WaitForConnection(*hub, n, 20s)) << testing::PrintToString(sat->Messages());
      const Clock::duration took = hub->Connections()[n - 1].opened - start;
      EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";
      from = *dialling + 1;
      // Pinged, so that the connection counts as up; then cut: the next dial starts over.
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(hub->DropLatest().ok());
    }
    // Each dial tried the first address before the second won.
    EXPECT_GE(ns_->DroppedPackets(order->front(), hub->port()), 3);
    sat.reset();
  }
}

TEST_F(DialE2E, BothAddressesDroppedFailsWithinTheHandshakeTimeoutNamingBoth) {
  auto hub = HubInside();
  ASSERT_TRUE(hub);
  const uint16_t port = hub->port();
  const std::string hosts = WriteFile("hosts", "::1 dual.test\n127.0.0.1 dual.test\n");
  ASSERT_TRUE(ns_->DropTcp("::1", port).ok());
  ASSERT_TRUE(ns_->DropTcp("127.0.0.1", port).ok());
  auto sat = SatelliteInside(
      {"-hub", "ws://dual.test:" + std::to_string(port) + "/ws", "-key", "", "-allow-cleartext"},
      {}, hosts);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(sat->WaitForLine("Connecting to Hub at", 20s));
  const Clock::time_point start = Clock::now();
  const std::string error = ConnectionError(*sat, 20s);
  const Clock::duration took = Clock::now() - start;
  EXPECT_EQ(error, "dial failed: dial tcp dual.test:" + std::to_string(port) +
                       ": i/o timeout (tried " + Endpoint("::1", port) + ": i/o timeout, " +
                       Endpoint("127.0.0.1", port) + ": i/o timeout)");
  EXPECT_GT(took, 9s);
  EXPECT_LT(took, 11500ms);
  EXPECT_EQ(hub->Attempts().size(), 0u);
}

// "localhost" is loopback by definition: a hosts file that puts it elsewhere changes nothing.
TEST_F(DialE2E, LocalhostIsDialledAtLoopbackWhateverTheHostsFileSays) {
  auto hub = HubInside();
  ASSERT_TRUE(hub);
  const std::string hosts = WriteFile("hosts", "10.33.0.1 localhost\n192.0.2.7 localhost\n");
  // Nothing of the hub's is to be had at the address the file names.
  ASSERT_TRUE(ns_->DropTcp(kLabAddress, hub->port()).ok());
  for (const char* host : {"localhost", "LocalHost."}) {
    SCOPED_TRACE(host);
    const size_t before = hub->Connections().size();
    auto sat = SatelliteInside(
        {"-hub", std::string("ws://") + host + ":" + std::to_string(hub->port()) + "/ws", "-key",
         ""},
        {}, hosts);
    ASSERT_TRUE(sat);
    EXPECT_TRUE(sat->WaitForLine("Connected successfully to Hub", 5s))
        << testing::PrintToString(sat->Messages());
    EXPECT_EQ(sat->CountLines("without encryption"), 0u);
    EXPECT_TRUE(WaitForConnection(*hub, before + 1, 5s));
  }
  EXPECT_EQ(ns_->DroppedPackets(kLabAddress, hub->port()), 0);
}

}  // namespace
}  // namespace kestrovan
