/*
 * Opens the simulator's end of a serial line and moves bytes through it: either a new
 * pseudo-terminal master with its slave held open, or a device named by path. Both factories put a
 * terminal into raw mode with the receiver on and modem lines ignored; a path that is not a
 * terminal is used as it is. Reads and writes wait with poll. The move constructor hands both
 * descriptors over and sets the source's to -1, so only one object closes them.
 */
#include "sim/sim_link.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace havsim {
namespace {

using hav::Result;
using hav::Status;

// Raw mode turns off line editing, echo and character translation. CLOCAL makes open and I/O
// ignore the modem control lines, and CREAD turns on the receiver.
bool MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Returns 0 for any rate not listed, which OpenPath reports as EINVAL.
speed_t SpeedOf(uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

}  // namespace

Result<SimLink> SimLink::CreatePty() {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) return Result<SimLink>::Fail(Status::FromErrno(errno));
  char name[128] = {};
  // The slave can be opened only after grantpt and unlockpt succeed. errno is saved before close
  // can change it.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    int err = errno;
    close(master);
    return Result<SimLink>::Fail(Status::FromErrno(err));
  }
  // Holding the slave open keeps the master from seeing a hang-up when the service closes its own
  // descriptor.
  int hold = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (hold < 0 || !MakeRaw(hold)) {
    int err = errno;
    if (hold >= 0) close(hold);
    close(master);
    return Result<SimLink>::Fail(Status::FromErrno(err));
  }
  return {SimLink(master, hold, name), {}};
}

Result<SimLink> SimLink::OpenPath(const std::string& path, uint32_t baud) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Result<SimLink>::Fail(Status::FromErrno(errno));
  if (isatty(fd)) {
    termios t{};
    bool ok = tcgetattr(fd, &t) == 0;
    if (ok) {
      cfmakeraw(&t);
      t.c_cflag |= CLOCAL | CREAD;
      if (baud) {
        speed_t s = SpeedOf(baud);
        // A baud of 0 keeps the current speed.
        ok = s != 0 && cfsetispeed(&t, s) == 0 && cfsetospeed(&t, s) == 0;
        if (!ok) errno = EINVAL;
      }
    }
    if (!ok || tcsetattr(fd, TCSANOW, &t) != 0) {
      int err = errno;
      close(fd);
      return Result<SimLink>::Fail(Status::FromErrno(err));
    }
  }
  // A device opened by path has no slave descriptor to hold, so hold is -1.
  return {SimLink(fd, -1, path), {}};
}

SimLink::SimLink(SimLink&& o) noexcept : fd_(o.fd_), hold_(o.hold_), peer_path_(std::move(o.peer_path_)) {
  o.fd_ = o.hold_ = -1;
}

SimLink::~SimLink() {
  if (fd_ >= 0) close(fd_);
  if (hold_ >= 0) close(hold_);
}

Status SimLink::WriteAll(hav::ByteSpan bytes, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A zero return, EAGAIN or EINTR falls through to wait for room. Any other error ends the
    // write at once.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Status::FromErrno(errno);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The limit covers the whole write, not each wait. With 5000 ms, if the line stalls after 3000
    // ms of progress, 2000 ms remain.
    if (left.count() <= 0) return Status::Error("write timed out: the line does not drain");
    pollfd p{fd_, POLLOUT, 0};
    // poll's result is not checked: the loop tries write again and checks the deadline again.
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return {};
}

Result<hav::Bytes> SimLink::ReadSome(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r < 0 && errno != EINTR) return Result<hav::Bytes>::Fail(Status::FromErrno(errno));
  // A time-out, or a poll interrupted by a signal, returns an empty buffer rather than an error.
  if (r <= 0) return {};
  // At most 4096 bytes per call; the rest waits for the next call.
  hav::Bytes buf(4096);
  ssize_t n = read(fd_, buf.data(), buf.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return {};
    return Result<hav::Bytes>::Fail(Status::FromErrno(errno));
  }
  // A zero-byte read only counts as a hang-up when poll reported POLLHUP; otherwise it returns an
  // empty buffer.
  if (n == 0 && (p.revents & POLLHUP)) return Result<hav::Bytes>::Fail("the line hung up");
  buf.resize(static_cast<size_t>(n));
  return {std::move(buf), {}};
}

}  // namespace havsim
