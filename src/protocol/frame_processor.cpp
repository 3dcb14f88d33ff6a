/*
 * Decides the reply to each incoming device frame. Process checks header and checksum, counts the
 * arrival, and diverts command acknowledgements, broadcasts and A-codes. It then asks the
 * DuplicateSuppressor, under a per-address lock, whether the frame is new and answers through
 * AnswerNew or AnswerRepeated; the duplicate record is saved only when a reply is produced.
 * AnswerAtOnce is the path for frames that need no database when their address lock is free.
 * ClockFitsReply keeps an atomic flag, shared by all frames, for whether the host clock lies in
 * the years a clock reply can carry.
 */
#include "protocol/frame_processor.h"

#include <chrono>

#include "log/console_echo.h"
#include "log/service_log.h"
#include "metrics/health.h"
#include "protocol/device_frame.h"
#include "protocol/reports.h"
#include "protocol/send_tailer.h"
#include "util/clock.h"
#include "util/time_format.h"

namespace hav {
namespace {

bool IsACode(uint8_t c) { return (c >> 4) == 0xA; }
// Only for frames FrameShapeFits passed: their tailer index lies inside.
uint8_t TailerByte(ByteSpan frame) { return *FrameView(frame).Tailer(); }

}  // namespace

// Empty text means no reply; text that is not valid hex becomes an empty reply, which SplitReply
// later drops.
std::optional<Bytes> ReplyFromText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return DecodeHex(text).value_or(Bytes{});
}

// A headerless frame counts as answerable at once because Process returns nothing for it; only
// command acknowledgements, weight reports and key reports need the database.
bool AnswersWithoutDatabase(ByteSpan frame) {
  const FrameView view(frame);
  if (!view.HasHeader()) return true;
  if (view.Code() == code::kCommandAck) return false;
  const uint8_t c = view.NormalisedCode();
  return c != code::kWeight && !code::IsKeyReport(c);
}

FrameProcessor::FrameProcessor(Context& ctx, const ConsoleEcho& timing, ReportDb& db, TailerStore& store,
                               SendTailerCounter& counter, BroadcastQueue& broadcast, PendingCommand& pending,
                               Health* health)
    : ctx_(ctx),
      timing_(timing),
      db_(db),
      counter_(counter),
      broadcast_(broadcast),
      pending_(pending),
      duplicates_(store, ctx.log),
      health_(health) {}

Bytes FrameProcessor::ProcessBuf(Bytes frame, FrameSource source) { return Process(std::move(frame), {}, source); }

std::optional<Bytes> FrameProcessor::AnswerAtOnce(Bytes& frame) {
  if (!AnswersWithoutDatabase(frame)) return std::nullopt;
  // Headerless frames take no lock, because Process drops them before the address is read.
  if (!FrameView(frame).HasHeader()) return ProcessBuf(std::move(frame));
  // try_to_lock keeps the caller from waiting: when the address is busy, this returns nullopt
  // instead.
  std::unique_lock held(AddressLock(frame[2]), std::try_to_lock);
  if (!held.owns_lock()) return std::nullopt;
  return Process(std::move(frame), std::move(held), FrameSource::kRadio);
}

FrameProcessor::Arrival FrameProcessor::Count(ByteSpan frame, FrameSource source) {
  // now_s stays 0 without health; it and the address are read only for health records.
  Arrival arrival{source, frame[2], 0};
  if (!health_) return arrival;
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(ctx_.clock.WallNow());
  arrival.now_s = now.time_since_epoch().count();
  // The frame is counted under its raw code byte, before AnswerNew normalises it.
  health_->metrics.frames[frame[3]].Add();
  health_->metrics.last_frame_received.Set(arrival.now_s);
  health_->terminals.Frame(source, arrival.address, arrival.now_s);
  return arrival;
}

