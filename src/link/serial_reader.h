// The serial reader: one run of the radio link (OpenComm). Opens the radio
// port (retrying every second), reads it, assembles frames and hands each to
// dispatch; on idle turns sends the heartbeat and pending commands; gives up
// after a minute without data. The link supervisor calls OpenComm again after
// every end; it is the only caller, so one reader owns the port at a time.
// A run ends on LinkStop (the service stopping, which ends any run) or on a
// RadioPort end request that names that very run (a failed write on its port).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "link/command_poll.h"
#include "link/frame_assembly.h"
#include "linkstate/link_state.h"
#include "log/context.h"
#include "serial/serial_port.h"
#include "util/clock.h"
#include "util/status.h"

namespace hav {

// Receives each complete frame and LastSourceAddress as it was at the frame's
// completion (FrameDispatcher::Dispatch).
using FrameSink = std::function<void(Bytes frame, RadioAddress source)>;

// How a reader run ended: LinkStop; a minute without data; a read error; an
// end request after a failed write on its port; any other fault.
enum class RunEnd : uint8_t { kStopped, kIdle, kReadError, kWriteFailed, kFault };

// What a reader run reads from the settings.
struct ReaderOptions {
  SerialOptions port;                      // section "comm": the radio port
  bool use_api = false;                    // UseAPI is exactly 1: API framing
  std::chrono::milliseconds heartbeat{0};  // SendRoute: heartbeat interval while idle; <= 0 off
};

class SerialReader {
 public:
  static constexpr size_t kReadSize = 32;
  static constexpr std::chrono::seconds kOpenRetry{1};
  static constexpr std::chrono::seconds kPollInterval{1};
  static constexpr std::chrono::seconds kIdleLimit{60};
  static constexpr std::chrono::seconds kEndPause{1};
  static constexpr std::chrono::microseconds kIdlePause{10};

  // `close_stores` closes every open key-value store at the end of each run.
  // `options` is kept by reference and must outlive the reader.
  SerialReader(Context& ctx, const ReaderOptions& options, RadioPort& radio, PortOpener open_port,
               SendQueue& send_queue, StopSignal& link_stop, SourceAddress& last_source, PendingCommand& pending,
               CommandPoll& commands, FrameSink dispatch, std::function<void()> close_stores,
               EscapeFlag& escape = ProcessEscapeFlag());

  // One run, from the start line to the clean-ups. Faults of the run are
  // reported on standard output and never leave it; the result says how the
  // run ended (for the link's restart counts).
  RunEnd OpenComm();

 private:
  struct Run {
    std::shared_ptr<SerialPort> port;
    uint64_t number = 0;  // from RadioPort: an end request names it
    FrameAssembly assembly;
    Clock::TimePoint last_received, last_heartbeat, last_poll;
  };

  void OpenPort(Run& run);
  struct Ended {
    RunEnd how = RunEnd::kStopped;
    std::optional<std::string> fault;  // the console text of a fault
  };
  Ended ReadLoop(Run& run);
  void Feed(std::span<const uint8_t> bytes, Run& run);
  bool HeartbeatDue(Run& run);
  bool PollDue(Run& run);
  void SendPendingCommand(Bytes command);
  void Queue(SendRequest request);

  Context& ctx_;
  const ReaderOptions& options_;
  RadioPort& radio_;
  PortOpener open_port_;
  SendQueue& send_queue_;
  StopSignal& link_stop_;
  SourceAddress& last_source_;
  PendingCommand& pending_;
  CommandPoll& commands_;
  FrameSink dispatch_;
  std::function<void()> close_stores_;
  EscapeFlag& escape_;
};

}  // namespace hav
