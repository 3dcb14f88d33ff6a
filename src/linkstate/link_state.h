// State shared between the radio link's tasks (reader, dispatch tasks, send
// worker, broadcast worker, frame processing, MQTT bridge), each with its
// rule: queues are thread-safe, LastSourceAddress and PendingCommand are read
// and written as whole values. Created once where the service is wired.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/bounded_queue.h"
#include "util/hex.h"

namespace hav {

// Element of SendQueue: the bytes of a reply (one or more terminal frames,
// each ending in a checksum placeholder) and the radio module to send it to,
// or the token that only wakes the send worker.
struct SendRequest {
  enum class Kind : uint8_t { kFrame, kWake };
  // What the frame is, for the count of frames sent by kind.
  enum class Origin : uint8_t { kReply, kCommand, kHeartbeat };
  Kind kind = Kind::kFrame;
  Bytes frame;
  // 64-bit address of the radio module; none: the radio broadcast address.
  std::optional<std::array<uint8_t, 8>> dest;
  Origin origin = Origin::kReply;

  static SendRequest Wake() { return SendRequest{Kind::kWake, {}, std::nullopt}; }
  // Equal when they send the same bytes the same way; the origin is only counted.
  bool operator==(const SendRequest& o) const { return kind == o.kind && frame == o.frame && dest == o.dest; }
};

inline constexpr size_t kQueueCapacity = 100;
using SendQueue = BoundedQueue<SendRequest>;
using BroadcastQueue = BoundedQueue<Bytes>;

// 64-bit source address of the last API receive packet, most significant byte
// first as received. One atomic word, so readers always see a whole address.
class SourceAddress {
 public:
  void Set(const std::array<uint8_t, 8>& b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    value_.store(v, std::memory_order_relaxed);
  }
  void Reset() { value_.store(0, std::memory_order_relaxed); }
  std::array<uint8_t, 8> Get() const {
    uint64_t v = value_.load(std::memory_order_relaxed);
    std::array<uint8_t, 8> b{};
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return b;
  }

 private:
  std::atomic<uint64_t> value_{0};
};

// The command last taken from table commop: its text, which names its row
// (the acknowledgement deletes by it), and the bytes it decodes to, decoded
// once as it is taken (empty when the text is not hexadecimal).
class PendingCommand {
 public:
  struct Command {
    std::string text;
    Bytes frame;
  };
  static Command Decode(std::string text) {
    Bytes frame = DecodeHex(text).value_or(Bytes{});
    return Command{std::move(text), std::move(frame)};
  }

  void Set(Command command) {
    std::lock_guard lock(mu_);
    command_ = std::move(command);
  }
  void Set(std::string text) { Set(Decode(std::move(text))); }
  Command GetCommand() const {
    std::lock_guard lock(mu_);
    return command_;
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return command_.text;
  }

 private:
  mutable std::mutex mu_;
  Command command_;
};

}  // namespace hav
