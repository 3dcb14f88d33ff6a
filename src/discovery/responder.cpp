/*
 * Answers discovery datagrams on one UDP port. Start lists the interfaces once, checks the port
 * and opens the socket. Serve then waits on the socket and a wake-up eventfd, and each readable
 * datagram is read, tested as a query and answered with the offered address. Which interfaces
 * count comes from the start-up snapshot, but their addresses are fetched again for every answer.
 * Serve does nothing unless Start opened the socket.
 */
#include "discovery/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "discovery/address_choice.h"
#include "log/service_log.h"

namespace hav {

namespace {

// The sender's address in its 16-byte form and as text (IPv4 dotted, also
// when it reached the IPv6 socket in mapped form).
struct Sender {
  std::array<uint8_t, 16> ip{};
  std::string text;
};

Sender SenderOf(const sockaddr_storage& from) {
  Sender s;
  if (from.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &from, sizeof sin6);
    std::memcpy(s.ip.data(), &sin6.sin6_addr, 16);
    const InterfaceAddress as_addr = MakeV6Address(s.ip);
    // When V4 yields an address, the sender is shown dotted; otherwise it is shown as IPv6 text.
    if (auto v4 = as_addr.V4()) {
      s.text = DottedQuad(*v4);
    } else {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
      s.text = buf;
    }
  } else {
    sockaddr_in sin;
    std::memcpy(&sin, &from, sizeof sin);
    Ip4 v4;
    std::memcpy(v4.data(), &sin.sin_addr, 4);
    s.ip = MakeV4Address(v4).ip;
    s.text = DottedQuad(v4);
  }
  return s;
}

// An IPv6 socket on every local address that also takes IPv4 datagrams; -1
// with errno set when the host offers no IPv6 for it.
unique_fd OpenDualStack(uint16_t port, int& err) {
  unique_fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = errno;
    return fd;
  }
  // With IPV6_V6ONLY off, the one socket also receives IPv4 datagrams, which arrive with
  // IPv4-mapped sender addresses.
  int off = 0;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  sin6.sin6_addr = in6addr_any;
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6) != 0) {
    err = errno;
    return unique_fd();
  }
  return fd;
}

unique_fd OpenIpv4(uint16_t port, int& err) {
  unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = errno;
    return fd;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    err = errno;
    return unique_fd();
  }
  return fd;
}

bool NoIpv6(int err) {
  // These errors mean IPv6 itself is unavailable. Any other failure, such as the port being in
  // use, is reported without trying IPv4.
  return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL || err == ENOPROTOOPT;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Port 0 asks the kernel for a free port, so the real port is read back; the result is 0 when
  // that read fails.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(ServiceLog& log, InterfaceSource& interfaces, std::string name, int32_t port)
    : log_(log), interfaces_(interfaces), name_(std::move(name)), port_(port) {}

DiscoveryResponder::~DiscoveryResponder() = default;

Status DiscoveryResponder::Start() {
  auto list = interfaces_.List();
  if (!list.ok()) {
    log_.ErrorList(At(), list.status.message());
    return list.status;
  }
  // The snapshot is taken before the port check, so an interface listing failure is reported
  // first.
  snapshot_ = std::move(list.value());
  // The listening address ":port" names the port on every local address.
  if (port_ < 0 || port_ > 65535) {
    Status st = Status::Error(fmt::format("address :{}: invalid port", port_));
    log_.ErrorList(At(), st.message());
    return st;
  }
  Status st = OpenSocket();
  if (!st.ok()) log_.ErrorList(At(), st.message());
  return st;
}

Status DiscoveryResponder::OpenSocket() {
  const auto port = static_cast<uint16_t>(port_);
  int err = 0;
  unique_fd fd = OpenDualStack(port, err);
  if (!fd && NoIpv6(err)) fd = OpenIpv4(port, err);
  if (!fd) return Status::Error(fmt::format("listen udp :{}: {}", port_, std::strerror(err)));
  fd_ = std::move(fd);
  local_port_ = BoundPort(fd_.get());
  // A non-blocking eventfd. The stop callback in Serve writes to it so that the blocking poll
  // returns.
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) return Status::FromErrno(errno);
  return {};
}

void DiscoveryResponder::Serve(std::stop_token stop) {
  if (!fd_) return;
  // Registered before the loop. If stop was already requested, the callback runs at once and the
  // counter wakes the first poll.
  std::stop_callback wake(stop, [this] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    // Waits with no timeout. An interrupted wait just retries; other errors are logged and the
    // wait is retried as well.
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) log_.ErrorList(At(), Status::FromErrno(errno).message());
      continue;
    }
    // The wake-up is checked first, so a stop ends the loop even when a datagram is also waiting.
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) HandleOneDatagram();
  }
}

void DiscoveryResponder::HandleOneDatagram() {
  char buf[kQueryBufferSize] = {};
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  // A longer datagram is cut to the buffer; the rest of it is dropped.
  ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      log_.ErrorList(At(), Status::FromErrno(errno).message());
    return;
  }
  // The whole zero-filled buffer is searched, so a short datagram's trailing zeros are included.
  // Example: the name abc matches the datagram xABCy.
  if (!IsQuery(std::string_view(buf, sizeof buf), name_)) return;
  Answer(from, from_len);
}

void DiscoveryResponder::Answer(const sockaddr_storage& from, socklen_t from_len) {
  const Sender sender = SenderOf(from);
  std::vector<InterfaceView> views;
  views.reserve(snapshot_.size());
  for (const NetInterface& iface : snapshot_) {
    InterfaceView v{iface.up, {}};
    // Addresses are read again per query; a failed read counts as none.
    if (iface.up) {
      if (auto current = interfaces_.Addresses(iface.name); current.ok()) v.addresses = std::move(current.value());
    }
    views.push_back(std::move(v));
  }
  const std::optional<Ip4> offered = ChooseOfferAddress(views, SenderIp4(sender.ip));
  // No address shares even the sender's first octet, so the query goes unanswered.
  if (!offered) return;
  const std::string reply = ReplyText(*offered);
  ssize_t n;
  // Resent only when interrupted. The reply goes to the datagram's own source address and length.
  do {
    n = ::sendto(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
                 from_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    log_.ErrorList(At(), Status::FromErrno(errno).message());
    return;
  }
  log_.InfoList(At(), sender.text, kFoundText);
}

}  // namespace hav
