#include "outbound/send_worker.h"

#include <chrono>
#include <exception>

#include "frame/device_frame.h"
#include "log/console_echo.h"
#include "log/service_log.h"
#include "metrics/health.h"
#include "outbound/frame_builder.h"
#include "util/clock.h"
#include "util/hex.h"

namespace hav {

std::optional<ReplyParts> SplitReply(ByteSpan reply) {
  if (reply.size() < kMinDeviceFrame) return std::nullopt;
  const size_t n = reply.size();
  // Length of the first frame; modulo 256 as the length byte counts.
  const size_t first_len = static_cast<uint8_t>(FrameView(reply).DeclaredLength() + 2);
  if (first_len >= 1 && first_len < kMinDeviceFrame) return std::nullopt;
  if (first_len >= n) return ReplyParts{Bytes(reply.begin(), reply.end()), {}};
  return ReplyParts{Bytes(reply.begin(), reply.begin() + first_len), Bytes(reply.begin() + first_len, reply.end())};
}

void sendBuf(const SendRequest& request, FramePublisher& publisher) {
  auto parts = SplitReply(request.frame);
  if (!parts) return;
  if (!parts->first.empty()) publisher.MQPublish(parts->first);
  if (!parts->second.empty()) publisher.MQPublish(parts->second);
}

SendWorker::SendWorker(Context& ctx, const FrameBuilderOptions& options, SendQueue& queue, RadioPort& port,
                       const SourceAddress& last_source, Health* health)
    : ctx_(ctx), options_(options), queue_(queue), port_(port), last_source_(last_source), health_(health) {}

Status SendWorker::RunsendBuf(std::stop_token stop) {
  std::string fault;
  try {
    // A wake-up token ends the wait; it carries nothing to send.
    std::stop_callback wake(stop, [this] { queue_.TryPut(SendRequest::Wake()); });
    // The wait ends every kIdleBeat so that an idle worker still beats.
    while (!stop.stop_requested()) {
      if (health_) health_->sender.Beat();
      if (auto request = queue_.TakeFor(kIdleBeat)) HandleOne(*request);
    }
    return {};
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  ctx_.echo.out().Println(kWorkerFaultText, fault);
  port_.EndRun(port_.CurrentRun().run);
  return Status::Error(std::move(fault));
}

void SendWorker::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Status ended = RunsendBuf(stop);
    if (ended.ok()) return;
    ctx_.log.Error("{} {}", kWorkerFaultText, ended.message());
    ctx_.clock.SleepFor(kRestartPause);
  }
}

void SendWorker::HandleOne(const SendRequest& request) {
  if (request.kind == SendRequest::Kind::kWake || request.frame.empty()) return;
  // A failure has closed the port and asked its run to end; the supervisor
  // then starts a fresh reader, the only one that owns the port.
  sendBuf(request);
}

Status SendWorker::sendBuf(const SendRequest& request, FramePublisher* publisher) {
  if (publisher) {
    hav::sendBuf(request, *publisher);
    return {};
  }
  auto parts = SplitReply(request.frame);
  if (!parts) return {};
  for (Bytes* piece : {&parts->first, &parts->second}) {
    if (piece->empty()) continue;
    if (Status st = writeComm(std::move(*piece), request.dest, request.origin); !st.ok()) return st;
  }
  return {};
}

Status SendWorker::writeComm(Bytes frame, const std::optional<RadioAddress>& dest, SendRequest::Origin origin) {
  if (frame.empty()) return {};
  // The terminal a reply answers, by its address byte, before the frame is built.
  const std::optional<uint8_t> address = frame.size() > 2 ? std::optional<uint8_t>(frame[2]) : std::nullopt;
  auto built = getOutbytes(ctx_, options_, last_source_, std::move(frame), dest);
  if (!built.ok()) return {};
  // The handle written to and its run; if the reader has meanwhile opened a
  // new one, the close and the end request below must leave that one alone.
  const RadioPort::Handle used = port_.CurrentRun();
  Status st = used.port ? used.port->Write(built.value()) : Status::Error("serial port not open");
  if (st.ok()) {
    CountSent(origin, address);
    return {};
  }
  ctx_.log.Error("{} {}", kWriteErrorText, st.message());
  ctx_.clock.SleepFor(std::chrono::seconds(1));
  port_.CloseIf(used.port);
  port_.EndRun(used.run);
  return st;
}

static_assert(static_cast<size_t>(SendRequest::Origin::kHeartbeat) + 1 == kSentKinds.size(),
              "one sent counter per origin, in the same order");

void SendWorker::CountSent(SendRequest::Origin origin, std::optional<uint8_t> address) {
  if (!health_) return;
  health_->metrics.radio_sent[static_cast<size_t>(origin)].Add();
  if (origin == SendRequest::Origin::kReply) {
    if (address) health_->terminals.Reply(FrameSource::kRadio, *address);
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(ctx_.clock.WallNow());
    health_->metrics.last_reply_sent.Set(now.time_since_epoch().count());
  }
}

}  // namespace hav
