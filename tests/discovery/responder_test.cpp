#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/responder.h"
#include "log/service_log.h"
#include "support/fake_interfaces.h"
#include "support/temp_dir.h"

namespace hav {
namespace {

using testing::FakeInterfaces;
using testing::TempDir;
using testing::V4;

// An address of the given text that the test treats as a LAN address: the
// test's queries come from loopback, and loopback addresses are never offered.
InterfaceAddress Lan(const std::string& dotted) {
  InterfaceAddress a = V4(dotted);
  a.loopback = false;
  return a;
}

// A UDP client on a loopback address with a port chosen by the system.
class Client {
 public:
  explicit Client(int family = AF_INET) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (family == AF_INET) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    } else {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  void SendTo(uint16_t port, const std::string& text) {
    ssize_t n;
    if (family_ == AF_INET) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      n = ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port);
      to.sin6_addr = in6addr_loopback;
      n = ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
  }
  // The next datagram, waiting up to 2 s for it (it comes at once when it comes).
  std::optional<std::string> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    return ReceiveNow();
  }
  std::optional<std::string> ReceiveNow() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int family_;
  int fd_ = -1;
  bool ok_ = false;
};

class ResponderTest : public ::testing::Test {
 protected:
  ResponderTest() {
    interfaces_.Set({
        {"lo", true, {V4("127.0.0.1")}},
        {"down0", false, {Lan("127.0.0.1")}},
        {"eth0", true, {Lan("127.1.2.3")}},
        {"eth1", true, {Lan("127.0.5.5")}},
    });
  }
  ~ResponderTest() override {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
  }

  // Starts the responder on a free port and serves on a thread of its own.
  uint16_t StartServing() {
    EXPECT_TRUE(responder_.Start().ok());
    task_ = std::jthread([this](std::stop_token st) { responder_.Serve(st); });
    return responder_.local_port();
  }

  // Log records without their stamps.
  std::vector<std::string> LogRecords() const {
    std::ifstream in(log_.path(), std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  }

  TempDir dir_;
  ServiceLog log_{dir_.File("Plog.log"), false};
  FakeInterfaces interfaces_;
  DiscoveryResponder responder_{log_, interfaces_, "HavTest", 0};
  std::jthread task_;
};

TEST_F(ResponderTest, AnswersAQueryWithTheNearestAddressAtTheSendersPort) {
  const uint16_t port = StartServing();
  ASSERT_NE(port, 0);
  Client client;
  ASSERT_TRUE(client.ok());
  client.SendTo(port, "havtest");
  // eth1 shares two octets with 127.0.0.1; lo is loopback and down0 was down.
  EXPECT_EQ(client.Receive(), "ip:127.0.5.5");
  task_.request_stop();
  task_.join();
  EXPECT_EQ(LogRecords(), (std::vector<std::string>{"127.0.0.1 查找本机"}));
}

TEST_F(ResponderTest, IgnoresDatagramsWithoutTheNameAndGoesOnServing) {
  const uint16_t port = StartServing();
  Client client;
  ASSERT_TRUE(client.ok());
  client.SendTo(port, "Havrolin");
  client.SendTo(port, "0123456789abcdeHavTest");  // name cut at byte 20
  client.SendTo(port, "who is HAVTEST?");
  // Answers go out in arrival order: the first one is the query's.
  EXPECT_EQ(client.Receive(), "ip:127.0.5.5");
  EXPECT_EQ(client.ReceiveNow(), std::nullopt);
  task_.request_stop();
  task_.join();
  EXPECT_EQ(LogRecords().size(), 1u);
}

TEST_F(ResponderTest, ReadsAddressesPerQueryButKeepsTheStartUpInterfaceList) {
  const uint16_t port = StartServing();
  Client client;
  ASSERT_TRUE(client.ok());
  client.SendTo(port, "HavTest");
  ASSERT_EQ(client.Receive(), "ip:127.0.5.5");

  // eth1 loses its address; new0 appears after start and is never offered.
  interfaces_.Set({
      {"lo", true, {V4("127.0.0.1")}},
      {"down0", true, {Lan("127.0.0.1")}},
      {"eth0", true, {Lan("127.1.2.3")}},
      {"eth1", true, {}},
      {"new0", true, {Lan("127.0.0.9")}},
  });
  client.SendTo(port, "HavTest");
  EXPECT_EQ(client.Receive(), "ip:127.1.2.3");
}

TEST_F(ResponderTest, AcceptsIpv6OnTheSameSocket) {
  Client client6(AF_INET6);
  if (!client6.ok()) GTEST_SKIP() << "no IPv6 loopback on this host";
  // The sender's IPv4 form is the last four bytes of ::1, that is 0.0.0.1.
  interfaces_.Set({{"eth0", true, {Lan("0.0.0.9")}}});
  const uint16_t port = StartServing();
  Client client4;
  client4.SendTo(port, "HavTest");
  client6.SendTo(port, "HavTest");
  EXPECT_EQ(client6.Receive(), "ip:0.0.0.9");
  // Handled first, so any answer would be waiting by now.
  EXPECT_EQ(client4.ReceiveNow(), std::nullopt) << "127.0.0.1 shares no octet with 0.0.0.9";
  task_.request_stop();
  task_.join();
  EXPECT_EQ(LogRecords(), (std::vector<std::string>{"::1 查找本机"}));
}

TEST_F(ResponderTest, StartFailuresAreRecordedAndNothingIsServed) {
  interfaces_.FailList("interface list refused");
  EXPECT_EQ(responder_.Start().message(), "interface list refused");
  interfaces_.FailList(std::nullopt);

  for (int32_t bad : {-1, 65536}) {
    DiscoveryResponder r(log_, interfaces_, "HavTest", bad);
    EXPECT_FALSE(r.Start().ok());
  }
  const uint16_t taken = StartServing();
  DiscoveryResponder second(log_, interfaces_, "HavTest", taken);
  EXPECT_FALSE(second.Start().ok());
  second.Serve();  // returns at once: never started

  EXPECT_EQ(LogRecords(), (std::vector<std::string>{
                              "interface list refused",
                              "address :-1: invalid port",
                              "address :65536: invalid port",
                              "listen udp :" + std::to_string(taken) + ": Address already in use",
                          }));
}

TEST(SystemInterfaces, ListsLoopbackAsUpWithItsLoopbackAddress) {
  SystemInterfaces sys;
  auto list = sys.List();
  ASSERT_TRUE(list.ok()) << list.status.message();
  auto lo =
      std::find_if(list.value().begin(), list.value().end(), [](const NetInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, list.value().end());
  EXPECT_TRUE(lo->up);
  const InterfaceAddress want = V4("127.0.0.1");
  EXPECT_TRUE(want.loopback);
  auto addrs = sys.Addresses("lo");
  ASSERT_TRUE(addrs.ok());
  EXPECT_NE(std::find(addrs.value().begin(), addrs.value().end(), want), addrs.value().end());
  EXPECT_FALSE(sys.Addresses("hav-no-such-if").ok());
}

}  // namespace
}  // namespace hav
