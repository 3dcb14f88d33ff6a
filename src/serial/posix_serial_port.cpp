#include "serial/posix_serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "serial/serial_options.h"
#include "serial/termios_config.h"
#include "util/file_lock.h"

namespace hav {
namespace {

constexpr char kClosed[] = "serial port closed";
constexpr char kHungUp[] = "serial port hung up";
constexpr char kTimedOut[] = "serial port write timed out";
constexpr int kWaitClosed = -1;
constexpr uint64_t kBitsPerCharacter = 12;  // start, 8 data, parity, 2 stop

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds left until `deadline`, rounded up; 0 once it has passed.
int MillisLeft(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

Status PortInUse(const std::string& path) { return Status::Error(InUseText("serial port", path, FlockHolder(path))); }

// One opener at a time: an advisory lock that binds every copy of the
// service (root included), and the terminal's exclusive mode, which keeps
// other programs of ordinary users off the line as well.
Status HoldExclusively(int fd, const std::string& path) {
  if (const int err = TryLockExclusive(fd); err == EWOULDBLOCK) {
    return PortInUse(path);
  } else if (err != 0) {
    return Status::FromErrno(err);
  }
  // Not every device is a terminal; the settings then tell the opener so.
  (void)::ioctl(fd, TIOCEXCL);
  return {};
}

}  // namespace

Status CheckPortFree(const std::string& path) {
  if (auto holder = FlockHolder(path)) return Status::Error(InUseText("serial port", path, holder));
  return {};
}

Result<std::shared_ptr<SerialPort>> OpenSerialPort(const SerialOptions& o) {
  using R = Result<std::shared_ptr<SerialPort>>;
  if (Status s = ValidateSerialOptions(o); !s.ok()) return R::Fail(s);
  unique_fd fd(::open(o.PortName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  // EBUSY: the terminal is opened for exclusive use, by another copy most likely.
  if (!fd) return R::Fail(errno == EBUSY ? PortInUse(o.PortName) : Status::FromErrno(errno));
  // Before any setting is applied, so the holder's line stays as it is.
  if (Status s = HoldExclusively(fd.get(), o.PortName); !s.ok()) return R::Fail(s);
  if (Status s = ConfigureTerminal(fd.get(), o); !s.ok()) return R::Fail(s);
  if (o.Rs485Enable) {
    if (Status s = EnableRs485(fd.get(), o); !s.ok()) return R::Fail(s);
  }
  const auto vtime = static_cast<uint8_t>(std::min<uint64_t>(TimeoutTenths(o.InterCharacterTimeout), 255));
  auto port =
      PosixSerialPort::Adopt(fd.release(), vtime, MinimumReadBytes(o.MinimumReadSize), WriteBudget{.baud = o.BaudRate});
  if (!port.ok()) return R::Fail(port.status);
  return R{std::move(port.value()), Status()};
}

std::chrono::milliseconds WriteBudget::For(size_t bytes) const {
  if (baud == 0) return floor;
  const uint64_t line_ms = (static_cast<uint64_t>(bytes) * kBitsPerCharacter * 1000 + baud - 1) / baud;
  return floor + std::chrono::milliseconds(line_ms * margin);
}

Result<std::shared_ptr<PosixSerialPort>> PosixSerialPort::Adopt(int fd, uint8_t vtime, uint8_t vmin,
                                                                WriteBudget budget) {
  using R = Result<std::shared_ptr<PosixSerialPort>>;
  unique_fd port(fd);
  if (!port) return R::Fail(Status::FromErrno(errno));
  unique_fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return R::Fail(Status::FromErrno(errno));
  return R{std::shared_ptr<PosixSerialPort>(new PosixSerialPort(std::move(port), std::move(wake), vtime, vmin, budget)),
           Status()};
}

PosixSerialPort::PosixSerialPort(unique_fd fd, unique_fd wake_fd, uint8_t vtime, uint8_t vmin, WriteBudget budget)
    : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)), vtime_(vtime), vmin_(vmin), budget_(budget) {}

PosixSerialPort::~PosixSerialPort() { Close(); }

bool PosixSerialPort::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void PosixSerialPort::Leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0) idle_.notify_all();
}

void PosixSerialPort::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // The event stays readable, so every later wait of a Read or Write ends at once.
  const uint64_t one = 1;
  if (::write(wake_fd_.get(), &one, sizeof one) < 0) {
  }
  idle_.wait(lock, [&] { return users_ == 0; });
  fd_.reset();
  wake_fd_.reset();
}

