// Frame dispatch: one task per complete frame, so slow database work for one
// terminal never holds up reading. Only one frame per terminal address is
// processed at a time; the reply goes on SendQueue addressed to the radio
// module the frame came from. The serial reader hands frames to Dispatch.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "frame/api_codec.h"
#include "link/dispatch_pool.h"
#include "linkstate/link_state.h"
#include "log/context.h"
#include "util/hex.h"

namespace hav {

// Busy flag per terminal address (0-29). Test and mark is one atomic step, so
// two frames of one address never run at once.
class BusyAddresses {
 public:
  static constexpr size_t kAddresses = 30;
  // True when `a` was free and is now marked busy.
  bool TryMark(uint8_t a) { return !busy_[a].exchange(true, std::memory_order_acq_rel); }
  void Clear(uint8_t a) { busy_[a].store(false, std::memory_order_release); }
  bool IsBusy(uint8_t a) const { return busy_[a].load(std::memory_order_acquire); }

 private:
  std::array<std::atomic<bool>, kAddresses> busy_{};
};

// ProcessBuf: frame bytes in, reply bytes out (empty: nothing to send). Must
// be safe to run concurrently for different addresses.
using ProcessBufFn = std::function<Bytes(Bytes)>;
// The reply of a frame whose processing is short and waits for nothing, not
// the database nor a lock that database work may hold (a clock request, say,
// while no other frame of its terminal is in progress): it is processed on
// the reader's thread, which saves the hand-off to a worker and back. Empty
// for any other frame, which is then left as it is for a worker.
using AnswerAtOnceFn = std::function<std::optional<Bytes>(Bytes& frame)>;
// Told of each frame dropped for a busy address and each reply dropped after
// the processing limit; called on the dropping thread, so it must be short.
enum class DispatchLoss : uint8_t { kAddressBusy, kTooSlow };
using DispatchLossFn = std::function<void(DispatchLoss)>;

class FrameDispatcher {
 public:
  static constexpr std::chrono::seconds kProcessLimit{30};

  // `workers`: the most frames processed at once; more wait for a free worker.
  // `start` starts a worker thread (tests make it fail). `at_once`, when
  // given, answers the frames it can on the caller's thread. `lost`, when
  // given, counts what dispatch drops (a full SendQueue counts itself).
  FrameDispatcher(Context& ctx, SendQueue& send_queue, BusyAddresses& busy, ProcessBufFn process,
                  size_t workers = BusyAddresses::kAddresses, ThreadStarter start = StartThread,
                  AnswerAtOnceFn at_once = nullptr, DispatchLossFn lost = nullptr);

  // The serial reader's hand-off. The frame is filtered and its address marked
  // busy at once, on the caller's thread, so a frame for a busy address is
  // dropped as it arrives; processing then runs on a worker, or at once on the
  // caller's thread when `at_once` answers it. Never throws: a
  // frame no worker can take is dropped with an error record and its address
  // freed, so the caller goes on with the rest of its bytes.
  void Dispatch(Bytes frame, RadioAddress dest);
  // The whole dispatch of one frame on the calling thread.
  void dispatchFrame(Bytes frame, RadioAddress dest);
  // Waits until every dispatched frame is done (tests, orderly shutdown).
  void WaitIdle() { pool_.WaitIdle(); }

 private:
  // The terminal address to process under, now marked busy; empty when the
  // frame is dropped (too short, address 30 or more, address busy).
  std::optional<uint8_t> Claim(const Bytes& frame);
  // Processes a claimed frame, queues the reply and frees the address.
  void Process(uint8_t address, Bytes frame, RadioAddress dest);
  // Process through `at_once_`; false, the address still claimed, when the
  // frame is left for a worker.
  bool ProcessAtOnce(uint8_t address, Bytes& frame, RadioAddress dest);
  // Runs `answer` for a claimed frame, queues its reply (unless it is empty
  // or came too late) and frees the address; faults are logged.
  template <typename Answer>
  bool Complete(uint8_t address, RadioAddress dest, Answer&& answer);

  Context& ctx_;
  SendQueue& send_queue_;
  BusyAddresses& busy_;
  ProcessBufFn process_;
  AnswerAtOnceFn at_once_;
  DispatchLossFn lost_;
  DispatchPool pool_;  // last: its destructor joins tasks that use the members above
};

}  // namespace hav
