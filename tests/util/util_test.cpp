/*
 * Tests the hex helpers, BoundedQueue's non-blocking, timed, quiet and blocking puts and takes,
 * and the text Console builds, read back through Captured.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util/bounded_queue.h"
#include "util/console.h"
#include "util/hex.h"

namespace hav {
namespace {

TEST(Hex, EncodesLowerDecodesEitherCaseAndRendersSpaced) {
  Bytes b{0x7E, 0x04, 0x05, 0x10, 0x01, 0x67};
  EXPECT_EQ(EncodeHex(b), "7e0405100167");
  EXPECT_EQ(DecodeHex("7E0405100167"), b);
  EXPECT_EQ(DecodeHex("7e0405100167"), b);
  EXPECT_EQ(SpacedHex(b), "7E 04 05 10 01 67");
  EXPECT_EQ(SpacedHex(Bytes{}), "");
}

TEST(Hex, RejectsOddLengthAndNonHexDigits) {
  EXPECT_FALSE(DecodeHex("7e0"));
  EXPECT_FALSE(DecodeHex("7g"));
  // Decoding does not skip blanks, and an empty string decodes to empty bytes rather than failing.
  EXPECT_FALSE(DecodeHex(" 7e"));
  EXPECT_EQ(DecodeHex(""), Bytes{});
}

TEST(BoundedQueue, TryPutReportsFullWithoutWaiting) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_FALSE(q.PutFor(3, std::chrono::milliseconds(1)));
  EXPECT_EQ(q.Take(), 1);
  EXPECT_TRUE(q.TryPut(3));
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), 3);
  EXPECT_FALSE(q.TryTake());
}

TEST(BoundedQueue, QuietPutIsTakenAfterWakeAndReportsFull) {
  BoundedQueue<int> q(1);
  // The consumer may already be blocked in Take when the quiet put arrives; the test wakes it with
  // Wake before joining.
  std::thread consumer([&] { EXPECT_EQ(q.Take(), 7); });
  EXPECT_TRUE(q.TryPutQuietly(7));
  q.Wake();
  consumer.join();
  EXPECT_TRUE(q.TryPutQuietly(8));
  EXPECT_FALSE(q.TryPutQuietly(9));
  EXPECT_EQ(q.TryTake(), 8);
}

TEST(BoundedQueue, BlockingPutWaitsForATake) {
  StopSignal slot(1);
  slot.Put(1);
  // With the one slot taken, this second Put can finish only after the main thread's Take frees
  // it.
  std::thread producer([&] { slot.Put(2); });
  EXPECT_EQ(slot.Take(), 1);
  producer.join();
  EXPECT_EQ(slot.TryTake(), 2);
}

TEST(Console, PrintlnSeparatesValuesWithSingleBlanks) {
  Console c;
  c.Println("GetT error:", std::string("boom"));
  // An empty first value still gets its separating blank, giving the leading space in " x".
  c.Println("", "x");
  EXPECT_EQ(c.Captured(), "GetT error: boom\n x\n");
}

TEST(Console, LineFormatsAndAddsTheLineBreakOnce) {
  Console c;
  // Placeholders are filled in order and the line break is appended after the text, trailing
  // blanks included.
  c.Line("{} duplicateValidate:\t{} ", "2024-03-15 10:20:30", "重复数据");
  c.Line("O:\t{} \r", "7E 04");  // a text that ends in CR keeps it before the break
  EXPECT_EQ(c.Captured(), "2024-03-15 10:20:30 duplicateValidate:\t重复数据 \nO:\t7E 04 \r\n");
}

}  // namespace
}  // namespace hav
