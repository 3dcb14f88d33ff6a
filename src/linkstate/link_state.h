// State shared between the radio link's tasks (reader, dispatch tasks, send
// worker, broadcast worker, frame processing, MQTT bridge), each with its
// rule: queues are thread-safe, LastSourceAddress and PendingCommand are read
// and written as whole values. Created once where the service is wired.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "util/bounded_queue.h"
#include "util/hex.h"

namespace hav {

// Element of SendQueue: {reply text, destination text}.
struct SendRequest {
  std::string text;
  std::string dest;
  bool operator==(const SendRequest&) const = default;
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
  // 16 lower-case hexadecimal digits.
  std::string Text() const {
    auto b = Get();
    return EncodeHex(b);
  }

 private:
  std::atomic<uint64_t> value_{0};
};

// Text of the command last taken from table commop.
class PendingCommand {
 public:
  std::string Get() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace hav
