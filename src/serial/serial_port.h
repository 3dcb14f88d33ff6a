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

// The radio port handle: replaced, taken for writing and closed under one
// lock, so a write never meets a half-replaced handle. Each reader run that
// opens the port gets a new run number with it; a request to end a run names
// that number, so it can never end a later run.
class RadioPort {
 public:
  // A port with the number of the reader run that opened it (0: no port).
  struct Handle {
    std::shared_ptr<SerialPort> port;
    uint64_t run = 0;
  };

  // Installs the port of a new reader run; returns the run's number (1, 2, ...).
  uint64_t Replace(std::shared_ptr<SerialPort> port) {
    std::lock_guard lock(mu_);
    port_ = std::move(port);
    return run_ = ++runs_;
  }
  std::shared_ptr<SerialPort> Current() const {
    std::lock_guard lock(mu_);
    return port_;
  }
  Handle CurrentRun() const {
    std::lock_guard lock(mu_);
    return port_ ? Handle{port_, run_} : Handle{};
  }
  // Writes through the current handle; an error when there is none.
  Status Write(ByteSpan bytes) {
    auto port = Current();
    if (!port) return Status::Error("serial port not open");
    return port->Write(bytes);
  }
  // Closes the current handle (if any) and forgets it.
  void Close() {
    auto port = Current();
    CloseIf(port);
  }
  // Closes `port`, and forgets it if it is still the current handle. The close
  // comes first and outside the lock: it wakes a write stuck on a full output
  // buffer, so the reader's clean-up never waits on it.
  void CloseIf(const std::shared_ptr<SerialPort>& port) {
    if (port) port->Close();
    std::lock_guard lock(mu_);
    if (port && port_ == port) port_.reset();
  }

  // Asks reader run `run` to end (after a failed write on its port). A run
  // that has ended already ignores it, and no other run ever sees it; run 0
  // names none.
  void EndRun(uint64_t run) {
    std::lock_guard lock(mu_);
    if (run != 0) end_run_ = run;
  }
  // True once run `run` was asked to end.
  bool EndRequested(uint64_t run) const {
    std::lock_guard lock(mu_);
    return run != 0 && end_run_ == run;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SerialPort> port_;
  uint64_t runs_ = 0;     // runs numbered so far
  uint64_t run_ = 0;      // the run port_ belongs to
  uint64_t end_run_ = 0;  // the run last asked to end
};

}  // namespace hav
