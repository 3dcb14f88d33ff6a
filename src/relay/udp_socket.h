// The broadcast worker's per-frame UDP socket: IPv4, allowed to send to
// broadcast addresses, connected to the target, closed when it goes out of
// scope.
#pragma once

#include "relay/broadcast_address.h"
#include "util/hex.h"
#include "util/status.h"

namespace hav {

class UdpSocket {
 public:
  // A socket connected to `target` with a local address chosen by the system.
  static Result<UdpSocket> Connect(const Udp4Address& target);

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The whole of `bytes` as one datagram.
  Status Send(ByteSpan bytes);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace hav
