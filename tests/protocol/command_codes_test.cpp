// Every command code, as a new frame and as a repeated one: the reply, what
// reaches the database, and the duplicate record left behind.
#include <gtest/gtest.h>

#include "protocol/device_frame.h"
#include "protocol/duplicate.h"
#include "protocol/protocol_fixture.h"
#include "util/time_format.h"

namespace hav::testing {
namespace {

// The answer ProcessBuf should give: none, an acknowledgement, the database double's button
// answer, or the clock reply.
enum class Reply { kNone, kAck, kKey, kClock };

// The two key codes default to 0 and are checked only when the matching Reply is kKey.
struct CodeCase {
  uint8_t code;
  Reply on_new;
  Reply on_repeat;
  uint8_t key_code_new = 0;     // code ProcNewButton gets for a new frame
  uint8_t key_code_repeat = 0;  // ... for a repeated frame
};

// Names each instance by its code as two upper-case hex digits; for example, code 0xE1 gives "E1".
std::string Name(const ::testing::TestParamInfo<CodeCase>& info) { return fmt::format("{:02X}", info.param.code); }

constexpr uint8_t kAddr = 0x05;
constexpr uint8_t kTailer = 0x3A;

class CommandCodeTest : public ProtocolTest, public ::testing::WithParamInterface<CodeCase> {
 protected:
  // The payload follows the normalised code: a weight record for the F0 group, the single byte
  // 0x99 for the F8 group, and the key payload for everything else.
  Bytes FrameFor(uint8_t c) {
    const uint8_t f = NormalisedCode(c);
    if (f == 0xF0) return MakeFrame(kAddr, c, WeightRecordBytes(), kTailer);
    if (f == 0xF8) return MakeFrame(kAddr, c, {0x99}, kTailer);
    return MakeFrame(kAddr, c, KeyPayload(), kTailer);
  }
  std::string Expected(Reply r) {
    switch (r) {
      case Reply::kNone: return "";
      case Reply::kAck: return EncodeHex(AckReply(kAddr, kTailer));
      // Expects the button answer set on the database double; the dereferences assume the fixture
      // has set it.
      case Reply::kKey: return *db.button_answer.value();
      // The clock reply is built from the fixture's fixed wall time converted to local time, so
      // the expected text does not depend on when the test runs.
      case Reply::kClock: return EncodeHex(BuildClockReply(kAddr, LocalTm(FixedWallTime()), 1));
    }
    return "?";
  }
  // A key reply requires exactly one key report, carrying the given code. Any other reply requires
  // that no key report was made.
  void ExpectKeyCall(Reply r, uint8_t code) {
    if (r == Reply::kKey) {
      ASSERT_EQ(db.key_reports.size(), 1u);
      EXPECT_EQ(db.key_reports[0].code, code);
    } else {
      EXPECT_TRUE(db.key_reports.empty());
    }
  }
};

// For a new frame, exactly one report is stored, and only for F0-group codes. The duplicate record
// {tailer, normalised code} is left only when the frame was answered.
TEST_P(CommandCodeTest, NewFrame) {
  const CodeCase& c = GetParam();
  EXPECT_EQ(Process(FrameFor(c.code)), Expected(c.on_new));
  ExpectKeyCall(c.on_new, c.key_code_new);
  EXPECT_EQ(db.stored_reports.size(), NormalisedCode(c.code) == 0xF0 ? 1u : 0u);
  // Only an answered frame leaves its record.
  std::optional<Bytes> want;
  if (c.on_new != Reply::kNone) want = Bytes{kTailer, NormalisedCode(c.code)};
  EXPECT_EQ(Record(kAddr), want);
}

// Seeding the record first makes the frame a repeat. Nothing is stored, the record stays the same,
// and the console shows the duplicate notice, whatever the reply.
TEST_P(CommandCodeTest, RepeatedFrame) {
  const CodeCase& c = GetParam();
  const Bytes record = {kTailer, NormalisedCode(c.code)};
  SetRecord(kAddr, record);
  EXPECT_EQ(Process(FrameFor(c.code)), Expected(c.on_repeat));
  ExpectKeyCall(c.on_repeat, c.key_code_repeat);
  EXPECT_TRUE(db.stored_reports.empty());
  EXPECT_EQ(Record(kAddr), record);
  EXPECT_NE(out.Captured().find("duplicateValidate:\t重复数据 \n"), std::string::npos);
}

// From the rows: F0 and F1-F3 go unanswered when repeated, while E0 and E1-E3 are answered again.
// For example, E1 reports key code F1 when new but E1 when repeated, and E4 reports F4 both times.
INSTANTIATE_TEST_SUITE_P(
    ProcessBuf, CommandCodeTest,
    ::testing::Values(
        CodeCase{0xF0, Reply::kAck, Reply::kNone}, CodeCase{0xE0, Reply::kAck, Reply::kAck},
        CodeCase{0xF1, Reply::kKey, Reply::kNone, 0xF1}, CodeCase{0xF2, Reply::kKey, Reply::kNone, 0xF2},
        CodeCase{0xF3, Reply::kKey, Reply::kNone, 0xF3}, CodeCase{0xE1, Reply::kKey, Reply::kKey, 0xF1, 0xE1},
        CodeCase{0xE2, Reply::kKey, Reply::kKey, 0xF2, 0xE2}, CodeCase{0xE3, Reply::kKey, Reply::kKey, 0xF3, 0xE3},
        CodeCase{0xF4, Reply::kKey, Reply::kKey, 0xF4, 0xF4}, CodeCase{0xF5, Reply::kKey, Reply::kKey, 0xF5, 0xF5},
        CodeCase{0xE4, Reply::kKey, Reply::kKey, 0xF4, 0xF4}, CodeCase{0xE5, Reply::kKey, Reply::kKey, 0xF5, 0xF5},
        CodeCase{0xF8, Reply::kClock, Reply::kClock}, CodeCase{0xE8, Reply::kClock, Reply::kClock},
        CodeCase{0xE6, Reply::kNone, Reply::kNone}, CodeCase{0xE7, Reply::kNone, Reply::kNone},
        CodeCase{0xE9, Reply::kNone, Reply::kNone}, CodeCase{0xEF, Reply::kNone, Reply::kNone},
        CodeCase{0xF6, Reply::kNone, Reply::kNone}, CodeCase{0xFF, Reply::kNone, Reply::kNone},
        CodeCase{0x10, Reply::kNone, Reply::kNone}, CodeCase{0x00, Reply::kNone, Reply::kNone},
        CodeCase{0xB1, Reply::kNone, Reply::kNone}),
    Name);

// The dispatcher answers the frames AnswersWithoutDatabase picks on the
// reader's own thread, so one that reached the database there would stall
// reading. Every code, new and repeated, with a pending command for the
// address so that an acknowledgement would delete it.
TEST_F(ProtocolTest, FramesAnsweredWithoutTheDatabaseNeverCallIt) {
  // The sum of every database interaction the double counts; any growth means the database was
  // touched.
  auto calls = [&] {
    return db.store_weights_calls + db.single_weights.size() + db.key_reports.size() + db.deleted.size();
  };
  for (int c = 0; c <= 0xFF; ++c) {
    const uint8_t code = static_cast<uint8_t>(c);
    const uint8_t f = NormalisedCode(code);
    // The expected split uses the F0 and F1-F5 groups by normalised code, plus the raw code A4.
    // Every other code must be answered without the database.
    const bool uses_db = f == 0xF0 || (f >= 0xF1 && f <= 0xF5) || code == 0xA4;
    const Bytes frame = WithChecksum(MakeFrame(kAddr, code, f == 0xF0 ? WeightRecordBytes() : KeyPayload(), kTailer));
    EXPECT_EQ(AnswersWithoutDatabase(frame), !uses_db) << std::hex << c;
    if (uses_db) continue;
    for (bool repeated : {false, true}) {
      // The pending command for kAddr is set again before each run, so that an acknowledgement
      // deleting it would show up in the deleted count.
      pending.Set("7e05" + fmt::format("{:02x}", kAddr) + "a40100");
      if (repeated) SetRecord(kAddr, {kTailer, f});
      const auto before = calls();
      Process(frame);
      EXPECT_EQ(calls(), before) << std::hex << c << (repeated ? " repeated" : " new");
    }
  }
  // A two-byte frame is also classed as answerable without the database.
  EXPECT_TRUE(AnswersWithoutDatabase(Bytes{0x7E, 0x03}));  // too short to be anything
}

}  // namespace
}  // namespace hav::testing
