// Free loopback TCP ports for tests that need a listener or a port nobody
// listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hav::testing {

// A TCP socket bound to a free loopback port, which goes to `port`.
inline int BindLoopback(unsigned& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port with nothing listening on it.
inline unsigned ClosedPort() {
  unsigned port = 0;
  ::close(BindLoopback(port));
  return port;
}

}  // namespace hav::testing
