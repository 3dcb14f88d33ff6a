// Everything frame processing needs, built over test doubles: the consoles
// with their Showlog and ShowXormlog switches (off until a test turns them on), a
// service log in a temporary directory, in-memory consoles, a FakeClock at a
// fixed local time, a real TailerStore and a FakeReportDb.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "linkstate/link_state.h"
#include "log/console_echo.h"
#include "log/context.h"
#include "log/service_log.h"
#include "protocol/fake_report_db.h"
#include "protocol/frame_processor.h"
#include "protocol/send_tailer.h"
#include "store/tailer_store.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav::testing {

// A frame 7E L addr code payload tailer checksum, L = 4 + payload size.
Bytes MakeFrame(uint8_t address, uint8_t code, const Bytes& payload, uint8_t tailer);
// The frame with its last byte set to the checksum of the others.
Bytes WithChecksum(Bytes frame);
// A 12-byte key-report payload (bytes 4..15).
Bytes KeyPayload();
// One 7-byte weight record.
Bytes WeightRecordBytes(uint8_t b0 = 0x60, uint8_t b1 = 0xDE, uint8_t b2 = 0xA5, uint8_t b3 = 0x1E, uint8_t hi = 0x04,
                        uint8_t lo = 0xD2, uint8_t flags = 0x20);
// Local time of the fake clock in every protocol test: 2024-03-15 10:20:30.
std::chrono::system_clock::time_point FixedWallTime();

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest();

  std::string Process(const Bytes& frame) { return EncodeHex(processor.ProcessBuf(frame)); }
  // Showlog: frame dumps on standard output.
  void ShowLog(bool on) { echo = ConsoleEcho(on, out, clock); }
  // ShowXormlog: timing lines of the report handlers on standard error.
  void ShowTiming(bool on) { timing = ConsoleEcho(on, err, clock); }
  // Service log contents without the "[time] " stamps.
  std::string LogText() const;
  std::optional<Bytes> Record(uint8_t address);
  void SetRecord(uint8_t address, Bytes record);

  TempDir dir;
  std::unique_ptr<ServiceLog> log = std::make_unique<ServiceLog>(dir.File("Plog.log"), false);
  Console out, err;
  FakeClock clock;
  ConsoleEcho echo{false, out, clock};
  ConsoleEcho timing{false, err, clock};
  Context ctx{*log, echo, clock};
  TailerStore store{clock};
  SendTailerCounter counter{store, *log};
  BroadcastQueue broadcast{kQueueCapacity};
  PendingCommand pending;
  FakeReportDb db;
  FrameProcessor processor{ctx, timing, db, store, counter, broadcast, pending};
};

}  // namespace hav::testing
