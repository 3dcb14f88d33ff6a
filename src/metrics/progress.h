// Progress marks of the long-lived tasks, read by the watchdog (service/
// watchdog.h). A task loop beats on every turn; a blocking wait for input
// (the radio port's read) is marked as waiting, which is idle, not wedged.
// Work that runs per item (frame dispatch, MQTT messages) marks each item's
// start and end, so one item stuck shows even while others complete.
// Long work renews its mark after each step (RenewThreadMark after every
// database statement), so the stall limit bounds one step, not a whole item.
// Every mark is one relaxed atomic operation: no lock, no allocation.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hav {

class TaskProgress;
class WorkProgress;

namespace progress_detail {
// The mark the current thread renews: an item slot, or a task's beat.
struct ThreadMark {
  WorkProgress* work = nullptr;
  size_t key = 0;
  TaskProgress* task = nullptr;
};
inline thread_local ThreadMark thread_mark;

// Makes `mark` the thread's mark for the scope's life, then puts the one
// before it back (an inline frame inside a reader run, say).
class MarkScope {
 public:
  explicit MarkScope(ThreadMark mark) : before_(thread_mark) { thread_mark = mark; }
  ~MarkScope() { thread_mark = before_; }
  MarkScope(const MarkScope&) = delete;
  MarkScope& operator=(const MarkScope&) = delete;

 private:
  ThreadMark before_;
};
}  // namespace progress_detail

// Shows that the current thread's work goes on: its item in progress counts
// as a new one, or its task beats. Nothing when the thread has no mark.
inline void RenewThreadMark();

class TaskProgress {
 public:
  void Beat() { beats_.fetch_add(1, std::memory_order_relaxed); }
  // A task that has ended (after a fault, as its rules say) is not wedged.
  void Finish() { finished_.store(true, std::memory_order_relaxed); }

  // Marks the task as waiting for input for the scope's life.
  class Waiting {
   public:
    explicit Waiting(TaskProgress* p) : p_(p) {
      if (p_) p_->parked_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Waiting() {
      if (p_) {
        p_->parked_.fetch_sub(1, std::memory_order_relaxed);
        p_->Beat();
      }
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    TaskProgress* p_;
  };

  // Makes this task the thread's mark (RenewThreadMark beats it) for the
  // scope's life: for a task loop whose turns may hold several slow calls.
  class Renewing {
   public:
    explicit Renewing(TaskProgress* p) : mark_({nullptr, 0, p}) {}

   private:
    progress_detail::MarkScope mark_;
  };

  uint64_t beats() const { return beats_.load(std::memory_order_relaxed); }
  bool waiting() const { return parked_.load(std::memory_order_relaxed) > 0; }
  bool finished() const { return finished_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> beats_{0};
  std::atomic<int> parked_{0};
  std::atomic<bool> finished_{false};
};

// Items in progress, one slot per key (a terminal address; keys wrap at
// kSlots). The caller keeps at most one item per key in progress at a time.
class WorkProgress {
 public:
  static constexpr size_t kSlots = 32;

  void Begin(size_t key) {
    slots_[key % kSlots].store(next_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void End(size_t key) { slots_[key % kSlots].store(0, std::memory_order_relaxed); }
  // 0 when the slot is free; else a number that is new for each item.
  uint64_t Item(size_t slot) const { return slots_[slot].load(std::memory_order_relaxed); }

  // One item for the scope's life; the thread's mark meanwhile.
  class Scope {
   public:
    Scope(WorkProgress* w, size_t key) : w_(w), key_(key), mark_({w, key, nullptr}) {
      if (w_) w_->Begin(key_);
    }
    ~Scope() {
      if (w_) w_->End(key_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WorkProgress* w_;
    size_t key_;
    progress_detail::MarkScope mark_;
  };

 private:
  std::atomic<uint64_t> next_{0};
  std::array<std::atomic<uint64_t>, kSlots> slots_{};
};

inline void RenewThreadMark() {
  const progress_detail::ThreadMark& m = progress_detail::thread_mark;
  if (m.work) m.work->Begin(m.key);
  if (m.task) m.task->Beat();
}

}  // namespace hav
