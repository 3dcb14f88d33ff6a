// Where the broadcast worker repeats broadcast frames over UDP: resolving
// "host:port" texts into IPv4 UDP addresses and the fallback target
// (getBoastaddr): 255.255.255.255:8800, or a.b.c.255 of the interface named by
// Netcard at the Broadcast port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/net_interfaces.h"
#include "util/status.h"

namespace hav {

class ServiceLog;

struct Udp4Address {
  Ip4 ip{};
  uint16_t port = 0;
  std::string ToString() const;  // "a.b.c.d:port"
  bool operator==(const Udp4Address&) const = default;
};

inline constexpr std::string_view kDefaultBroadcastAddr = "255.255.255.255:8800";

// "host:port" into an IPv4 UDP address. The host is a dotted IPv4 address or a
// name looked up for IPv4; the port is decimal, 0 to 65535. A text without a
// host (":8800") does not resolve: it names no broadcast target.
Result<Udp4Address> ResolveUdp4(const std::string& text);
using UdpResolver = std::function<Result<Udp4Address>(const std::string&)>;

// White space removed from both ends.
std::string TrimSpace(std::string_view s);

// "a.b.c.255:port" for each address that is an IPv4 network address other
// than loopback, in the order given. The netmask is not looked at.
std::vector<std::string> BroadcastCandidates(const std::vector<InterfaceAddress>& addresses, int32_t port);

// The fallback broadcast target: the default address, or the first candidate
// of interface `netcard` (Netcard) at `port` (Broadcast) that resolves.
// Failures are logged ("{} \r\n"); empty only when the default address itself
// does not resolve.
std::optional<Udp4Address> getBoastaddr(std::string_view netcard, int32_t port, ServiceLog& log,
                                        InterfaceSource& interfaces, const UdpResolver& resolve);

}  // namespace hav
