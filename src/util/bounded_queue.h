// Bounded multi-producer queue used for SendQueue, BroadcastQueue and the
// one-slot stop signals. Producers of the radio link never wait (TryPut reports
// a full queue, and the queue counts what it refused, whoever the producer);
// consumers wait in Take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace hav {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never waits. False when the queue is full; the item is then not taken.
  bool TryPut(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return Refuse();
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }

  // As TryPut, but the consumer waiting in Take is left asleep until Wake.
  // For a producer with one more step to take before the consumer should run;
  // it must call Wake after a true result.
  bool TryPutQuietly(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return Refuse();
    items_.push_back(std::move(item));
    return true;
  }
  void Wake() { not_empty_.notify_one(); }

  // Waits while the queue is full.
  void Put(T item) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return items_.size() < capacity_; });
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
  }

  // Waits at most `timeout` while the queue is full. False when it stayed full.
  template <class Rep, class Period>
  bool PutFor(T item, std::chrono::duration<Rep, Period> timeout) {
    {
      std::unique_lock lock(mu_);
      if (!not_full_.wait_for(lock, timeout, [&] { return items_.size() < capacity_; })) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for the next item.
  T Take() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return PopLocked(lock);
  }

  // Waits at most `timeout`; empty when nothing arrived.
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return PopLocked(lock);
  }

  // Never waits.
  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Items TryPut and TryPutQuietly refused so far for a full queue.
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  bool Refuse() {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  T PopLocked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  std::atomic<uint64_t> refused_{0};
};

// LinkStop / MqttStop: a put waits while the slot is full; the serial reader's
// take does not wait.
using StopSignal = BoundedQueue<int>;

}  // namespace hav
