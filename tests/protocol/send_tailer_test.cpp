/*
 * Tests getSendTailer, which advances a counter kept in the store under kKey and returns 1 through
 * 15 and then 0. It picks up from any value already stored, still hands out its value when the
 * store cannot be written, and is shared with processor.getF8, which puts the value at byte 8 of
 * its frame.
 */
#include "protocol/send_tailer.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "protocol/protocol_fixture.h"

namespace hav::testing {
namespace {

TEST_F(ProtocolTest, CounterStartsAtOneAndWrapsAfterFifteen) {
  EXPECT_EQ(counter.getSendTailer(), 1);
  EXPECT_EQ(store.Get(SendTailerCounter::kKey).value(), Bytes{0x01});
  for (int want = 2; want <= 15; ++want) EXPECT_EQ(counter.getSendTailer(), want);
  // After 15 comes 0: the stored value plus one, taken modulo 16.
  EXPECT_EQ(counter.getSendTailer(), 0);
  EXPECT_EQ(counter.getSendTailer(), 1);
}

TEST_F(ProtocolTest, CounterContinuesFromTheStoredValue) {
  ASSERT_TRUE(store.Set(SendTailerCounter::kKey, Bytes{0x0F}).ok());
  // 0x0F plus one is 16, which is returned as 0.
  EXPECT_EQ(counter.getSendTailer(), 0);
  ASSERT_TRUE(store.Set(SendTailerCounter::kKey, Bytes{0xFF}).ok());  // wraps past 255 to 0, not 16
  EXPECT_EQ(counter.getSendTailer(), 0);
}

TEST_F(ProtocolTest, CounterWriteFailureIsLoggedAndTheValueStillUsed) {
  // A plain file used as the store's directory makes every open fail with "Not a directory".
  WriteFileBytes(dir.File("plain-file"), Bytes{0x00});
  store.SetPath(dir.File("plain-file/rectailer"));
  EXPECT_EQ(counter.getSendTailer(), 1);
  // The failed write never stores the advance, so the next call starts from the same
  // nothing-stored state and returns 1 again.
  EXPECT_EQ(counter.getSendTailer(), 1);
  const std::string entry = "open " + store.path() + ": Not a directory \r\n";
  EXPECT_EQ(LogText(), entry + entry);
}

TEST_F(ProtocolTest, ClockReplyAndCommandPollShareOneCounter) {
  EXPECT_EQ(processor.getF8(5, 0x00)[8], 1);
  // getF8 took 1, so the counter's next value is 2.
  EXPECT_EQ(counter.getSendTailer(), 2);
  EXPECT_EQ(processor.getF8(5, 0xFF)[8], 3);
}

// Callers on several threads never get the same value from the same stored
// value: the k-th advance returns k mod 16, whatever the interleaving.
TEST_F(ProtocolTest, ConcurrentAdvancesAreOneStepEach) {
  // 4 × 400 = 1600 calls, so each of the 16 values must turn up exactly 100 times.
  constexpr int kThreads = 4, kCalls = 400;
  std::vector<std::map<int, int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        ++seen[t][counter.getSendTailer()];
        // The reader's run may end meanwhile and close the store.
        if (t == 0 && i % 50 == 0) {
          // The counter must go on from the stored value after the store has been closed under it.
          EXPECT_TRUE(store.CloseAll().ok());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::map<int, int> total;
  for (const auto& m : seen) {
    for (auto [v, n] : m) total[v] += n;
  }
  constexpr int kAll = kThreads * kCalls;
  for (int v = 0; v < 16; ++v) EXPECT_EQ(total[v], kAll / 16) << v;
  // 1600 mod 16 = 0, so the byte stored last is 0x00.
  EXPECT_EQ(store.Get(SendTailerCounter::kKey).value(), Bytes{static_cast<uint8_t>(kAll % 16)});
}

}  // namespace
}  // namespace hav::testing
