// The simulator's end of the serial line: the master of a pseudo-terminal
// pair it creates (the service opens the slave), or a device given by path.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/hex.h"
#include "util/status.h"

namespace havsim {

class SimLink {
 public:
  // A new pty pair in raw mode. The simulator keeps the slave open too, so
  // the service may close and reopen it without the line hanging up.
  static hav::Result<SimLink> CreatePty();
  // A device (or the other end of a pty) opened in raw mode; baud 0 keeps the speed.
  static hav::Result<SimLink> OpenPath(const std::string& path, uint32_t baud);

  SimLink() = default;  // not open
  SimLink(SimLink&& o) noexcept;
  SimLink& operator=(SimLink&&) = delete;
  SimLink(const SimLink&) = delete;
  ~SimLink();

  // Path the service should open (the slave for a pty).
  const std::string& peer_path() const { return peer_path_; }
  int fd() const { return fd_; }

  // Writes all bytes, waiting for room up to timeout_ms in all.
  hav::Status WriteAll(hav::ByteSpan bytes, int timeout_ms);
  // Waits up to timeout_ms for input; returns the bytes read (none on time-out).
  hav::Result<hav::Bytes> ReadSome(int timeout_ms);

 private:
  SimLink(int fd, int hold, std::string peer) : fd_(fd), hold_(hold), peer_path_(std::move(peer)) {}
  int fd_ = -1;
  int hold_ = -1;
  std::string peer_path_;
};

}  // namespace havsim
