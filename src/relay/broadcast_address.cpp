/*
 * Turns "host:port" texts into IPv4 UDP addresses and picks the broadcast target. ResolveUdp4
 * splits at the last colon, checks the port with ParsePort and hands the host to LookUpHost, which
 * takes a dotted quad as it is and asks the resolver otherwise. getBoastaddr resolves the default
 * address first and keeps it as its answer unless a candidate of the named interface, built by
 * BroadcastCandidates, resolves through the given resolver.
 */
#include "relay/broadcast_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "log/service_log.h"

namespace hav {

namespace {

Result<uint16_t> ParsePort(std::string_view text) {
  uint32_t v = 0;
  // At most five digits keep v within 99999, so the sum cannot overflow before the range check;
  // leading zeros pass, so "08800" is 8800.
  if (text.empty() || text.size() > 5) return Result<uint16_t>::Fail("invalid port");
  for (char c : text) {
    if (c < '0' || c > '9') return Result<uint16_t>::Fail("invalid port");
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return Result<uint16_t>::Fail("invalid port");
  return {static_cast<uint16_t>(v), {}};
}

struct AddrinfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

Result<Ip4> LookUpHost(const std::string& host) {
  // A dotted quad skips the name lookup entirely.
  if (auto ip = ParseDottedQuad(host)) return {*ip, {}};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Result<Ip4>::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  // Frees the lookup's list on both returns below.
  std::unique_ptr<addrinfo, AddrinfoDeleter> owner(found);
  // The first IPv4 entry wins; later entries are not looked at.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    sockaddr_in sin;
    std::memcpy(&sin, a->ai_addr, sizeof sin);
    Ip4 ip;
    std::memcpy(ip.data(), &sin.sin_addr, 4);
    return {ip, {}};
  }
  return Result<Ip4>::Fail(fmt::format("lookup {}: no IPv4 address", host));
}

}  // namespace

std::string Udp4Address::ToString() const { return fmt::format("{}:{}", DottedQuad(ip), port); }

Result<Udp4Address> ResolveUdp4(const std::string& text) {
  using R = Result<Udp4Address>;
  // The last colon splits, so a bracketed host keeps its inner colons; any colon or bracket left
  // in an unbracketed host is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return R::Fail(fmt::format("address {}: missing port in address", text));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string::npos) {
    return R::Fail(fmt::format("address {}: too many colons in address", text));
  }
  // The port is checked before the host, so ":x" fails as an invalid port rather than as a missing
  // host.
  auto port = ParsePort(std::string_view(text).substr(colon + 1));
  if (!port.ok()) return R::Fail(fmt::format("address {}: {}", text, port.status.message()));
  if (host.empty()) return R::Fail(fmt::format("address {}: missing host in address", text));
  auto ip = LookUpHost(host);
  if (!ip.ok()) return R::Fail(ip.status);
  return {Udp4Address{ip.value(), port.value()}, {}};
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::vector<std::string> BroadcastCandidates(const std::vector<InterfaceAddress>& addresses, int32_t port) {
  std::vector<std::string> out;
  for (const InterfaceAddress& a : addresses) {
    if (!a.has_mask || a.loopback) continue;
    auto v4 = a.V4();
    if (!v4) continue;
    out.push_back(fmt::format("{}.{}.{}.{}:{}", (*v4)[0], (*v4)[1], (*v4)[2], 255, port));
  }
  return out;
}

std::optional<Udp4Address> getBoastaddr(std::string_view netcard_setting, int32_t port, ServiceLog& log,
                                        InterfaceSource& interfaces, const UdpResolver& resolve) {
  const std::string kDefault(kDefaultBroadcastAddr);
  // The default is resolved first; if it fails there is no target at all, even with a netcard set.
  auto result = resolve(kDefault);
  if (!result.ok()) {
    log.Error("{} ", result.status.message());
    return std::nullopt;
  }
  const std::string netcard = TrimSpace(netcard_setting);
  if (netcard.empty()) return result.value();
  auto list = interfaces.List();
  if (!list.ok()) {
    log.Error("{} ", list.status.message());
    return result.value();
  }
  for (const NetInterface& iface : list.value()) {
    // Addresses are read before the name is compared, so a failure on any interface listed ahead
    // of the named one also ends the search with the default.
    auto addresses = interfaces.Addresses(iface.name);
    if (!addresses.ok()) {
      log.Error("{} ", addresses.status.message());
      return result.value();
    }
    if (iface.name != netcard) continue;
    for (const std::string& candidate : BroadcastCandidates(addresses.value(), port)) {
      auto derived = resolve(candidate);
      if (derived.ok()) return derived.value();
      // After a candidate that does not resolve, the default is resolved anew and stays the answer
      // unless a later candidate resolves.
      result = resolve(kDefault);
      if (!result.ok()) {
        log.Error("{} ", result.status.message());
        return std::nullopt;
      }
    }
  }
  return result.value();
}

}  // namespace hav
