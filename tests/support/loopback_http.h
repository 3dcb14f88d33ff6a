// One HTTP/1.0 request to a listener on a loopback port, for the tests of the
// metrics endpoint and the status page.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "util/unique_fd.h"

namespace hav::testing {

// A socket connected to the loopback port (reads give up after 2 s), or an
// invalid one when nothing listens.
inline unique_fd ConnectLoopback(uint16_t port) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return unique_fd();
  return fd;
}

// The whole answer (status line, headers, body); "no connection" when
// nothing listens, empty when the request could not be sent.
inline std::string LoopbackHttp(uint16_t port, const std::string& method, const std::string& path) {
  unique_fd fd = ConnectLoopback(port);
  if (!fd) return "no connection";
  const std::string request = method + " " + path + " HTTP/1.0\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The body of an answer; empty when it has none.
inline std::string HttpBody(const std::string& answer) {
  const size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

}  // namespace hav::testing
