/*
 * Reads the host's interfaces with getifaddrs and turns each entry into a name, an up flag and IP
 * addresses in 16-byte form, with IPv4 held as ::ffff:a.b.c.d. List groups all entries by
 * interface name, while Addresses collects the entries of a single name. IfaddrsPtr frees the list
 * when each call returns, so no entry pointer may outlive the call.
 */
#include "util/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace hav {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// An address is loopback if it is mapped IPv4 with 127 as its first octet, or exactly ::1, which
// is fifteen zero bytes followed by 1.
bool IsLoopback16(const std::array<uint8_t, 16>& ip) {
  if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.begin())) return ip[12] == 127;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return ip == one;
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

Result<IfaddrsPtr> ReadIfaddrs() {
  ifaddrs* list = nullptr;
  // errno is read immediately after the failed call, before any other call can overwrite it.
  if (getifaddrs(&list) != 0) return Result<IfaddrsPtr>::Fail(Status::FromErrno(errno));
  return {IfaddrsPtr(list), {}};
}

// The IP address of one entry; empty for link-level and other families.
std::optional<InterfaceAddress> AddressOf(const ifaddrs& e) {
  if (e.ifa_addr == nullptr) return std::nullopt;
  // has_mask records only whether the entry carries a netmask; the mask itself is not kept.
  const bool mask = e.ifa_netmask != nullptr;
  if (e.ifa_addr->sa_family == AF_INET) {
    sockaddr_in sin;
    // The address is copied out rather than cast, with the family tag choosing the size to copy.
    std::memcpy(&sin, e.ifa_addr, sizeof sin);
    Ip4 ip;
    std::memcpy(ip.data(), &sin.sin_addr, 4);
    return MakeV4Address(ip, mask);
  }
  if (e.ifa_addr->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, e.ifa_addr, sizeof sin6);
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), &sin6.sin6_addr, 16);
    return MakeV6Address(ip, mask);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Ip4> InterfaceAddress::V4() const {
  // Only the mapped prefix counts, so ::1 and every other IPv6 address give an empty result.
  if (!std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.begin())) return std::nullopt;
  return Ip4{ip[12], ip[13], ip[14], ip[15]};
}

InterfaceAddress MakeV4Address(const Ip4& ip, bool has_mask) {
  std::array<uint8_t, 16> full{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), full.begin());
  std::copy(ip.begin(), ip.end(), full.begin() + 12);
  // IPv4 goes through the 16-byte path so that loopback is judged by the same rule for both
  // families.
  return MakeV6Address(full, has_mask);
}

InterfaceAddress MakeV6Address(const std::array<uint8_t, 16>& ip, bool has_mask) {
  return InterfaceAddress{ip, has_mask, IsLoopback16(ip)};
}

std::string DottedQuad(const Ip4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::optional<Ip4> ParseDottedQuad(const std::string& text) {
  // inet_pton takes exactly four decimal octets, no short or octal forms.
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  Ip4 ip;
  std::memcpy(ip.data(), &a, 4);
  return ip;
}

Result<std::vector<NetInterface>> SystemInterfaces::List() {
  using R = Result<std::vector<NetInterface>>;
  auto list = ReadIfaddrs();
  if (!list.ok()) return R::Fail(list.status);
  std::vector<NetInterface> out;
  for (const ifaddrs* e = list.value().get(); e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    // Entries of one interface are merged by name: the first entry creates the interface with its
    // own IFF_UP flag, and later entries only add addresses.
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == e->ifa_name; });
    if (it == out.end()) {
      out.push_back(NetInterface{e->ifa_name, (e->ifa_flags & IFF_UP) != 0, {}});
      it = out.end() - 1;
    }
    if (auto a = AddressOf(*e)) it->addresses.push_back(*a);
  }
  return {std::move(out), {}};
}

Result<std::vector<InterfaceAddress>> SystemInterfaces::Addresses(const std::string& name) {
  using R = Result<std::vector<InterfaceAddress>>;
  auto list = ReadIfaddrs();
  if (!list.ok()) return R::Fail(list.status);
  bool found = false;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* e = list.value().get(); e != nullptr; e = e->ifa_next) {
    // Any entry with the name sets found, even one without an IP address, so an interface with
    // only a link-level entry gives an empty list rather than an error.
    if (e->ifa_name == nullptr || name != e->ifa_name) continue;
    found = true;
    if (auto a = AddressOf(*e)) out.push_back(*a);
  }
  if (!found) return R::Fail(fmt::format("no such network interface: {}", name));
  return {std::move(out), {}};
}

}  // namespace hav
