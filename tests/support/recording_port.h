// A serial port for tests that records every write call and can be told to
// fail or throw on writes. Reads return nothing. Thread-safe.
#pragma once

#include <mutex>
#include <stdexcept>
#include <vector>

#include "serial/serial_port.h"
#include "util/hex.h"

namespace hav::testing {

class RecordingPort : public SerialPort {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return {0, {}}; }
  Status Write(ByteSpan bytes) override {
    std::lock_guard lock(mu_);
    if (throw_on_write) throw std::runtime_error("port exploded");
    if (fail_writes) return Status::Error("input/output error");
    writes_.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
  }
  std::vector<Bytes> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  bool fail_writes = false;
  bool throw_on_write = false;

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> writes_;
  int closes_ = 0;
};

}  // namespace hav::testing