int PosixSerialPort::WaitFor(short events, int timeout_ms) {
  pollfd fds[2] = {{fd_.get(), events, 0}, {wake_fd_.get(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -2 - errno;
    }
    if (fds[1].revents != 0) return kWaitClosed;
    if (r == 0) return 0;
    return fds[0].revents;
  }
}

Result<size_t> PosixSerialPort::ReadOnce(std::span<uint8_t> buf, short revents) {
  ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
  if (n > 0) return {static_cast<size_t>(n), Status()};
  // The port said it was ready, so no bytes means the line is gone.
  if (n == 0) return Result<size_t>::Fail(kHungUp);
  if (errno == EAGAIN || errno == EINTR) {
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) return Result<size_t>::Fail(kHungUp);
    return {0, Status()};
  }
  return Result<size_t>::Fail(Status::FromErrno(errno));
}

Result<size_t> PosixSerialPort::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, Status()};
  if (!Enter()) return Result<size_t>::Fail(kClosed);
  struct Guard {
    PosixSerialPort* p;
    ~Guard() { p->Leave(); }
  } guard{this};
  // VMIN = 0: wait up to VTIME for any byte. VMIN > 0: wait for the first byte
  // without limit, then until VMIN bytes or a gap of VTIME (VTIME 0: no gap limit).
  const size_t need = vmin_ == 0 ? 1 : std::min<size_t>(vmin_, buf.size());
  const int gap_ms = vtime_ * 100;
  size_t got = 0;
  for (;;) {
    // Bytes already waiting are taken without a poll first: at a high frame
    // rate most reads find some, and the poll cost as much as the read. No
    // bytes, or any error, goes the usual way through the poll below.
    // Not with VMIN > 1 and no VTIME: the terminal then reports the port
    // readable only once VMIN bytes wait, so after taking part of them early
    // the poll below would wait for VMIN more.
    if (ssize_t n = (vmin_ <= 1 || vtime_ > 0) ? ::read(fd_.get(), buf.data() + got, buf.size() - got) : -1; n > 0) {
      got += static_cast<size_t>(n);
      if (got >= need) return {got, Status()};
      continue;
    }
    const int timeout = got == 0 ? (vmin_ == 0 ? gap_ms : -1) : (vtime_ > 0 ? gap_ms : -1);
    const int r = WaitFor(POLLIN, timeout);
    if (r == kWaitClosed) return Result<size_t>::Fail(kClosed);
    if (r < kWaitClosed) return Result<size_t>::Fail(Status::FromErrno(-(r + 2)));
    if (r == 0) return {got, Status()};
    auto n = ReadOnce(buf.subspan(got), static_cast<short>(r));
    if (!n.ok()) {
      // Bytes already taken are handed over; the next Read reports the failure.
      if (got > 0) return {got, Status()};
      return n;
    }
    got += n.value();
    if (got >= need) return {got, Status()};
  }
}

Status PosixSerialPort::Write(ByteSpan bytes) {
  if (!Enter()) return Status::Error(kClosed);
  struct Guard {
    PosixSerialPort* p;
    ~Guard() { p->Leave(); }
  } guard{this};
  const Deadline deadline = SteadyClock::now() + budget_.For(bytes.size());
  Status st = WriteAll(bytes, deadline);
  if (st.ok()) st = Drain(deadline);
  // What is left of a failed write must not go out later, glued to the next
  // frame, nor hold up the close (a terminal's close waits for its output).
  if (!st.ok()) ::tcflush(fd_.get(), TCOFLUSH);
  return st;
}

Status PosixSerialPort::WriteAll(ByteSpan bytes, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Status::FromErrno(errno);
    // Output buffer full: wait for room, Close or the end of the budget.
    const int left = MillisLeft(deadline);
    if (left == 0) return Status::Error(kTimedOut);
    const int r = WaitFor(POLLOUT, left);
    if (r == kWaitClosed) return Status::Error(kClosed);
    if (r < kWaitClosed) return Status::FromErrno(-(r + 2));
    if (r == 0) return Status::Error(kTimedOut);
    if (!(r & POLLOUT) && (r & (POLLHUP | POLLERR | POLLNVAL))) return Status::Error(kHungUp);
  }
  return Status();
}

Status PosixSerialPort::Drain(Deadline deadline) {
  for (;;) {
    int queued = 0;
    // A device that cannot tell (or a pty, which always says 0) counts as drained.
    if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued <= 0) return Status();
    const int left = MillisLeft(deadline);
    if (left == 0) return Status::Error(kTimedOut);
    // Look again once the queued bytes could have gone out, at least every 100 ms.
    const std::chrono::milliseconds need =
        WriteBudget{.baud = budget_.baud, .margin = 1, .floor = {}}.For(static_cast<size_t>(queued));
    const int nap = static_cast<int>(std::clamp<int64_t>(need.count(), 1, 100));
    if (!Pause(std::min(nap, left))) return Status::Error(kClosed);
  }
}

bool PosixSerialPort::Pause(int timeout_ms) {
  pollfd wake{wake_fd_.get(), POLLIN, 0};
  for (;;) {
    const int r = ::poll(&wake, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r <= 0;
  }
}

}  // namespace hav
