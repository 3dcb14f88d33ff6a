/*
 * Tests the per-address duplicate record, which is the tailer followed by the normalised code. The
 * processor saves it after answering a frame and compares the next frame of that address against
 * it. A match prints the 重复数据 line. The first frame of an address, a record of zeros, a damaged
 * record and an unreadable store all leave the frame new. Records live in the TailerStore on disk
 * and outlast the processor that wrote them.
 */
#include "protocol/duplicate.h"

#include <gtest/gtest.h>

#include "protocol/device_frame.h"
#include "protocol/protocol_fixture.h"

namespace hav::testing {
namespace {

TEST(DuplicateRecord, TailerAndNormalisedCode) {
  // E1 and F1 both normalise to 0xF1, so a report sent under either code matches the record left
  // by the other.
  EXPECT_EQ(MakeDuplicateRecord(MakeFrame(5, 0xE1, {}, 0x21)), (DuplicateRecord{0x21, 0xF1}));
  EXPECT_EQ(MakeDuplicateRecord(MakeFrame(5, 0xF1, {}, 0x21)), (DuplicateRecord{0x21, 0xF1}));
  EXPECT_EQ(MakeDuplicateRecord(MakeFrame(5, 0x10, {}, 0x21)), (DuplicateRecord{0x21, 0x20}));
  // L outside the frame: tailer 0.
  EXPECT_EQ(MakeDuplicateRecord(Bytes{0x7E, 0x09, 0x05, 0xF1}), (DuplicateRecord{0x00, 0xF1}));
}

// The first answered frame of an address saves its own record, so the
// retransmission of that very frame is recognised and not stored again.
TEST_F(ProtocolTest, FirstFrameOfAnAddressSavesItsRealRecord) {
  const Bytes frame = MakeFrame(7, 0xF0, WeightRecordBytes(), 0x31);
  EXPECT_EQ(Process(frame), EncodeHex(AckReply(7, 0x31)));
  EXPECT_EQ(Record(7), (Bytes{0x31, 0xF0}));
  EXPECT_EQ(Process(frame), "");
  EXPECT_EQ(db.stored_reports.size(), 1u);
}

TEST_F(ProtocolTest, NewOrRepeatedBySequence) {
  struct Step {
    uint8_t code, tailer;
    bool repeated;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"E1 then F1, same tailer", {{0xE1, 0x21, false}, {0xF1, 0x21, true}}},
      {"same code, other tailer", {{0xF4, 0x21, false}, {0xF4, 0x22, false}}},
      {"same tailer, other code", {{0xF1, 0x21, false}, {0xF2, 0x21, false}}},
      {"repeat answered twice", {{0xF4, 0x21, false}, {0xF4, 0x21, true}, {0xF4, 0x21, true}}},
  };
  uint8_t addr = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh address, so no record from an earlier case can match.
    ++addr;
    for (const Step& s : c.steps) {
      const size_t printed = out.Captured().size();
      const size_t calls = db.key_reports.size();
      Process(MakeFrame(addr, s.code, KeyPayload(), s.tailer));
      // The search starts at the output length before this step, so duplicate lines from earlier
      // steps are not counted.
      EXPECT_EQ(out.Captured().find("重复数据", printed) != std::string::npos, s.repeated);
      // A repeated 0xF1 skips NewButton, but a repeated 0xF4 still reaches it, so the expected
      // call count depends on the code.
      EXPECT_EQ(db.key_reports.size(), calls + (s.repeated && s.code == 0xF1 ? 0 : 1));
    }
  }
}

TEST_F(ProtocolTest, ZeroRecordNeverMatches) {
  SetRecord(5, {0x00, 0x00});
  // The frame is acknowledged and nothing is printed, so no duplicate line was reported.
  EXPECT_EQ(Process(MakeFrame(5, 0xF0, {}, 0x00)), EncodeHex(AckReply(5, 0x00)));
  EXPECT_EQ(out.Captured(), "");
  SetRecord(6, {0x01});  // damaged: too short to be a record
  EXPECT_EQ(Process(MakeFrame(6, 0xF0, {}, 0x01)), EncodeHex(AckReply(6, 0x01)));
}

TEST_F(ProtocolTest, RecordsSurviveARestart) {
  const Bytes frame = MakeFrame(5, 0xF1, KeyPayload(), 0x21);
  EXPECT_NE(Process(frame), "");
  // The store is closed first, so the second TailerStore opens the same file afresh and must find
  // the record there.
  ASSERT_TRUE(store.CloseAll().ok());

  TailerStore reopened(clock);
  reopened.SetPath(store.path());
  SendTailerCounter counter2(reopened, *log);
  FrameProcessor again(ctx, timing, db, reopened, counter2, broadcast, pending);
  EXPECT_EQ(EncodeHex(again.ProcessBuf(frame)), "");
  EXPECT_EQ(db.key_reports.size(), 1u);
}

TEST_F(ProtocolTest, UnreadableStoreMakesFramesNewWithTwoEntries) {
  // The path runs through a regular file, so every open fails with Not a directory, and the frame
  // is still answered as new.
  store.SetPath(dir.File("plain-file/rectailer"));
  WriteFileBytes(dir.File("plain-file"), Bytes{0x00});
  const Bytes frame = MakeFrame(5, 0xF0, {}, 0x01);
  EXPECT_EQ(Process(frame), EncodeHex(AckReply(5, 0x01)));
  const std::string log_text = LogText();
  // The failed read, then the failed save of the record.
  EXPECT_NE(log_text.find(store.path() + " open " + store.path() + ": Not a directory\r\n"), std::string::npos);
  EXPECT_NE(log_text.find("\nopen " + store.path() + ": Not a directory \r\n"), std::string::npos);
}

}  // namespace
}  // namespace hav::testing
