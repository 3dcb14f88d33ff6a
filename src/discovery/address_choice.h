// The discovery exchange as pure functions: whether a datagram is a query for
// this service, which of the host's IPv4 addresses to offer the sender, and
// the reply text. Used by the discovery responder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/net_interfaces.h"

namespace hav {

inline constexpr size_t kQueryBufferSize = 20;
inline constexpr std::string_view kFoundText = "查找本机";

// Unicode simple upper case of UTF-8 text; bytes that are not valid UTF-8
// become U+FFFD. Pure ASCII text keeps its length.
std::string UpperUnicode(std::string_view text);

// The whole receive buffer (zero bytes included) holds the service name,
// letter case ignored. `name` is never empty (blank names start no responder).
bool IsQuery(std::string_view buffer, std::string_view name);

// One interface of the start-up snapshot with its current addresses.
struct InterfaceView {
  bool up = false;
  std::vector<InterfaceAddress> addresses;
};

// Number of leading octets in which a and b agree, 0 to 4.
int LeadingEqualOctets(const Ip4& a, const Ip4& b);

// The IPv4 address (non-loopback, with mask, on an interface that was up at
// start) sharing the most leading octets with `sender`; on equal scores the
// first met stays. Empty when none shares even the first octet.
std::optional<Ip4> ChooseOfferAddress(const std::vector<InterfaceView>& interfaces, const Ip4& sender);

// The sender's IPv4 address: the last four bytes of its 16-byte form.
Ip4 SenderIp4(const std::array<uint8_t, 16>& sender);

// "ip:a.b.c.d", no terminator.
std::string ReplyText(const Ip4& offered);

}  // namespace hav
