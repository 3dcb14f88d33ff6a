/*
 * Sends one datagram holding a state text to a Unix socket named either by NOTIFY_SOCKET or by the
 * caller.
 */
#include "service/ready_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/unique_fd.h"

namespace hav {

Status NotifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  return NotifySocket(name, state);
}

Status NotifySocket(const std::string& socket_name, std::string_view state, bool wait) {
  const char* name = socket_name.c_str();
  const size_t len = socket_name.size();
  if (len == 0) return Status::Error("NOTIFY_SOCKET is not a socket name");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The whole name, '@' included, must fit in sun_path, because no terminating NUL is added.
  if ((name[0] != '/' && name[0] != '@') || len > sizeof addr.sun_path) {
    return Status::Error("NOTIFY_SOCKET is not a socket name");
  }
  std::memcpy(addr.sun_path, name, len);
  // The '@' is replaced by a leading NUL, which Linux reads as an abstract name; addr_len still
  // counts that byte.
  if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // A path needs no terminating NUL when the length is given.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

  const unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Status::FromErrno(errno);
  const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT),
                                reinterpret_cast<const sockaddr*>(&addr), addr_len);
  if (sent < 0) return Status::FromErrno(errno);
  return {};
}

}  // namespace hav
