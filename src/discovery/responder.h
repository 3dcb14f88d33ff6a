// The discovery responder: answers datagrams that name the service on the
// configured UDP port with "ip:a.b.c.d", the host address nearest the sender.
// One task started by the service host when Mdns_servicename is not blank; it
// shares only the service log with the rest of the service.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "util/net_interfaces.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace hav {

class ServiceLog;

class DiscoveryResponder {
 public:
  // `name` is the trimmed, non-empty service name.
  DiscoveryResponder(ServiceLog& log, InterfaceSource& interfaces, std::string name, int32_t port);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Takes the interface snapshot and opens the socket: IPv6 accepting IPv4
  // too, or IPv4 alone where the host has no IPv6. A failure is logged and
  // returned; the responder then does not serve.
  Status Start();
  // The bound port (the configured one, or the one chosen for port 0).
  uint16_t local_port() const { return local_port_; }
  // Answers one datagram at a time until `stop` (never, in service).
  void Serve(std::stop_token stop = {});

 private:
  Status OpenSocket();
  // Receives one datagram (after a readiness wait) and answers it if it is a query.
  void HandleOneDatagram();
  void Answer(const sockaddr_storage& from, socklen_t from_len);

  ServiceLog& log_;
  InterfaceSource& interfaces_;
  const std::string name_;
  const int32_t port_;
  std::vector<NetInterface> snapshot_;
  unique_fd fd_;
  unique_fd wake_fd_;
  uint16_t local_port_ = 0;
};

}  // namespace hav
