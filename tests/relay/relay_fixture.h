// Test fixture of the broadcast and relay worker: its options, a service log in a
// temporary file, in-memory consoles, a fake clock, fake interfaces, a relay
// port opener that records what it is asked, and a UDP receiver on loopback.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log/console_echo.h"
#include "log/context.h"
#include "log/service_log.h"
#include "relay/broadcast_address.h"
#include "relay/broadcast_worker.h"
#include "serial/serial_port.h"
#include "support/fake_interfaces.h"
#include "support/log_records.h"
#include "support/recording_port.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/hex.h"

namespace hav::testing {

// The relay port opener of the tests: hands out one RecordingPort per open.
struct FakeRelayOpener {
  std::mutex mu;
  std::optional<std::string> open_error;
  bool fail_writes = false;
  std::vector<std::shared_ptr<RecordingPort>> opened;
  std::vector<std::string> names;

  PortOpener Opener() {
    return [this](const SerialOptions& o) -> Result<std::shared_ptr<SerialPort>> {
      std::lock_guard lock(mu);
      names.push_back(o.PortName);
      if (open_error) return Result<std::shared_ptr<SerialPort>>::Fail(*open_error);
      auto port = std::make_shared<RecordingPort>();
      port->fail_writes = fail_writes;
      opened.push_back(port);
      return {port, {}};
    };
  }
  // Every coil frame written, in order.
  std::vector<Bytes> Writes() {
    std::lock_guard lock(mu);
    std::vector<Bytes> all;
    for (auto& p : opened) {
      auto w = p->writes();
      all.insert(all.end(), w.begin(), w.end());
    }
    return all;
  }
};

// A UDP socket on 127.0.0.1 with a port chosen by the system.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
      ADD_FAILURE() << "cannot bind a UDP socket on 127.0.0.1";
      return;
    }
    port_ = ntohs(sin.sin_port);
  }
  ~UdpReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  uint16_t port() const { return port_; }

  // The next datagram, waiting up to timeout_ms for it.
  std::optional<Bytes> Receive(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    return ReceiveNow();
  }
  // A datagram already queued, without waiting. Loopback delivers within the
  // sender's send call, so this also tells that nothing was sent.
  std::optional<Bytes> ReceiveNow() {
    Bytes buf(70000);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Resolves like the service, except that names starting with "unresolvable"
// fail at once, so no test asks a name server.
inline Result<Udp4Address> TestResolve(const std::string& text) {
  if (text.starts_with("unresolvable")) return Result<Udp4Address>::Fail("lookup unresolvable: no such host");
  return ResolveUdp4(text);
}

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() { options_.relay_port.PortName = "/dev/ttyRelay"; }

  // Log records without their "[YYYY/MM/DD hh:mm:ss] " stamps.
  std::vector<std::string> LogRecords() const { return testing::LogRecords(log_.path()); }

  // Showlog: console lines of the worker.
  void ShowLog(bool on) { echo_ = ConsoleEcho(on, out_, clock_); }

  TempDir dir_;
  BroadcastOptions options_;
  ServiceLog log_{dir_.File("Plog.log"), false};
  Console out_;
  FakeClock clock_;
  ConsoleEcho echo_{false, out_, clock_};
  Context ctx_{log_, echo_, clock_};
  FakeInterfaces interfaces_;
};

}  // namespace hav::testing
