// Worker threads for frame dispatch: grows on demand up to a limit and keeps
// idle workers for the next frames, so a frame normally starts at once without
// the cost of a new thread. Owned by FrameDispatcher; the destructor finishes
// every queued task and joins the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/status.h"

namespace hav {

// Starts one thread running `body`; throws (std::system_error) when the system
// cannot, as a 32-bit host short of address space for another stack does.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
std::thread StartThread(std::function<void()> body);

class DispatchPool {
 public:
  explicit DispatchPool(size_t max_threads, ThreadStarter start = StartThread);
  ~DispatchPool();
  DispatchPool(const DispatchPool&) = delete;
  DispatchPool& operator=(const DispatchPool&) = delete;

  // Runs `task` on a worker. A fault escaping a task is swallowed so the worker
  // lives on; callers contain and report their own faults. When a new worker
  // is needed but cannot be started, a running worker takes the task later;
  // with no worker at all the task is dropped unrun and the error returned.
  Status Post(std::function<void()> task);
  // Returns once nothing is queued or running.
  void WaitIdle();
  size_t Threads() const;

 private:
  void Work();

  const size_t max_threads_;
  const ThreadStarter start_;
  mutable std::mutex mu_;
  std::condition_variable work_, idle_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace hav
