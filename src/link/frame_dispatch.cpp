#include "link/frame_dispatch.h"

#include <exception>

#include "frame/device_frame.h"
#include "log/service_log.h"
#include "util/clock.h"

namespace hav {
namespace {

constexpr char kTooSlow[] = "ProcessBuf 为空或超过30秒";
constexpr char kQueueFull[] = "ProcessKeyPstr通道已满";
constexpr char kFault[] = "dispatchFrame出错：";

}  // namespace

FrameDispatcher::FrameDispatcher(Context& ctx, SendQueue& send_queue, BusyAddresses& busy, ProcessBufFn process,
                                 size_t workers, ThreadStarter start, AnswerAtOnceFn at_once, DispatchLossFn lost)
    : ctx_(ctx),
      send_queue_(send_queue),
      busy_(busy),
      process_(std::move(process)),
      at_once_(std::move(at_once)),
      lost_(std::move(lost)),
      pool_(workers, std::move(start)) {}

std::optional<uint8_t> FrameDispatcher::Claim(const Bytes& frame) {
  const FrameView view(frame);
  if (!view.HasHeader()) return std::nullopt;
  const uint8_t address = view.Address();
  if (address >= BusyAddresses::kAddresses) return std::nullopt;
  if (!busy_.TryMark(address)) {
    if (lost_) lost_(DispatchLoss::kAddressBusy);
    return std::nullopt;
  }
  return address;
}

void FrameDispatcher::Dispatch(Bytes frame, RadioAddress dest) {
  auto address = Claim(frame);
  if (!address) return;
  if (at_once_ && ProcessAtOnce(*address, frame, dest)) return;
  Status posted;
  try {
    posted = pool_.Post([this, a = *address, f = std::move(frame), dest]() mutable { Process(a, std::move(f), dest); });
  } catch (const std::exception& e) {  // the task was not queued
    posted = Status::Error(e.what());
  }
  if (posted.ok()) return;
  busy_.Clear(*address);
  ctx_.log.Error("{} {}", kFault, posted.message());
}

void FrameDispatcher::dispatchFrame(Bytes frame, RadioAddress dest) {
  if (auto address = Claim(frame)) Process(*address, std::move(frame), dest);
}

template <typename Answer>
bool FrameDispatcher::Complete(uint8_t address, RadioAddress dest, Answer&& answer) {
  // Frees the address on every way out, a fault in processing included, but
  // not for a frame left to a worker. The reply is queued first, but the send
  // worker is woken only once the address is free: woken earlier it can take
  // the CPU from this task, write the reply and see the terminal's next frame
  // dropped as busy.
  struct Release {
    BusyAddresses& busy;
    uint8_t address;
    SendQueue& queue;
    bool queued = false;
    bool kept = false;
    ~Release() {
      if (kept) return;
      busy.Clear(address);
      if (queued) queue.Wake();
    }
  } release{busy_, address, send_queue_};

  const auto start = ctx_.clock.Now();
  std::optional<Bytes> reply;
  try {
    reply = answer();
  } catch (const std::exception& e) {
    ctx_.log.Error("{} {}", kFault, e.what());
    return true;
  } catch (...) {
    ctx_.log.Error("{} {}", kFault, "unknown fault");
    return true;
  }
  if (!reply) {
    release.kept = true;
    return false;
  }
  if (ctx_.clock.Now() - start >= kProcessLimit) {
    ctx_.log.Error("{}", kTooSlow);
    if (lost_) lost_(DispatchLoss::kTooSlow);
    return true;
  }
  release.queued = send_queue_.TryPutQuietly(
      SendRequest{SendRequest::Kind::kFrame, std::move(*reply), dest, SendRequest::Origin::kReply});
  if (!release.queued) ctx_.log.Error("{}", kQueueFull);
  return true;
}

void FrameDispatcher::Process(uint8_t address, Bytes frame, RadioAddress dest) {
  Complete(address, dest, [&] { return std::optional<Bytes>(process_(std::move(frame))); });
}

bool FrameDispatcher::ProcessAtOnce(uint8_t address, Bytes& frame, RadioAddress dest) {
  return Complete(address, dest, [&] { return at_once_(frame); });
}

}  // namespace hav
