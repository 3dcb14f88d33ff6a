/*
 * Tests the discovery helpers that sit under the responder. IsQuery looks for a name, ignoring
 * case, inside a fixed-size query buffer, and UpperUnicode does the case folding for it.
 * LeadingEqualOctets scores how close two IPv4 addresses are, and ChooseOfferAddress uses that
 * score to pick the interface address to offer a sender. ReplyText turns the chosen address into
 * the answer datagram.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/address_choice.h"
#include "support/fake_interfaces.h"

namespace hav {
namespace {

using testing::V4;

// Pads the datagram with zero bytes to kQueryBufferSize, so IsQuery sees a full buffer with
// trailing zeros, as a fixed receive buffer would hold.
std::string Buffer(const std::string& datagram) {
  std::string b(kQueryBufferSize, '\0');
  // The substr keeps replace from ever growing the string, so a datagram longer than the buffer
  // keeps only its first kQueryBufferSize bytes.
  b.replace(0, std::min(datagram.size(), b.size()), datagram.substr(0, b.size()));
  return b;
}

// In the cut case, "0123456789abcd" is 14 bytes, so only "Havrol" falls inside the first 20 and
// the name is not found. In the UTF-8 case, both sides are upper-cased, so "café" matches "CAFÉ".
TEST(IsQuery, FindsTheNameAnywhereInTheBufferIgnoringCase) {
  struct Case {
    std::string datagram;
    std::string name;
    bool want;
  } cases[] = {
      {"havrolincom", "HavrolinCOM", true},
      {"find:HAVROLINCOM?", "HavrolinCOM", true},
      {"HavrolinCOMHavrolin", "havrolin", true},
      {"Havrolin", "HavrolinCOM", false},
      {"0123456789abcdefhavrolincom", "havrolin", false},        // the name lies past byte 20
      {"0123456789abcdHavrolinCOM", "HavrolinCOM", false},       // cut at byte 20
      {"aaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaa", false},  // longer than the buffer
      {"\xe6\xb0\xb4 caf\xc3\xa9", "CAF\xc3\x89", true},
      {"other", "HavrolinCOM", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsQuery(Buffer(c.datagram), c.name), c.want) << c.datagram << " / " << c.name;
  }
}

TEST(UpperUnicode, MapsLettersKeepsZerosAndReplacesInvalidBytes) {
  // The string is built with an explicit length of 4, so the embedded zero is really passed in and
  // must come back in place.
  EXPECT_EQ(UpperUnicode(std::string("ab\0c", 4)), std::string("AB\0C", 4));
  EXPECT_EQ(UpperUnicode("caf\xc3\xa9 \xce\xb1"), "CAF\xc3\x89 \xce\x91");
  EXPECT_EQ(UpperUnicode("\xe6\xb0\xb4"), "\xe6\xb0\xb4");  // no case
  // Each invalid or cut byte becomes EF BF BD, the UTF-8 form of U+FFFD, and the bytes that follow
  // are still mapped.
  EXPECT_EQ(UpperUnicode("a\xff"
                         "b"),
            "A\xef\xbf\xbd"
            "B");                                     // invalid byte
  EXPECT_EQ(UpperUnicode("x\xc3"), "X\xef\xbf\xbd");  // cut sequence
}

TEST(LeadingEqualOctets, CountsFromTheFirstOctetToTheFirstDifference) {
  EXPECT_EQ(LeadingEqualOctets({192, 168, 1, 5}, {192, 168, 1, 5}), 4);
  EXPECT_EQ(LeadingEqualOctets({192, 168, 1, 5}, {192, 168, 1, 77}), 3);
  // Counting stops at the first difference: 168 against 169 gives 1, even though the last two
  // octets agree again.
  EXPECT_EQ(LeadingEqualOctets({192, 168, 1, 5}, {192, 169, 1, 5}), 1);
  EXPECT_EQ(LeadingEqualOctets({10, 168, 1, 5}, {192, 168, 1, 5}), 0);
}

// Dereferences the parse result, so every sender given here must be valid dotted text. The chosen
// address is turned back into text for comparison.
std::optional<std::string> Choose(const std::vector<InterfaceView>& ifs, const std::string& sender) {
  auto ip = ChooseOfferAddress(ifs, *ParseDottedQuad(sender));
  if (!ip) return std::nullopt;
  return DottedQuad(*ip);
}

TEST(ChooseOfferAddress, OffersTheAddressNearestTheSender) {
  const std::vector<InterfaceView> two_nets = {{true, {V4("192.168.1.5")}}, {true, {V4("10.0.0.7")}}};
  const std::vector<InterfaceView> two_subnets = {{true, {V4("192.168.1.5")}}, {true, {V4("192.168.2.9")}}};
  struct Case {
    const char* what;
    const std::vector<InterfaceView>* ifs;
    std::string sender;
    std::optional<std::string> want;
  } cases[] = {
      {"same subnet", &two_nets, "192.168.1.77", "192.168.1.5"},
      {"first octet only", &two_nets, "10.1.2.3", "10.0.0.7"},
      {"nothing in common: no reply", &two_nets, "172.16.0.1", std::nullopt},
      {"tie: first met stays", &two_subnets, "192.168.3.4", "192.168.1.5"},
      {"later better score wins", &two_subnets, "192.168.2.1", "192.168.2.9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Choose(*c.ifs, c.sender), c.want) << c.what;
}

TEST(ChooseOfferAddress, NeverOffersDownLoopbackMasklessOrIpv6Addresses) {
  InterfaceAddress no_mask = V4("10.0.0.2");
  no_mask.has_mask = false;
  // fe80::a00:1, whose last four bytes read 10.0.0.1.
  const std::array<uint8_t, 16> v6{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
  const std::vector<InterfaceView> ifs = {
      {false, {V4("10.0.0.1")}},  // down at start
      {true, {V4("127.0.0.1"), no_mask, MakeV6Address(v6)}},
      {true, {V4("10.9.9.9")}},
  };
  EXPECT_EQ(Choose(ifs, "10.0.0.1"), "10.9.9.9");
  EXPECT_EQ(Choose(ifs, "127.0.0.1"), std::nullopt);
}

TEST(DiscoveryReply, IsIpAndTheDottedAddress) {
  EXPECT_EQ(ReplyText({192, 168, 1, 20}), "ip:192.168.1.20");
  EXPECT_EQ(ReplyText({192, 168, 1, 20}).size(), 15u);
  EXPECT_EQ(SenderIp4(MakeV4Address({192, 168, 1, 77}).ip), (Ip4{192, 168, 1, 77}));
}

}  // namespace
}  // namespace hav
