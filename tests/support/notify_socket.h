// systemd's end of NOTIFY_SOCKET for tests: a datagram socket bound in the
// test's temporary directory, read without waiting.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace hav::testing {

class FakeNotifySocket {
 public:
  // `name` tells apart the sockets of tests that may run at the same time.
  explicit FakeNotifySocket(const std::string& name)
      : path_(::testing::TempDir() + name + "-" + std::to_string(::getpid())) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  FakeNotifySocket(const FakeNotifySocket&) = delete;
  FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;
  ~FakeNotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  // Every datagram received since the last call.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.emplace_back(buf, n);
    return got;
  }

  // The WATCHDOG=1 pings among them.
  int Pings() {
    int n = 0;
    for (const std::string& d : Drain()) n += d == "WATCHDOG=1";
    return n;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace hav::testing
