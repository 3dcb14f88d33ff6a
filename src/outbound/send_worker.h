// The send worker: the only writer of the radio port. It drains SendQueue,
// splits replies that hold two frames, builds each frame (getOutbytes) and
// writes it; a failed write closes the port and ends the serial reader run
// that owned it, so that the link supervisor reopens it. The split (sendBuf) also serves the
// MQTT bridge, which publishes the frames instead of writing them.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "frame/api_codec.h"
#include "linkstate/link_state.h"
#include "log/context.h"
#include "outbound/frame_builder.h"
#include "serial/serial_port.h"
#include "util/bounded_queue.h"
#include "util/status.h"

namespace hav {

struct Health;

inline constexpr std::string_view kWriteErrorText = "串口写入错误: ";
inline constexpr std::string_view kWorkerFaultText = "RunsendBuf出错：";

// Where the MQTT bridge sends the frames of a reply.
class FramePublisher {
 public:
  virtual ~FramePublisher() = default;
  virtual void MQPublish(const Bytes& frame) = 0;
};

// The two pieces a reply is written as: the first frame, and everything after
// it as one piece (empty when the reply holds one frame). Empty optional for a
// reply to drop without a record: fewer than 4 bytes (a database text that did
// not decode comes as none), or a first frame of 1 to 3 bytes, which no
// terminal can take.
struct ReplyParts {
  Bytes first;
  Bytes second;
  bool operator==(const ReplyParts&) const = default;
};
std::optional<ReplyParts> SplitReply(ByteSpan reply);

// The MQTT bridge's sendBuf: publishes the parts of the reply.
void sendBuf(const SendRequest& request, FramePublisher& publisher);

class SendWorker {
 public:
  // `last_source` is LastSourceAddress (read only). `options` is kept by
  // reference and must outlive the worker.
  // How often an idle worker shows the watchdog that it is alive.
  static constexpr std::chrono::seconds kIdleBeat{1};

  // `health`, when given, gets a progress beat on every turn of the worker
  // and the count of frames written, by kind.
  SendWorker(Context& ctx, const FrameBuilderOptions& options, SendQueue& queue, RadioPort& port,
             const SourceAddress& last_source, Health* health = nullptr);

  // One life of the worker: runs until `stop` or a fault (the default token
  // never stops). A fault prints "RunsendBuf出错： <fault>", asks the reader
  // run that holds the port to end, and is returned; ok after a stop.
  Status RunsendBuf(std::stop_token stop = {});
  // The worker task's body: RunsendBuf until `stop`, started again after a
  // fault, once the fault is in the log and kRestartPause has passed, so
  // replies never pile up unsent behind one bad frame.
  void Run(std::stop_token stop);
  static constexpr std::chrono::seconds kRestartPause{1};

  // One request from the queue: wake-up tokens and empty replies are dropped;
  // a failed write has already closed the port and asked its run to end
  // (writeComm).
  void HandleOne(const SendRequest& request);

  // Writes (or, with a publisher, publishes) the parts of one reply. An error
  // only when a port write failed; the rest of the reply is then not written.
  Status sendBuf(const SendRequest& request, FramePublisher* publisher = nullptr);

  // Builds and writes one frame, whole: a write succeeds only once every byte
  // went out (PosixSerialPort waits for room and for the line to drain, within
  // a time-out). An error only when the write failed: the error is logged, the
  // worker pauses 1 s, closes the port written to and asks the reader run that
  // opened it, and only that run, to end. A request that arrives after that
  // run has ended ends no later run; with no port open there is no run to end.
  // A frame written whole counts as sent, by `origin`; a reply also for the
  // terminal of its address byte.
  Status writeComm(Bytes frame, const std::optional<RadioAddress>& dest,
                   SendRequest::Origin origin = SendRequest::Origin::kReply);

 private:
  Context& ctx_;
  const FrameBuilderOptions& options_;
  SendQueue& queue_;
  RadioPort& port_;
  const SourceAddress& last_source_;
  void CountSent(SendRequest::Origin origin, std::optional<uint8_t> address);

  Health* health_;
};

}  // namespace hav
