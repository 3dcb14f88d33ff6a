// A serial port as the radio link and the relay step use it, and the holder of
// the radio port handle shared by the serial reader (open, close) and the send
// worker (write, close after a failed write).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "setting/settings.h"
#include "util/hex.h"
#include "util/status.h"

namespace hav {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Up to buf.size() bytes. 0 bytes after the port's time-out (end-of-file also
  // counts as 0 bytes, no error). An error when the port failed, hung up or was
  // closed meanwhile.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // One write call; the count written is not reported.
  virtual Status Write(ByteSpan bytes) = 0;
  // Idempotent and safe from any thread; a Read in progress returns an error.
  virtual void Close() = 0;
};

// Opens a port with all options of a SerialOptions record.
using PortOpener = std::function<Result<std::shared_ptr<SerialPort>>(const SerialOptions&)>;

// The radio port handle: replaced, used for writing and closed under one lock,
// so a write never meets a half-replaced handle.
class RadioPort {
 public:
  void Replace(std::shared_ptr<SerialPort> port) {
    std::lock_guard lock(mu_);
    port_ = std::move(port);
  }
  std::shared_ptr<SerialPort> Current() const {
    std::lock_guard lock(mu_);
    return port_;
  }
  // Writes through the current handle; an error when there is none.
  Status Write(ByteSpan bytes) {
    std::lock_guard lock(mu_);
    if (!port_) return Status::Error("serial port not open");
    return port_->Write(bytes);
  }
  // Closes the current handle (if any) and forgets it.
  void Close() {
    std::lock_guard lock(mu_);
    if (port_) port_->Close();
    port_.reset();
  }
  // Closes `port`, and forgets it if it is still the current handle. The close
  // comes first and outside the lock: it wakes a write stuck on a full output
  // buffer, which holds the lock, so the reader's clean-up never waits on it.
  void CloseIf(const std::shared_ptr<SerialPort>& port) {
    if (port) port->Close();
    std::lock_guard lock(mu_);
    if (port_ == port) port_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SerialPort> port_;
};

}  // namespace hav
