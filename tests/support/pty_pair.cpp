#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace hav::testing {

PtyPair::PtyPair() {
  int slave = -1;
  char name[256] = {};
  if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    master_ = -1;
    return;
  }
  // Only the code under test holds the slave open, as with a real device.
  ::close(slave);
  slave_path_ = name;
}

PtyPair::~PtyPair() { HangUp(); }

void PtyPair::HangUp() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void PtyPair::Send(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "write to pty master failed";
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void PtyPair::Stall() {
  int fd = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << slave_path_;
    return;
  }
  std::vector<uint8_t> junk(4096, 0x55);
  // The pty moves bytes on towards the master a moment later, which makes
  // room again: full means still full after a pause.
  for (int settled = 0; settled < 3;) {
    if (::write(fd, junk.data(), junk.size()) > 0) {
      settled = 0;
      continue;
    }
    ++settled;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
}

std::vector<uint8_t> PtyPair::Receive(int timeout_ms) {
  std::vector<uint8_t> out;
  for (int wait = timeout_ms;; wait = 50) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN)) return out;
    uint8_t buf[256];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace hav::testing
