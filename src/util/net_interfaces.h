// The host's network interfaces and their addresses, for the two users that
// pick an address of this host: the broadcast worker (the fallback broadcast
// address of one interface) and the discovery responder (the address offered
// to a client). Both take an InterfaceSource so tests can stand in any list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/status.h"

namespace hav {

using Ip4 = std::array<uint8_t, 4>;

// One address of an interface.
struct InterfaceAddress {
  std::array<uint8_t, 16> ip{};  // 16-byte form; IPv4 as ::ffff:a.b.c.d
  bool has_mask = true;          // an IP network address (address with mask)
  bool loopback = false;         // 127.0.0.0/8 or ::1

  // The IPv4 form (IPv4 and IPv4-mapped addresses); empty for other IPv6.
  std::optional<Ip4> V4() const;
  bool operator==(const InterfaceAddress&) const = default;
};

// An IPv4 interface address; `loopback` follows from the address.
InterfaceAddress MakeV4Address(const Ip4& ip, bool has_mask = true);
// An address from its 16-byte form; `loopback` follows from the address.
InterfaceAddress MakeV6Address(const std::array<uint8_t, 16>& ip, bool has_mask = true);
// "a.b.c.d".
std::string DottedQuad(const Ip4& ip);
// "a.b.c.d" into its octets; empty when the text is not exactly that.
std::optional<Ip4> ParseDottedQuad(const std::string& text);

struct NetInterface {
  std::string name;
  bool up = false;
  std::vector<InterfaceAddress> addresses;  // as listed, IP addresses only
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // All interfaces with their flags and addresses, in the system's order.
  virtual Result<std::vector<NetInterface>> List() = 0;
  // The current addresses of one interface; an error when there is no
  // interface of that name (any more).
  virtual Result<std::vector<InterfaceAddress>> Addresses(const std::string& name) = 0;
};

// The host's own interfaces (getifaddrs). Interfaces come in the order the
// kernel lists them (by index); link-level entries carry no IP address and
// are left out of the address lists.
class SystemInterfaces final : public InterfaceSource {
 public:
  Result<std::vector<NetInterface>> List() override;
  Result<std::vector<InterfaceAddress>> Addresses(const std::string& name) override;
};

}  // namespace hav
