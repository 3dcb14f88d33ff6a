// Frame processing: ProcessBuf checks one terminal frame, sorts it by command
// code, tells new frames from repeated ones, has reports stored, answers clock
// requests, settles command acknowledgements and hands broadcast frames on.
// It returns the reply text for the terminal ("" for no reply).
//
// Called by frame dispatch (one task per frame) and by the MQTT bridge, which
// may process a frame of a terminal while that terminal's radio frame is being
// processed. Safe to call concurrently: it keeps no state of its own,
// everything it shares (store, counter, queue, pending command, log, consoles,
// database) is thread-safe, and the duplicate check of a frame, its handling
// and the save of its record run under a lock of the terminal's address, so
// two frames of one address never both count as new.
#pragma once

#include <array>
#include <mutex>
#include <string>

#include "protocol/duplicate.h"
#include "protocol/report_db.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/hex.h"
#include "util/link_state.h"
#include "util/status.h"

namespace hav {

struct Health;
class SendTailerCounter;
class TailerStore;

class FrameProcessor {
 public:
  static constexpr const char* kBroadcastFull = "BroadcastBuf通道已满";
  static constexpr const char* kRepeated = "重复数据";

  FrameProcessor(Context& ctx, ReportDb& db, TailerStore& store, SendTailerCounter& counter,
                 BroadcastQueue& broadcast, PendingCommand& pending, Health* health = nullptr);

  // The reply text for `frame`, or "" for none. Never fails: every failure
  // inside ends in "". Frames shorter than their handler reads get "".
  std::string ProcessBuf(Bytes frame);

  // Weight report: stores all its records in one step. Error when any record
  // was not stored (then none is).
  Status processKey0(ByteSpan frame);
  // Key report: the database's reply text ("" for none); the error is set
  // only when ProcNewButton failed.
  Result<std::string> processKey1(ByteSpan frame);
  // The 10-byte clock reply for `address`; advances the send tailer counter.
  // The second byte has no effect.
  Bytes getF8(uint8_t address, uint8_t unused);
  // Deletes an acknowledged command and, on success, clears PendingCommand.
  Status delcommop(const std::string& command);

 private:
  void EchoAndLogFrame(ByteSpan frame);
  void SettleCommandAck(ByteSpan frame);
  std::string AnswerNew(Bytes& frame);
  std::string AnswerRepeated(Bytes& frame);
  std::string ClockReplyText(ByteSpan frame);
  std::string ConsoleNow();
  void PrintTiming(const char* label, Clock::TimePoint start);

  Context& ctx_;
  ReportDb& db_;
  SendTailerCounter& counter_;
  BroadcastQueue& broadcast_;
  PendingCommand& pending_;
  DuplicateSuppressor duplicates_;
  Health* health_;  // counts frames by code, bad checksums and repeats
  // One lock per terminal address (0-29 each its own; others share by the
  // low five bits).
  std::array<std::mutex, 32> address_locks_;
};

}  // namespace hav
