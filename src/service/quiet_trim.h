// When to give freed heap memory back to the system. A burst of traffic
// (every terminal reporting at once) leaves the malloc arenas holding the
// buffers of some thirty database connections; freed, they stay resident
// until the heap is trimmed. Trimming while frames keep coming gains nothing
// (the next connections take the pages again), so the heap is trimmed once,
// on the first quiet period after some work.
#pragma once

#include <cstdint>

namespace hav {

class QuietTrim {
 public:
  // Called once a period with the count of work done so far (any counter
  // that only grows); true when the heap should be trimmed now.
  bool Tick(uint64_t work_done) {
    if (work_done != last_) {
      last_ = work_done;
      worked_ = true;
      return false;
    }
    const bool trim = worked_;
    worked_ = false;
    return trim;
  }

 private:
  uint64_t last_ = 0;
  bool worked_ = false;
};

}  // namespace hav
