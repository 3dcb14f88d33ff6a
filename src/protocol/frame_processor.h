// Frame processing: ProcessBuf checks one terminal frame, sorts it by command
// code, tells new frames from repeated ones, has reports stored, answers clock
// requests, settles command acknowledgements and hands broadcast frames on.
// It returns the reply for the terminal (no bytes for no reply).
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
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "linkstate/link_state.h"
#include "log/context.h"
#include "metrics/terminals.h"
#include "protocol/duplicate.h"
#include "protocol/report_db.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/status.h"

namespace hav {

class ConsoleEcho;
struct Health;
class SendTailerCounter;
class TailerStore;

// The reply the database gives as text, decoded once as it comes in. An empty
// text is no reply; a text that does not decode as hexadecimal (odd length,
// other characters) is a reply without bytes: nothing is sent, but the frame
// counts as answered.
std::optional<Bytes> ReplyFromText(std::string_view text);

// True when ProcessBuf handles `frame` without a call to the database: every
// frame but weight and key reports (first send or repeat) and command
// acknowledgements. Judged on the code alone; ProcessBuf still checks the rest.
bool AnswersWithoutDatabase(ByteSpan frame);

// The years a clock reply can carry: its year field holds the year less 2000
// in six bits. A board without a real-time clock boots at 1970; answering
// then would set every terminal's clock (and stamp its later readings) wrong,
// so a clock request is left unanswered and the terminal asks again.
inline constexpr int kClockFirstYear = 2000;
inline constexpr int kClockLastYear = 2063;

class FrameProcessor {
 public:
  static constexpr const char* kBroadcastFull = "BroadcastBuf通道已满";
  static constexpr const char* kRepeated = "重复数据";

  // Frame dumps are echoed through ctx.echo (Showlog); `timing` prints the
  // timing lines of the report handlers (standard error and ShowXormlog).
  FrameProcessor(Context& ctx, const ConsoleEcho& timing, ReportDb& db, TailerStore& store, SendTailerCounter& counter,
                 BroadcastQueue& broadcast, PendingCommand& pending, Health* health = nullptr);

  // The reply for `frame` (device frames, checksum placeholders last), or no
  // bytes for none. Never fails: every failure inside ends in no bytes.
  // Frames shorter than their handler reads get none. `source` is where the
  // frame came from, for the terminal's own counts.
  Bytes ProcessBuf(Bytes frame, FrameSource source = FrameSource::kRadio);
  // ProcessBuf on the radio reader's own thread, only where it cannot wait:
  // for a frame AnswersWithoutDatabase picks, while no other frame of its
  // address is in progress (an MQTT frame of the terminal holds the
  // address's lock through its database calls). Otherwise nothing is done,
  // the frame is left as it is, and the result is empty: a worker's turn.
  std::optional<Bytes> AnswerAtOnce(Bytes& frame);

  // Weight report: stores all its records in one step. Error when any record
  // was not stored (then none is); the records stored count for the terminal.
  Status processKey0(ByteSpan frame, FrameSource source = FrameSource::kRadio);
  // Key report: the database's reply, decoded from its text (ReplyFromText);
  // the error is set only when ProcNewButton failed.
  Result<std::optional<Bytes>> processKey1(ByteSpan frame);
  // The 10-byte clock reply for `address`; advances the send tailer counter.
  // The second byte has no effect.
  Bytes getF8(uint8_t address, uint8_t unused);
  // Deletes an acknowledged command and, on success, clears PendingCommand.
  Status delcommop(const std::string& command);

 private:
  // A frame with a valid checksum: where it came from and when (Unix time).
  struct Arrival {
    FrameSource source;
    uint8_t address;
    int64_t now_s;
  };
  // ProcessBuf under the address's lock, taken here unless `held` owns it.
  Bytes Process(Bytes frame, std::unique_lock<std::mutex> held, FrameSource source);
  Arrival Count(ByteSpan frame, FrameSource source);
  std::mutex& AddressLock(uint8_t address) { return address_locks_[address % address_locks_.size()]; }
  void EchoAndLogFrame(ByteSpan frame);
  void SettleCommandAck(ByteSpan frame);
  // A reply, possibly without bytes (a database text that does not decode),
  // or none; only a reply saves the frame's duplicate record.
  using Answer = std::optional<Bytes>;
  Answer AnswerNew(Bytes& frame, const Arrival& arrival);
  Answer AnswerRepeated(Bytes& frame, const Arrival& arrival);
  // A key report counts as stored for its terminal only on its first send
  // (`first`): a repeat is counted as a repeat.
  Answer KeyReply(ByteSpan frame, const Arrival* first);
  // The clock reply, or none while the host's clock reads a year the reply
  // cannot carry (see kClockYears).
  Answer ClockReply(ByteSpan frame, const Arrival& arrival);
  bool ClockFitsReply(const struct tm& local);
  void PrintTiming(const char* label, Clock::TimePoint start);

  Context& ctx_;
  const ConsoleEcho& timing_;
  ReportDb& db_;
  SendTailerCounter& counter_;
  BroadcastQueue& broadcast_;
  PendingCommand& pending_;
  DuplicateSuppressor duplicates_;
  Health* health_;  // counts frames by code, bad checksums and repeats, also by terminal
  // Set while clock requests go unanswered for an unset host clock, so that
  // the episode is logged once at its start and once at its end.
  std::atomic<bool> clock_unset_{false};
  // One lock per terminal address (0-29 each its own; others share by the
  // low five bits).
  std::array<std::mutex, 32> address_locks_;
};

}  // namespace hav
