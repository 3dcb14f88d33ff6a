#include "outbound/send_worker.h"

#include <chrono>
#include <exception>

#include "log/service_log.h"
#include "outbound/frame_builder.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/hex.h"

namespace hav {

std::optional<ReplyParts> SplitReply(const std::string& text) {
  auto bytes = DecodeHex(text);
  if (!bytes || bytes->size() < kMinDeviceFrame) return std::nullopt;
  const size_t n = bytes->size();
  // Length of the first frame; modulo 256 as the length byte counts.
  const size_t first_len = static_cast<uint8_t>((*bytes)[1] + 2);
  if (first_len >= 1 && first_len < kMinDeviceFrame) return std::nullopt;
  if (first_len >= n) return ReplyParts{text, ""};
  ByteSpan all(*bytes);
  return ReplyParts{EncodeHex(all.first(first_len)), EncodeHex(all.subspan(first_len))};
}

Status sendBuf(const SendRequest& request, FramePublisher& publisher) {
  auto parts = SplitReply(request.text);
  if (!parts) return {};
  if (!parts->first.empty()) publisher.MQPublish(parts->first);
  if (!parts->second.empty()) publisher.MQPublish(parts->second);
  return {};
}

SendWorker::SendWorker(Context& ctx, SendQueue& queue, RadioPort& port, const SourceAddress& last_source)
    : ctx_(ctx), queue_(queue), port_(port), last_source_(last_source) {}

void SendWorker::RunsendBuf(std::stop_token stop) {
  try {
    // An empty request wakes the wait; like every empty request it is dropped.
    std::stop_callback wake(stop, [this] { queue_.TryPut(SendRequest{}); });
    while (!stop.stop_requested()) HandleOne(queue_.Take());
  } catch (const std::exception& e) {
    ctx_.out.Println(kWorkerFaultText, e.what());
    port_.EndRun(port_.CurrentRun().run);
  } catch (...) {
    ctx_.out.Println(kWorkerFaultText, "unknown fault");
    port_.EndRun(port_.CurrentRun().run);
  }
}

void SendWorker::HandleOne(const SendRequest& request) {
  if (request.text.empty()) return;
  // A failure has closed the port and asked its run to end; the supervisor
  // then starts a fresh reader, the only one that owns the port.
  sendBuf(request);
}

Status SendWorker::sendBuf(const SendRequest& request, FramePublisher* publisher) {
  if (publisher) return hav::sendBuf(request, *publisher);
  auto parts = SplitReply(request.text);
  if (!parts) return {};
  for (const std::string* piece : {&parts->first, &parts->second}) {
    if (piece->empty()) continue;
    if (Status st = writeComm(*piece, request.dest); !st.ok()) return st;
  }
  return {};
}

Status SendWorker::writeComm(const std::string& text, const std::string& dest) {
  if (text.empty()) return {};
  auto built = getOutbytes(ctx_, last_source_, text, dest);
  if (!built.ok()) return {};
  // The handle written to and its run; if the reader has meanwhile opened a
  // new one, the close and the end request below must leave that one alone.
  const RadioPort::Handle used = port_.CurrentRun();
  Status st = used.port ? used.port->Write(built.value()) : Status::Error("serial port not open");
  if (st.ok()) return {};
  ctx_.log.Error("{} {}\r\n", kWriteErrorText, st.message());
  ctx_.clock.SleepFor(std::chrono::seconds(1));
  port_.CloseIf(used.port);
  port_.EndRun(used.run);
  return st;
}

}  // namespace hav
