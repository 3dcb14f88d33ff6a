#include "link/dispatch_pool.h"

#include <exception>

namespace hav {

std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

DispatchPool::DispatchPool(size_t max_threads, ThreadStarter start)
    : max_threads_(max_threads == 0 ? 1 : max_threads), start_(std::move(start)) {
  // Room for every worker up front: once started, a thread is always kept
  // (and so joined), never lost to a failed allocation.
  threads_.reserve(max_threads_);
}

DispatchPool::~DispatchPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

Status DispatchPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > waiting_ && threads_.size() < max_threads_) {
      try {
        threads_.push_back(start_([this] { Work(); }));
        return {};
      } catch (const std::exception& e) {
        if (threads_.empty()) {
          tasks_.pop_back();  // no worker will ever take it
          return Status::Error(e.what());
        }
        // A running worker takes it once free; woken below in case one waits.
      }
    }
  }
  // Woken after the unlock: a worker woken under the lock would at once block
  // on it again, one more sleep and wake-up for every frame.
  work_.notify_one();
  return {};
}

void DispatchPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
}

size_t DispatchPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void DispatchPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    work_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --waiting_;
    if (tasks_.empty()) return;  // stopping, and every queued task is done
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // release captured frames outside the lock
    lock.lock();
    --running_;
    if (running_ == 0 && tasks_.empty()) idle_.notify_all();
  }
}

}  // namespace hav
