// The broadcast and relay worker: the only consumer of BroadcastQueue. For each
// terminal broadcast frame it switches the terminal's relay coil on the relay
// port (when ControlComm > 0) and repeats the frame as one UDP datagram (when
// Broadcast > 0). Started once by the link supervisor; runs for the life of
// the service. All its state is its own, so nothing here is locked.
// A failed open or send holds UDP repetition back for a while (5 s, doubling
// up to a minute, through the context's clock), then the next frame tries
// again; one error record per episode of failures. The relay step never waits.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "linkstate/link_state.h"
#include "log/context.h"
#include "relay/broadcast_address.h"
#include "relay/coil_frame.h"
#include "serial/serial_port.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/net_interfaces.h"

namespace hav {

inline constexpr std::string_view kRelayOpenErrorText = "打开继电器串口错误: ";
inline constexpr std::string_view kRelayWriteErrorText = "写继电器串口错误: ";

// What the broadcast and relay worker reads from the settings.
struct BroadcastOptions {
  int32_t ControlComm = 0;    // > 0 switches the relay port on
  int32_t RelayDev = 0;       // relay threshold
  SerialOptions relay_port;   // section "Controlcomm"
  int32_t Broadcast = 0;      // UDP port of the repetition; <= 0 switches it off
  std::string BroadcastAddr;  // UDP destination host of the repetition
  std::string Netcard;        // interface giving the fallback broadcast address
};

class BroadcastWorker {
 public:
  // `open_relay` opens the relay port (OpenSerialPort in service);
  // `interfaces` and `resolve` give the fallback broadcast address. `options`
  // is kept by reference and must outlive the worker.
  BroadcastWorker(Context& ctx, const BroadcastOptions& options, BroadcastQueue& queue, PortOpener open_relay,
                  InterfaceSource& interfaces, UdpResolver resolve = ResolveUdp4);

  // The worker task's body. In service the default token never stops it;
  // tests pass a token to end it. Nothing in it throws for a frame's content.
  void RunbroadBuf(std::stop_token stop = {});

  // One frame taken from the queue: the relay step, then the UDP step.
  void HandleOne(ByteSpan frame);

  // The relay step: opens the relay port, writes one coil command, closes it.
  void RelayStep(ByteSpan frame);

  // Settles the broadcast target for this frame (steps kept apart from the
  // send so they can be checked without putting anything on the network).
  void UpdateTarget();
  // The UDP step: UpdateTarget, then one datagram unless there is no target
  // or the back-off after a failed open or send has not yet run out.
  void UdpStep(ByteSpan frame);

  static constexpr Clock::Duration kFirstBackoff = std::chrono::seconds(5);
  static constexpr Clock::Duration kMaxBackoff = std::chrono::seconds(60);

  std::optional<Udp4Address> getBoastaddr();

  const std::optional<Udp4Address>& target() const { return target_; }
  // Set by a failed open or send, cleared by the next successful send.
  bool failed() const { return failed_; }

 private:
  // True while an episode of failures holds UDP repetition back.
  bool HoldingBack();
  // A failed open or send: the error record (the first of an episode only)
  // and the next, longer, back-off.
  void UdpFailed(const std::string& error);
  void ShowLine(std::string_view text, const std::string& port, const std::string& error);

  Context& ctx_;
  const BroadcastOptions& options_;
  BroadcastQueue& queue_;
  PortOpener open_relay_;
  InterfaceSource& interfaces_;
  UdpResolver resolve_;
  std::optional<Udp4Address> target_;
  bool failed_ = false;
  Clock::Duration backoff_{0};  // of the current episode; 0 when none
  Clock::TimePoint retry_at_{};
};

}  // namespace hav
