// The serial port of the radio link and the relay step on a Linux terminal
// device. OpenSerialPort is the production PortOpener; the service wires it
// into the serial reader and the relay step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "serial/serial_port.h"
#include "setting/settings.h"
#include "util/status.h"
#include "util/unique_fd.h"

namespace hav {

// How long one Write may take, from its start until the line has sent the last
// byte, before the line counts as stuck: `margin` times what the bytes need at
// `baud` (12 bits a character, the most any setting gives), plus `floor` for
// flow control holding the line a while (a radio modem busy on air).
struct WriteBudget {
  static constexpr std::chrono::milliseconds kFloor{5000};
  uint32_t baud = 0;  // 0: the floor alone
  uint32_t margin = 4;
  std::chrono::milliseconds floor = kFloor;
  std::chrono::milliseconds For(size_t bytes) const;
};

// Opens o.PortName for reading and writing without making it the controlling
// terminal, after ValidateSerialOptions, and applies every option of `o`.
// A device that cannot be opened or refuses a setting (RS-485 mode included)
// gives the system's error text and leaves nothing open. Writes get the
// budget of o.BaudRate. The port is held exclusively while open (a flock and
// the terminal's exclusive mode): a port another process holds is refused,
// untouched, with "serial port <path> is in use by process <pid>".
Result<std::shared_ptr<SerialPort>> OpenSerialPort(const SerialOptions& o);

// Without opening the port: an error naming the holder while another process
// holds `path` as OpenSerialPort does; ok when it is free or absent.
Status CheckPortFree(const std::string& path);

// A terminal device held open until Close. Read waits the way VTIME/VMIN say
// (the time-out before the first byte, the minimum count, the gap between
// bytes) but with poll on a non-blocking descriptor, so that Close, from any
// thread, wakes a Read or Write in progress. The descriptor is closed only when
// no Read or Write is using it any more, so a reused descriptor number can never
// be read by mistake.
//
// Write sends every byte or fails: it waits for room in the output buffer
// (flow control, a slow line, a far end not reading) and then for the line
// to drain, within the WriteBudget of the bytes. A line still stuck at the end
// of it fails the write with "serial port write timed out"; the bytes not yet
// sent are discarded, so a close does not wait on them and no cut frame goes
// out later.
class PosixSerialPort final : public SerialPort {
 public:
  // Takes ownership of `fd` (non-blocking). vtime in tenths of a second.
  static Result<std::shared_ptr<PosixSerialPort>> Adopt(int fd, uint8_t vtime, uint8_t vmin, WriteBudget budget = {});
  ~PosixSerialPort() override;
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  // A hang-up (unplugged adapter, other side of a pty closed) is an error, so
  // the reader does not mistake it for a quiet line.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(ByteSpan bytes) override;
  void Close() override;

 private:
  PosixSerialPort(unique_fd fd, unique_fd wake_fd, uint8_t vtime, uint8_t vmin, WriteBudget budget);
  bool Enter();
  void Leave();
  // Waits for `events` on the port or for Close; timeout_ms < 0 waits for ever.
  // 0 on time-out, the port's revents otherwise, -1 when closed, -2 - errno on failure.
  int WaitFor(short events, int timeout_ms);
  Result<size_t> ReadOnce(std::span<uint8_t> buf, short revents);
  using Deadline = std::chrono::steady_clock::time_point;
  Status WriteAll(ByteSpan bytes, Deadline deadline);
  Status Drain(Deadline deadline);
  // Waits up to timeout_ms for Close only; false when closed.
  bool Pause(int timeout_ms);

  // Closed by Close once no Read or Write is inside (users_ == 0).
  unique_fd fd_;
  unique_fd wake_fd_;
  const uint8_t vtime_;
  const uint8_t vmin_;
  const WriteBudget budget_;
  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;
  bool closed_ = false;
};

}  // namespace hav
