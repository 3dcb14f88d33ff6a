// unique_fd: the one owner of a file descriptor (serial port, sockets,
// eventfds, store files). Closes what it holds when destroyed or reset; moves,
// never copies. A negative value holds nothing.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace hav {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what was held and takes `fd`. Returns 0 or the errno of close(2)
  // (a close error on a file may be a write that did not reach the disk).
  int reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace hav
