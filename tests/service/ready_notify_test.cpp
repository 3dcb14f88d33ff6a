// The readiness notice reaches a datagram socket named by NOTIFY_SOCKET, by
// path or in the abstract namespace, and is a no-op without it.
#include "service/ready_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hav {
namespace {

// A bound datagram socket standing in for the service manager.
class Listener {
 public:
  // Binds a datagram socket at name. A leading '@' becomes a NUL, which puts the name in the
  // abstract namespace. The length counts only the name's bytes, so no trailing NUL becomes part
  // of the address.
  explicit Listener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string Receive() {
    char buf[64];
    // MSG_DONTWAIT makes a missing datagram yield "" at once instead of blocking the test.
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
  bool bound_ = false;
};

class NotifyTest : public ::testing::Test {
 protected:
  // Clears NOTIFY_SOCKET after each test so the value set here does not reach other tests in the
  // same process.
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(NotifyTest, StateReachesPathAndAbstractSockets) {
  // The pid in both names keeps concurrent test processes from sharing a socket. A stale path is
  // unlinked first so that bind does not fail on it.
  const std::string path = ::testing::TempDir() + "notify-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  const std::string abstract = "@havrolin-notify-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    Listener manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(NotifyServiceManager("READY=1").ok()) << name;
    EXPECT_EQ(manager.Receive(), "READY=1") << name;
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1").ok());
    EXPECT_EQ(manager.Receive(), "STOPPING=1");
  }
  ::unlink(path.c_str());
}

TEST_F(NotifyTest, NothingToDoWithoutASocketAndErrorsForBadNames) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
  ::setenv("NOTIFY_SOCKET", "relative/name", 1);
  // A name that is neither an absolute path nor '@'-prefixed is an error. An unset or empty
  // variable, by contrast, means there is no manager to notify.
  EXPECT_FALSE(NotifyServiceManager("READY=1").ok());
  ::setenv("NOTIFY_SOCKET", "/nonexistent/dir/notify", 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1").ok());  // the manager is not there
}

}  // namespace
}  // namespace hav
