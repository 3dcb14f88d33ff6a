/*
 * Runs the worker loop: each frame taken from the queue goes through RelayStep, which opens,
 * writes and closes the relay port within the call, and then UdpStep, which settles the target and
 * connects a fresh socket for the datagram. failed_, backoff_ and retry_at_ carry one episode of
 * UDP failures across frames: UdpFailed sets them, HoldingBack reads them in UpdateTarget and
 * UdpStep, and a successful send clears them.
 */
#include "relay/broadcast_worker.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/console_echo.h"
#include "log/service_log.h"
#include "relay/udp_socket.h"
#include "util/clock.h"

namespace hav {

namespace {

// Closes the relay port at the end of the step on every path.
struct PortCloser {
  // A reference to the step's own pointer, so it closes whatever port that pointer holds when the
  // step returns.
  std::shared_ptr<SerialPort>& port;
  ~PortCloser() {
    if (port) port->Close();
  }
};

}  // namespace

BroadcastWorker::BroadcastWorker(Context& ctx, const BroadcastOptions& options, BroadcastQueue& queue,
                                 PortOpener open_relay, InterfaceSource& interfaces, UdpResolver resolve)
    : ctx_(ctx),
      options_(options),
      queue_(queue),
      open_relay_(std::move(open_relay)),
      interfaces_(interfaces),
      resolve_(std::move(resolve)) {}

void BroadcastWorker::RunbroadBuf(std::stop_token stop) {
  // An empty frame wakes the wait once a stop is asked for; it is not handled.
  std::stop_callback wake(stop, [this] { queue_.TryPut(Bytes{}); });
  while (!stop.stop_requested()) {
    Bytes frame = queue_.Take();
    // Checked again after Take so that the waking empty frame, or any frame taken after the stop,
    // is not handled.
    if (stop.stop_requested()) break;
    HandleOne(frame);
  }
}

void BroadcastWorker::HandleOne(ByteSpan frame) {
  if (options_.ControlComm > 0) RelayStep(frame);
  UdpStep(frame);
}

void BroadcastWorker::RelayStep(ByteSpan frame) {
  // A frame without a terminal address byte names no coil: nothing to switch.
  const std::optional<CoilDecision> decision = DecideCoil(frame, options_.RelayDev);
  if (!decision) return;

  const std::string& name = options_.relay_port.PortName;
  auto opened = open_relay_(options_.relay_port);
  if (!opened.ok() || !opened.value()) {
    // An open that succeeds without a port is reported like a failure, with "no port" as its
    // error.
    const std::string error = opened.ok() ? "no port" : opened.status.message();
    ctx_.log.Error("{} {} {} {}", name, kRelayOpenErrorText, name, error);
    ShowLine(kRelayOpenErrorText, name, error);
    return;
  }
  std::shared_ptr<SerialPort> port = std::move(opened.value());
  PortCloser closer{port};

  const auto coil = SetCoil(1, decision->coil, decision->on);
  // Write errors are logged and shown for every frame; the relay step keeps no failure state
  // between frames.
  if (Status st = port->Write(coil); !st.ok()) {
    ctx_.log.Error("{} {}: {}", kRelayWriteErrorText, name, st.message());
    ShowLine(kRelayWriteErrorText, name, st.message());
  }
  if (decision->marked) {
    ctx_.echo.StampedValues(static_cast<int>(decision->coil), "  ", decision->number, "  ", options_.RelayDev, "  ",
                            decision->on ? "true" : "false");
  }
}

void BroadcastWorker::ShowLine(std::string_view text, const std::string& port, const std::string& error) {
  ctx_.echo.StampedValues(text, port, error);
}

void BroadcastWorker::UpdateTarget() {
  // With the UDP port off the target stays as it was, which is empty unless an earlier call set
  // it.
  if (options_.Broadcast <= 0) return;
  auto resolved = resolve_(fmt::format("{}:{}", options_.BroadcastAddr, options_.Broadcast));
  // Resolved again for every frame, so a change in the name lookup takes effect at once; a failure
  // clears the target first.
  target_ = resolved.ok() ? std::optional(resolved.value()) : std::nullopt;
  // The fallback is looked up again once the back-off has run out, so that a
  // failure towards it is retried like any other.
  if (!resolved.ok() && !HoldingBack()) target_ = getBoastaddr();
}

bool BroadcastWorker::HoldingBack() { return failed_ && ctx_.clock.Now() < retry_at_; }

void BroadcastWorker::UdpStep(ByteSpan frame) {
  UpdateTarget();
  if (!target_ || HoldingBack()) return;
  auto socket = UdpSocket::Connect(*target_);
  if (!socket.ok()) {
    UdpFailed(socket.status.message());
    return;
  }
  Status sent = socket.value().Send(frame);
  if (sent.ok()) {
    failed_ = false;
    backoff_ = Clock::Duration{0};
  } else {
    UdpFailed(sent.message());
  }
}

void BroadcastWorker::UdpFailed(const std::string& error) {
  if (!failed_) ctx_.log.Error("{} ", error);
  failed_ = true;
  // Back-off runs 5, 10, 20, 40, then 60 seconds for every later failure of the episode, each
  // counted from the time of this failure.
  backoff_ = backoff_ == Clock::Duration{0} ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  retry_at_ = ctx_.clock.Now() + backoff_;
}

std::optional<Udp4Address> BroadcastWorker::getBoastaddr() {
  return hav::getBoastaddr(options_.Netcard, options_.Broadcast, ctx_.log, interfaces_, resolve_);
}

}  // namespace hav