Bytes FrameProcessor::Process(Bytes frame, std::unique_lock<std::mutex> held, FrameSource source) {
  const FrameView view(frame);
  if (!view.HasHeader()) return {};
  if (!view.ChecksumOk()) {
    if (health_) {
      health_->metrics.bad_checksums.Add();
      health_->terminals.BadChecksum(source, view.Address());
    }
    return {};
  }
  const uint8_t c = view.Code();
  // Counting happens after the checksum check, so a corrupt frame is counted only as a bad
  // checksum.
  const Arrival arrival = Count(frame, source);
  if (c == code::kCommandAck) {
    EchoAndLogFrame(frame);
    SettleCommandAck(frame);
    return {};
  }
  if (c == code::kBroadcast) {
    // The frame belongs to the broadcast worker once taken.
    if (!broadcast_.TryPut(std::move(frame))) ctx_.log.Error("{}", kBroadcastFull);
    return {};
  }
  // A-code frames are echoed only when the echo is on, and are never logged or answered.
  if (IsACode(c)) {
    if (ctx_.echo.on()) ctx_.echo.Line("A0:\t{} ", SpacedHex(frame));
    return {};
  }
  EchoAndLogFrame(frame);
  // A frame too short for its handler is logged above, but gets no reply and leaves the stored
  // record unchanged.
  if (!FrameShapeFits(frame)) return {};

  // The record is taken before the handlers rewrite byte 3.
  std::unique_lock address_lock = held.owns_lock() ? std::move(held) : std::unique_lock(AddressLock(frame[2]));
  const DuplicateCheck check = duplicates_.duplicateValidate(frame);
  if (health_ && !check.is_new) {
    health_->metrics.duplicates.Add();
    health_->terminals.Repeat(source, arrival.address, arrival.now_s);
  }
  Answer reply = check.is_new ? AnswerNew(frame, arrival) : AnswerRepeated(frame, arrival);
  if (!reply) return {};
  // Because the record is saved only after a reply, a frame left unanswered (for example, after a
  // failed weight store) is still new when sent again.
  duplicates_.saveduplicateValidate(check.key, check.record);
  return std::move(*reply);
}

FrameProcessor::Answer FrameProcessor::AnswerNew(Bytes& frame, const Arrival& arrival) {
  // Byte 3 is rewritten in place to its normalised code for the handlers; the duplicate record was
  // taken before this.
  frame[3] = code::Normalised(frame[3]);
  const uint8_t c = frame[3];
  if (c == code::kWeight) {
    // The acknowledgement goes out only when storing succeeded or there was nothing to store.
    return processKey0(frame, arrival.source).ok() ? Answer(AckReply(frame[2], TailerByte(frame))) : Answer();
  }
  if (code::IsKeyReport(c)) return KeyReply(frame, &arrival);
  if (c == code::kClockRequest) return ClockReply(frame, arrival);
  return {};
}

FrameProcessor::Answer FrameProcessor::AnswerRepeated(Bytes& frame, const Arrival& arrival) {
  ctx_.echo.out().Line("{} duplicateValidate:\t{} ", ctx_.echo.Now(), kRepeated);
  // The switch reads the raw code byte. A repeated weight report is acknowledged without storing,
  // and repeated key reports pass no arrival, so the terminal's key-report health record is not
  // raised again.
  switch (frame[3]) {
    case 0xE0: return AckReply(frame[2], TailerByte(frame));
    case 0xE1:
    case 0xE2:
    case 0xE3:
    case 0xF4:
    case 0xF5: return KeyReply(frame, nullptr);
    case 0xE4:
    case 0xE5: frame[3] = code::Normalised(frame[3]); return KeyReply(frame, nullptr);
    case 0xE8:
    case 0xF8: return ClockReply(frame, arrival);
    default: return {};
  }
}

FrameProcessor::Answer FrameProcessor::KeyReply(ByteSpan frame, const Arrival* first) {
  auto answer = processKey1(frame);
  if (!answer.ok()) return {};
  if (health_ && first) health_->terminals.KeyReport(first->source, first->address);
  return std::move(answer.value());
}

FrameProcessor::Answer FrameProcessor::ClockReply(ByteSpan frame, const Arrival& arrival) {
  // The host's current clock decides this, not the frame; outside the packable years no reply is
  // built.
  if (!ClockFitsReply(LocalTm(ctx_.clock.WallNow()))) return {};
  if (health_) health_->terminals.ClockReply(arrival.source, arrival.address, arrival.now_s);
  return getF8(frame[2], frame[4]);
}

