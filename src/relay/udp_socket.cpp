/*
 * Opens a UDP socket connected to one IPv4 target and sends single datagrams through it. Connect
 * creates the socket, allows broadcast and then connects, so Send needs no address. Each failing
 * step returns an error that names the step as dial, the target and the system's text.
 */
#include "relay/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace hav {

namespace {

Status SocketError(std::string_view op, const Udp4Address& target, int err) {
  return Status::Error(fmt::format("{} udp4 {}: {}", op, target.ToString(), std::strerror(err)));
}

}  // namespace

Result<UdpSocket> UdpSocket::Connect(const Udp4Address& target) {
  using R = Result<UdpSocket>;
  UdpSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.fd_) return R::Fail(SocketError("dial", target, errno));
  // Without it the kernel refuses a connect to 255.255.255.255 or a.b.c.255.
  int on = 1;
  if (::setsockopt(s.fd_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return R::Fail(SocketError("dial", target, errno));
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(target.port);
  std::memcpy(&sin.sin_addr, target.ip.data(), 4);
  if (::connect(s.fd_.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return R::Fail(SocketError("dial", target, errno));
  }
  return {std::move(s), {}};
}

Status UdpSocket::Send(ByteSpan bytes) {
  ssize_t n;
  do {
    n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::FromErrno(errno);
  if (static_cast<size_t>(n) != bytes.size()) return Status::Error("short write");
  return {};
}

}  // namespace hav
