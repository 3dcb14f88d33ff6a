#include "protocol/frame_processor.h"

#include <chrono>

#include <fmt/format.h>

#include "log/service_log.h"
#include "protocol/device_frame.h"
#include "protocol/reports.h"
#include "protocol/send_tailer.h"
#include "setting/settings.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/time_format.h"

namespace hav {
namespace {

bool IsECode(uint8_t c) { return (c >> 4) == 0xE; }
bool IsACode(uint8_t c) { return (c >> 4) == 0xA; }
uint8_t TailerByte(ByteSpan frame) { return frame[frame[1]]; }

}  // namespace

FrameProcessor::FrameProcessor(Context& ctx, ReportDb& db, TailerStore& store, SendTailerCounter& counter,
                               BroadcastQueue& broadcast, PendingCommand& pending)
    : ctx_(ctx), db_(db), counter_(counter), broadcast_(broadcast), pending_(pending), duplicates_(store, ctx.log) {}

std::string FrameProcessor::ProcessBuf(Bytes frame) {
  if (frame.size() < 4 || !ChecksumValid(frame)) return {};
  const uint8_t c = frame[3];
  if (c == code::kCommandAck) {
    EchoAndLogFrame(frame);
    SettleCommandAck(frame);
    return {};
  }
  if (c == code::kBroadcast) {
    // The frame belongs to the broadcast worker once taken.
    if (!broadcast_.TryPut(std::move(frame))) ctx_.log.Error("{}\r\n", kBroadcastFull);
    return {};
  }
  if (IsACode(c)) {
    if (ctx_.settings.DatabaseSetting.Showlog) {
      ctx_.out.Write(fmt::format("{} A0:\t{} \n", ConsoleNow(), SpacedHex(frame)));
    }
    return {};
  }
  EchoAndLogFrame(frame);
  if (!FrameShapeFits(frame)) return {};

  // The record is taken before the handlers rewrite byte 3.
  std::lock_guard address_lock(address_locks_[frame[2] % address_locks_.size()]);
  const DuplicateCheck check = duplicates_.duplicateValidate(frame);
  std::string reply = check.is_new ? AnswerNew(frame) : AnswerRepeated(frame);
  if (!reply.empty()) duplicates_.saveduplicateValidate(check.key, check.record);
  return reply;
}

namespace {

// A key report the database refused gets no reply.
std::string ReplyText(Result<std::string> reply) { return reply.ok() ? std::move(reply).value() : std::string(); }

}  // namespace

std::string FrameProcessor::AnswerNew(Bytes& frame) {
  if (IsECode(frame[3])) frame[3] = static_cast<uint8_t>(frame[3] + 0x10);
  const uint8_t c = frame[3];
  if (c == code::kWeight) return processKey0(frame).ok() ? AckReply(frame[2], TailerByte(frame)) : std::string();
  if (c >= 0xF1 && c <= 0xF5) return ReplyText(processKey1(frame));
  if (c == code::kClockRequest) return ClockReplyText(frame);
  return {};
}

std::string FrameProcessor::AnswerRepeated(Bytes& frame) {
  ctx_.out.Write(fmt::format("{} duplicateValidate:\t{} \n", ConsoleNow(), kRepeated));
  switch (frame[3]) {
    case 0xE0:
      return AckReply(frame[2], TailerByte(frame));
    case 0xE1:
    case 0xE2:
    case 0xE3:
    case 0xF4:
    case 0xF5:
      return ReplyText(processKey1(frame));
    case 0xE4:
    case 0xE5:
      frame[3] = static_cast<uint8_t>(frame[3] + 0x10);
      return ReplyText(processKey1(frame));
    case 0xE8:
    case 0xF8:
      return ClockReplyText(frame);
    default:
      return {};
  }
}

std::string FrameProcessor::ClockReplyText(ByteSpan frame) { return EncodeHex(getF8(frame[2], frame[4])); }

void FrameProcessor::EchoAndLogFrame(ByteSpan frame) {
  const std::string hex = SpacedHex(frame);
  if (ctx_.settings.DatabaseSetting.Showlog) ctx_.out.Write(fmt::format("{} I:\t{} \n", ConsoleNow(), hex));
  ctx_.log.Info("I:\t{} \r\n", hex);
}

// A command acknowledgement retires the pending command when the low five
// bits of the addresses agree.
void FrameProcessor::SettleCommandAck(ByteSpan frame) {
  const std::string command = pending_.Get();
  auto decoded = DecodeHex(command);
  if (!decoded || decoded->size() < 6) return;
  if (((*decoded)[2] & 0x1F) != (frame[2] & 0x1F)) return;
  delcommop(command);
}

Status FrameProcessor::delcommop(const std::string& command) {
  Status s = db_.DeleteCommand(command);
  if (s.ok()) pending_.Set("");
  return s;
}

Status FrameProcessor::processKey0(ByteSpan frame) {
  const auto start = ctx_.clock.Now();
  Status result;
  if (frame.size() >= 4 && (frame[3] == 0xF0 || frame[3] == 0xE0)) {
    const std::vector<WeightReading> readings = WeightRecords(frame);
    if (!readings.empty()) result = db_.StoreWeights(frame[2], readings);
    if (!result.ok()) ctx_.log.Error("{} \r\n", result.message());
  }
  PrintTiming("processKey0", start);
  return result;
}

Result<std::string> FrameProcessor::processKey1(ByteSpan frame) {
  const auto start = ctx_.clock.Now();
  if (frame.size() < kKeyReportMinSize) return {};
  const KeyReport report = DecodeKeyReport(frame);
  if (Status s = db_.StoreWeight(report.address, {report.time, report.value2}); !s.ok()) {
    ctx_.log.Error("{} \r\n", s.message());
  }
  auto answer = db_.NewButton(report);
  if (!answer.ok()) return Result<std::string>::Fail(std::move(answer.status));
  if (!answer.value()) return {};
  PrintTiming("processKey1", start);
  return {std::move(*answer.value()), {}};
}

Bytes FrameProcessor::getF8(uint8_t address, uint8_t /*unused*/) {
  const struct tm local = LocalTm(ctx_.clock.WallNow());
  return BuildClockReply(address, local, counter_.getSendTailer());
}

std::string FrameProcessor::ConsoleNow() { return ConsoleTime(ctx_.clock.WallNow()); }

void FrameProcessor::PrintTiming(const char* label, Clock::TimePoint start) {
  if (!ctx_.settings.DatabaseSetting.ShowXormlog) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock.Now() - start).count();
  ctx_.err.Write(fmt::format("{}================= {}\n", label, ms));
}

}  // namespace hav