bool FrameProcessor::ClockFitsReply(const struct tm& local) {
  const int year = local.tm_year + 1900;
  const bool fits = year >= kClockFirstYear && year <= kClockLastYear;
  // clock_unset_ is true while the clock is out of range; when the flag already agrees with the
  // current state, nothing is logged.
  if (fits == !clock_unset_.load(std::memory_order_relaxed)) return fits;
  if (clock_unset_.exchange(!fits) == !fits) return fits;  // another frame logged it
  // Only the thread whose exchange flipped the flag gets here, so each transition is logged once.
  if (fits) {
    ctx_.log.Info("clock: the host's clock reads {} again; clock requests are answered", year);
  } else {
    ctx_.log.Error("clock: the host's clock reads {}, outside {}-{}; clock requests are not answered until it is set",
                   year, kClockFirstYear, kClockLastYear);
  }
  return fits;
}

void FrameProcessor::EchoAndLogFrame(ByteSpan frame) {
  const std::string hex = SpacedHex(frame);
  ctx_.echo.Line("I:\t{} ", hex);
  ctx_.log.Info("I:\t{} ", hex);
}

// A command acknowledgement retires the pending command when the low five
// bits of the addresses agree.
void FrameProcessor::SettleCommandAck(ByteSpan frame) {
  const PendingCommand::Command command = pending_.GetCommand();
  if (command.frame.size() < 6) return;  // also a command that did not decode
  // For example, a command addressed 0x21 and an acknowledgement from 0x01 agree in their low five
  // bits.
  if ((command.frame[2] & 0x1F) != (frame[2] & 0x1F)) return;
  delcommop(command.text);
}

Status FrameProcessor::delcommop(const std::string& command) {
  Status s = db_.DeleteCommand(command);
  // On a failed delete the pending command stays, so the next matching acknowledgement tries
  // again.
  if (s.ok()) pending_.Set("");
  return s;
}

Status FrameProcessor::processKey0(ByteSpan frame, FrameSource source) {
  const auto start = ctx_.clock.Now();
  Status result;
  // Both the normalised and the raw weight code are accepted; any other frame returns ok without
  // storing.
  if (frame.size() >= kMinDeviceFrame && (frame[3] == code::kWeight || frame[3] == 0xE0)) {
    const std::vector<WeightReading> readings = WeightRecords(frame);
    // With no readings, the result stays ok, so the frame is still acknowledged.
    if (!readings.empty()) result = db_.StoreWeights(frame[2], readings);
    if (!result.ok()) {
      // An error already marked as reported is not logged again here.
      if (!result.reported()) ctx_.log.Error("{} ", result.message());
    } else if (health_) {
      health_->terminals.Readings(source, frame[2], static_cast<uint32_t>(readings.size()));
    }
  }
  // The timing line is printed whether or not storing succeeded.
  PrintTiming("processKey0", start);
  return result;
}

Result<std::optional<Bytes>> FrameProcessor::processKey1(ByteSpan frame) {
  const auto start = ctx_.clock.Now();
  // A short frame yields an empty answer, which KeyReply turns into no reply.
  if (frame.size() < kKeyReportMinSize) return {};
  const KeyReport report = DecodeKeyReport(frame);
  // A failed weight store does not stop the button lookup; only a NewButton failure fails the
  // report.
  if (Status s = db_.StoreWeight(report.address, {report.time, report.value2}); !s.ok() && !s.reported()) {
    ctx_.log.Error("{} ", s.message());
  }
  auto answer = db_.NewButton(report);
  if (!answer.ok()) return Result<std::optional<Bytes>>::Fail(std::move(answer.status));
  // When NewButton gives no text, there is no reply and no timing line.
  if (!answer.value()) return {};
  PrintTiming("processKey1", start);
  return {ReplyFromText(*answer.value()), {}};
}

Bytes FrameProcessor::getF8(uint8_t address, uint8_t /*unused*/) {
  const struct tm local = LocalTm(ctx_.clock.WallNow());
  // The reply's tailer comes from the send tailer counter, not from the request frame.
  return BuildClockReply(address, local, counter_.getSendTailer());
}

void FrameProcessor::PrintTiming(const char* label, Clock::TimePoint start) {
  if (!timing_.on()) return;
  // The time is measured in milliseconds on ctx_.clock.Now(); for example, the line reads
  // "processKey1================= 12".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock.Now() - start).count();
  timing_.out().Line("{}================= {}", label, ms);
}

}  // namespace hav
