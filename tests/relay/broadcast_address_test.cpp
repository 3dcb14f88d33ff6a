/*
 * Tests how the UDP broadcast target is chosen. ResolveUdp4 parses host:port text,
 * BroadcastCandidates turns interface addresses into a.b.c.255:port strings, TrimSpace cleans the
 * netcard option, and getBoastaddr combines all three. getBoastaddr starts from
 * kDefaultBroadcastAddr and, when a netcard is named, resolves that interface's candidates in
 * order through the given resolver, asking again for the default before each one. Failures to list
 * or look up interfaces, or to resolve the default, are logged; a failing candidate only moves the
 * search on. When the default stops resolving, no target is returned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/broadcast_address.h"
#include "relay/relay_fixture.h"

namespace hav {
namespace {

using testing::TestResolve;
using testing::V4;

// Ports must be decimal and within 0 to 65535, and the host may be bracketed or a name such as
// localhost. An empty host or an extra colon is rejected.
TEST(ResolveUdp4, TakesDottedHostsAndDecimalPorts) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // "a.b.c.d:port", or none for a failure
  } cases[] = {
      {"127.0.0.1:8800", "127.0.0.1:8800"},
      {"255.255.255.255:8800", "255.255.255.255:8800"},
      {"10.1.2.255:65535", "10.1.2.255:65535"},
      {"[192.168.5.255]:0", "192.168.5.255:0"},
      {"localhost:9", "127.0.0.1:9"},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:-1", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {":8800", std::nullopt},  // no host: no broadcast target
      {"a:b:8800", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = ResolveUdp4(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.status.message();
      EXPECT_EQ(r.value().ToString(), *c.want) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
      // Every failure carries a message that can be logged.
      EXPECT_FALSE(r.status.message().empty()) << c.text;
    }
  }
}

TEST(BroadcastCandidates, KeepsIpv4NetworkAddressesOtherThanLoopback) {
  std::array<uint8_t, 16> v6{0xFE, 0x80};
  v6[15] = 1;
  InterfaceAddress no_mask = V4("172.16.0.9");
  no_mask.has_mask = false;
  const std::vector<InterfaceAddress> addrs = {
      V4("127.0.0.1"), MakeV6Address(v6), no_mask, V4("192.168.5.20"), V4("10.1.2.3"),
  };
  EXPECT_EQ(BroadcastCandidates(addrs, 8800), (std::vector<std::string>{"192.168.5.255:8800", "10.1.2.255:8800"}));
  EXPECT_TRUE(BroadcastCandidates({V4("127.0.0.1"), MakeV6Address(v6)}, 8800).empty());
}

TEST(TrimSpace, RemovesWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \teth0\r\n"), "eth0");
  EXPECT_EQ(TrimSpace("eth 0"), "eth 0");
  EXPECT_EQ(TrimSpace(" \t "), "");
}

// Fixture interfaces: eth0 has one IPv4 address, eth1 has an IPv6 address ahead of two IPv4
// addresses, and lo and lo2 hold only loopback addresses.
class BoastaddrTest : public testing::RelayTest {
 protected:
  BoastaddrTest() {
    options_.Broadcast = 9000;
    interfaces_.Set({
        {"lo", true, {V4("127.0.0.1")}},
        {"eth0", true, {V4("192.168.5.20")}},
        {"eth1",
         true,
         {MakeV6Address({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), V4("10.1.2.3"), V4("10.9.9.9")}},
        {"lo2", true, {V4("127.0.0.2")}},
    });
  }
  // Gives the chosen target as text, or nullopt when getBoastaddr finds none.
  std::optional<std::string> Boast(const UdpResolver& resolve = TestResolve) {
    auto a = getBoastaddr(options_.Netcard, options_.Broadcast, log_, interfaces_, resolve);
    if (!a) return std::nullopt;
    return a->ToString();
  }
};

// A blank or whitespace-only netcard never lists the interfaces, and the default keeps port 8800
// even though Broadcast is 9000.
TEST_F(BoastaddrTest, WithoutNetcardTheDefaultAddressIsUsedWhateverThePort) {
  for (const char* netcard : {"", "  \t"}) {
    options_.Netcard = netcard;
    EXPECT_EQ(Boast(), "255.255.255.255:8800");
  }
  EXPECT_EQ(interfaces_.list_calls(), 0);
  EXPECT_TRUE(LogRecords().empty());
}

TEST_F(BoastaddrTest, NamedInterfaceGivesItsFirstIpv4AddressEndingIn255) {
  options_.Netcard = " eth1 ";
  EXPECT_EQ(Boast(), "10.1.2.255:9000");
  options_.Netcard = "eth0";
  EXPECT_EQ(Boast(), "192.168.5.255:9000");
}

TEST_F(BoastaddrTest, UnusableOrUnknownInterfaceLeavesTheDefault) {
  // lo and lo2 hold only loopback addresses, names match case-sensitively so ETH0 misses eth0, and
  // wlan0 does not exist. None of these is logged.
  for (const char* netcard : {"lo", "lo2", "ETH0", "wlan0"}) {
    options_.Netcard = netcard;
    EXPECT_EQ(Boast(), "255.255.255.255:8800") << netcard;
  }
  EXPECT_TRUE(LogRecords().empty());
}

TEST_F(BoastaddrTest, CandidateThatDoesNotResolveFallsToTheNextAddress) {
  options_.Netcard = "eth1";
  std::vector<std::string> asked;
  auto resolve = [&](const std::string& t) {
    asked.push_back(t);
    if (t.starts_with("10.1.2.")) return Result<Udp4Address>::Fail("no");
    return ResolveUdp4(t);
  };
  EXPECT_EQ(Boast(resolve), "10.9.9.255:9000");
  EXPECT_EQ(asked, (std::vector<std::string>{"255.255.255.255:8800", "10.1.2.255:9000", "255.255.255.255:8800",
                                             "10.9.9.255:9000"}));
  // A port no address can have: every candidate fails, the default stays.
  options_.Broadcast = 70000;
  EXPECT_EQ(Boast(), "255.255.255.255:8800");
}

TEST_F(BoastaddrTest, FailuresAreLoggedAndLeaveTheDefaultOrNothing) {
  options_.Netcard = "eth1";
  interfaces_.FailList("interface list refused");
  // A failed interface list keeps the default; the failure is logged.
  EXPECT_EQ(Boast(), "255.255.255.255:8800");
  interfaces_.FailList(std::nullopt);
  // Any interface met before the named one that cannot be looked up ends the search.
  interfaces_.FailLookup("eth0", "eth0 vanished");
  EXPECT_EQ(Boast(), "255.255.255.255:8800");
  auto no_default = [](const std::string& t) {
    if (t == kDefaultBroadcastAddr) return Result<Udp4Address>::Fail("default refused");
    return ResolveUdp4(t);
  };
  // If the default itself fails to resolve, no target at all is returned.
  EXPECT_EQ(Boast(no_default), std::nullopt);
  // One record per failure, each ending in " \r\n".
  EXPECT_EQ(LogRecords(),
            (std::vector<std::string>{"interface list refused \r\n", "eth0 vanished \r\n", "default refused \r\n"}));
}

TEST_F(BoastaddrTest, DefaultThatStopsResolvingMidwayGivesNothing) {
  options_.Netcard = "eth1";
  int defaults = 0;
  auto resolve = [&](const std::string& t) {
    if (t == kDefaultBroadcastAddr && ++defaults > 1) return Result<Udp4Address>::Fail("default gone");
    if (t.starts_with("10.1.2.")) return Result<Udp4Address>::Fail("no");
    return ResolveUdp4(t);
  };
  EXPECT_EQ(Boast(resolve), std::nullopt);
  // The candidate's own failure is not logged; only the default's is.
  EXPECT_EQ(LogRecords(), (std::vector<std::string>{"default gone \r\n"}));
}

}  // namespace
}  // namespace hav
