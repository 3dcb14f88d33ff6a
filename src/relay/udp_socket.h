// The broadcast worker's per-frame UDP socket: IPv4, allowed to send to
// broadcast addresses, connected to the target, closed when it goes out of
// scope.
#pragma once

#include "relay/broadcast_address.h"
#include "util/hex.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace hav {

class UdpSocket {
 public:
  // A socket connected to `target` with a local address chosen by the system.
  static Result<UdpSocket> Connect(const Udp4Address& target);

  UdpSocket() = default;

  // The whole of `bytes` as one datagram.
  Status Send(ByteSpan bytes);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  unique_fd fd_;
};

}  // namespace hav
