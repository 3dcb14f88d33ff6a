/*
 * Tests the dispatcher, the busy-address set and the worker pool against a LinkWorld with a fake
 * clock and an in-memory send queue. Each frame goes to a process function, and its reply is
 * queued to the frame's sender. The frame's address stays claimed in BusyAddresses until
 * processing ends, and lost frames are counted through a callback as busy or slow. dispatchFrame
 * runs on the test thread, while Dispatch hands frames to pool workers, so results are read only
 * after WaitIdle.
 */
#include "link/frame_dispatch.h"

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/link_helpers.h"
#include "link/serial_reader.h"
#include "support/send_request_text.h"

namespace hav {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LinkWorld;
using testing::Request;
using testing::TextBytes;

const std::string kDestText = "0013a20040b51234";
const RadioAddress kDest = *testing::AddressOf(kDestText);
const RadioAddress kZero{};
const std::string kZeroText(16, '0');

// The address sits at index 2; for example FrameFrom(5) is 7E 03 05 A0 00. Index 4 is left free so
// that tests can tell frames to one address apart.
Bytes FrameFrom(uint8_t address) { return {0x7E, 0x03, address, 0xA0, 0x00}; }

class DispatchTest : public ::testing::Test {
 protected:
  // Passes no at-once answer (nullptr). The loss callback counts kAddressBusy in lost_busy and
  // every other loss in lost_slow.
  FrameDispatcher Make(ProcessBufFn fn) {
    return FrameDispatcher(
        w.ctx, w.queue, busy, std::move(fn), BusyAddresses::kAddresses, StartThread, nullptr,
        [this](DispatchLoss loss) { ++(loss == DispatchLoss::kAddressBusy ? lost_busy : lost_slow); });
  }
  LinkWorld w;
  BusyAddresses busy;
  std::atomic<int> lost_busy{0}, lost_slow{0};
};

TEST_F(DispatchTest, DropsShortFramesAndHighAddressesWithoutARecord) {
  int calls = 0;
  auto d = Make([&](Bytes) {
    ++calls;
    return TextBytes("7e03");
  });
  // A three-byte frame, an empty frame and addresses 30 and 0xFF never reach the process function,
  // and no log record is written for them.
  const Bytes dropped[] = {{0x7E, 0x03, 0x05}, FrameFrom(30), FrameFrom(0xFF), {}};
  for (const auto& f : dropped) d.dispatchFrame(f, kDest);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(w.queue.Size(), 0u);
  EXPECT_EQ(w.LogText(), "");
  EXPECT_EQ(lost_busy + lost_slow, 0);  // not frames of a terminal: nothing lost
  // 29 is the highest address that is processed.
  d.dispatchFrame(FrameFrom(29), kDest);
  EXPECT_EQ(calls, 1);
}

TEST_F(DispatchTest, QueuesTheReplyToTheSenderEvenWhenEmpty) {
  std::vector<Bytes> seen;
  auto d = Make([&](Bytes f) {
    seen.push_back(f);
    // Only address 1 gets a reply. Address 2's empty Bytes is still queued as Request("",
    // kZeroText), addressed to the zero destination it came from.
    return f[2] == 1 ? TextBytes("7e04010b0000") : Bytes();
  });
  d.dispatchFrame(FrameFrom(1), kDest);
  d.dispatchFrame(FrameFrom(2), kZero);
  EXPECT_EQ(seen, (std::vector<Bytes>{FrameFrom(1), FrameFrom(2)}));
  EXPECT_EQ(w.Drain(), (std::vector<SendRequest>{Request("7e04010b0000", kDestText), Request("", kZeroText)}));
  EXPECT_FALSE(busy.IsBusy(1));
  EXPECT_FALSE(busy.IsBusy(2));
}

TEST_F(DispatchTest, ProcessingOfThirtySecondsOrMoreSendsNothing) {
  // The process function advances the fake clock, so the elapsed time equals takes. 29999 ms still
  // sends, while 30 s and above are dropped, logged and counted in lost_slow.
  const std::pair<Clock::Duration, bool> cases[] = {{29999ms, true}, {30s, false}, {45s, false}};
  for (auto [takes, sent] : cases) {
    auto d = Make([&, takes = takes](Bytes) {
      w.clock.Advance(takes);
      return TextBytes("7e03");
    });
    d.dispatchFrame(FrameFrom(3), kDest);
    EXPECT_EQ(w.Drain().size(), sent ? 1u : 0u) << takes.count();
    EXPECT_EQ(w.LogText().find("] ProcessBuf 为空或超过30秒\r\n") != std::string::npos, !sent) << takes.count();
    EXPECT_FALSE(busy.IsBusy(3));
  }
  EXPECT_EQ(lost_slow, 2);
  EXPECT_EQ(lost_busy, 0);
}

TEST_F(DispatchTest, FullSendQueueDropsTheReplyWithARecord) {
  // Fills the queue to capacity so that TryPut for the reply is refused; Refused then reads 1.
  for (size_t i = 0; i < w.queue.Capacity(); ++i) w.queue.TryPut(Request("00", ""));
  auto d = Make([](Bytes) { return TextBytes("7e03"); });
  d.dispatchFrame(FrameFrom(4), kDest);
  EXPECT_THAT(w.LogText(), HasSubstr("] ProcessKeyPstr通道已满\r\n"));
  EXPECT_FALSE(busy.IsBusy(4));
  EXPECT_EQ(w.queue.Refused(), 1u);
}

TEST_F(DispatchTest, FaultInProcessingIsLoggedAndFreesTheAddress) {
  bool fail = true;
  // The first call throws. The message is logged and address 5 is cleared, so the second Dispatch
  // to the same address is processed and queued.
  auto d = Make([&](Bytes) -> Bytes {
    if (fail) throw std::runtime_error("bad row");
    return TextBytes("7e03");
  });
  d.Dispatch(FrameFrom(5), kDest);
  d.WaitIdle();
  EXPECT_THAT(w.LogText(), HasSubstr("] dispatchFrame出错： bad row\r\n"));
  EXPECT_FALSE(busy.IsBusy(5));
  EXPECT_EQ(w.queue.Size(), 0u);
  fail = false;
  d.Dispatch(FrameFrom(5), kDest);
  d.WaitIdle();
  EXPECT_EQ(w.queue.Size(), 1u);
}

// Frames the at-once answer declines (here: all but address 1) reach a
// worker whole, their address still claimed.
TEST_F(DispatchTest, FramesAnsweredAtOnceAreQueuedBeforeDispatchReturns) {
  std::mutex mu;
  std::map<uint8_t, std::thread::id> ran_on;
  auto answer = [&](Bytes& f) {
    std::lock_guard lock(mu);
    ran_on[f[2]] = std::this_thread::get_id();
    return TextBytes("7e04010b0000");
  };
  // Built directly with an at-once answer and no loss callback.
  FrameDispatcher d(
      w.ctx, w.queue, busy, [&](Bytes f) { return answer(f); }, BusyAddresses::kAddresses, StartThread,
      [&](Bytes& f) -> std::optional<Bytes> {
        // Returning nullopt sends the frame on to a pool worker.
        if (f[2] != 1) return std::nullopt;
        return answer(f);
      });
  d.Dispatch(FrameFrom(1), kDest);
  // Answered on this thread: the reply is queued and the address free already.
  EXPECT_EQ(w.queue.Size(), 1u);
  EXPECT_FALSE(busy.IsBusy(1));
  d.Dispatch(FrameFrom(2), kDest);
  d.WaitIdle();
  // ran_on is written under mu and read only after WaitIdle, so no worker is still writing it.
  EXPECT_EQ(ran_on.at(1), std::this_thread::get_id());
  EXPECT_NE(ran_on.at(2), std::this_thread::get_id());
  EXPECT_EQ(w.Drain(),
            (std::vector<SendRequest>{Request("7e04010b0000", kDestText), Request("7e04010b0000", kDestText)}));
}

TEST_F(DispatchTest, OneFramePerAddressAtATimeOthersInParallel) {
  // gate keeps first5 inside processing until release5 is set; five_started shows that it has got
  // there.
  std::promise<void> release5;
  auto gate = release5.get_future().share();
  std::latch five_started(1);
  std::mutex mu;
  std::vector<Bytes> processed;
  auto d = Make([&](Bytes f) {
    {
      std::lock_guard lock(mu);
      processed.push_back(f);
    }
    if (f[2] == 5 && f[4] == 0xA) {
      five_started.count_down();
      gate.wait();
    }
    return Bytes{0x7E, 0x03, f[2]};
  });
  Bytes first5 = FrameFrom(5), second5 = FrameFrom(5), third5 = FrameFrom(5);
  // The three frames to address 5 differ only at byte 4, so the processed list shows which of them
  // ran.
  first5[4] = 0xA, second5[4] = 0xB, third5[4] = 0xC;

  d.Dispatch(first5, kDest);
  // Waiting here makes sure address 5 is already claimed when second5 arrives, so second5 is
  // counted as a busy loss.
  five_started.wait();
  d.Dispatch(second5, kDest);  // address 5 busy: dropped
  EXPECT_EQ(lost_busy, 1);
  d.Dispatch(FrameFrom(6), kDest);
  // TakeFor blocks for up to 10 s. Getting 6's reply while 5 is still held shows that different
  // addresses run in parallel.
  auto reply6 = w.queue.TakeFor(10s);  // processed while 5 is still busy
  ASSERT_TRUE(reply6.has_value());
  EXPECT_EQ(reply6->frame, (Bytes{0x7E, 0x03, 6}));
  EXPECT_TRUE(busy.IsBusy(5));

  release5.set_value();
  auto reply5 = w.queue.TakeFor(10s);
  ASSERT_TRUE(reply5.has_value());
  EXPECT_EQ(reply5->frame, (Bytes{0x7E, 0x03, 5}));
  d.WaitIdle();
  d.Dispatch(third5, kDest);  // free again
  d.WaitIdle();
  // second5 is missing, because it was dropped rather than queued.
  EXPECT_EQ(processed, (std::vector<Bytes>{first5, FrameFrom(6), third5}));
}

// A latch releases eight threads together, each calling TryMark(7); exactly one must win in each
// of 50 rounds. Clear resets the address for the next round.
TEST(BusyAddresses, TestAndMarkIsOneStep) {
  BusyAddresses busy;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> winners{0};
    std::latch go(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        go.arrive_and_wait();
        if (busy.TryMark(7)) ++winners;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    busy.Clear(7);
  }
}

// Starts threads until told to fail, then throws as std::thread does when the
// system has no room for another thread.
struct FlakyStarter {
  // failures is the number of coming starts that throw; started counts the threads actually
  // started.
  std::atomic<int> failures{0};
  std::atomic<int> started{0};
  ThreadStarter Get() {
    return [this](std::function<void()> body) {
      if (failures > 0) {
        --failures;
        // The tests match the message of this error as "Resource temporarily unavailable".
        throw std::system_error(EAGAIN, std::generic_category());
      }
      ++started;
      return StartThread(std::move(body));
    };
  }
};

TEST(DispatchPool, TaskNoWorkerCanTakeIsReturnedUnrunAndAWorkerLaterStillRuns) {
  FlakyStarter starter;
  std::atomic<int> done{0};
  DispatchPool pool(2, starter.Get());
  starter.failures = 1;
  // No worker runs and none can start, so Post returns a failed status, the task is not run and
  // Threads stays 0.
  Status first = pool.Post([&] { ++done; });
  EXPECT_FALSE(first.ok());
  EXPECT_THAT(first.message(), HasSubstr("Resource temporarily unavailable"));
  pool.WaitIdle();  // nothing left queued
  EXPECT_EQ(pool.Threads(), 0u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Post([&, released] {
                    released.wait();
                    ++done;
                  })
                  .ok());
  // A second worker cannot be started: the running one takes the task later.
  starter.failures = 1;
  // The start fails, yet Post succeeds because the running worker takes the task after released;
  // done reaches 2 with one thread.
  EXPECT_TRUE(pool.Post([&] { ++done; }).ok());
  release.set_value();
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(pool.Threads(), 1u);
}

// Two frames in one read; the worker for the first cannot be started. Its
// address must not stay busy, and the second frame of the read goes on.
TEST_F(DispatchTest, WorkerThatCannotStartFreesItsAddressAndTheReadGoesOn) {
  FlakyStarter starter;
  std::atomic<int> processed{0};
  FrameDispatcher d(
      w.ctx, w.queue, busy,
      [&](Bytes f) {
        ++processed;
        // The reply carries the frame's address byte in hex, so a frame to 6 yields "7e0306".
        return TextBytes("7e03" + EncodeHex(ByteSpan(f).subspan(2, 1)));
      },
      BusyAddresses::kAddresses, starter.Get());
  starter.failures = 1;

  // One read returns two frames, for addresses 5 and 6; after that every read is quiet and takes
  // 100 ms.
  auto port = std::make_shared<testing::ScriptedPort>(
      w.clock, std::deque<testing::ReadStep>{{1ms, {0x7E, 0x03, 0x05, 0xA0, 0x00, 0x7E, 0x03, 0x06, 0xA0, 0x00}}},
      100ms);
  port->before_read = [&](int n) {
    // Putting stop before the second read makes OpenComm return after the single scripted read.
    if (n == 2) w.stop.TryPut(1);
  };
  testing::ScriptedCommands commands;
  SerialReader reader(
      w.ctx, w.options, w.radio,
      [&](const SerialOptions&) {
        return Result<std::shared_ptr<SerialPort>>{port, Status()};
      },
      w.queue, w.stop, w.last, w.pending, commands, [&](Bytes f, RadioAddress dest) { d.Dispatch(std::move(f), dest); },
      nullptr, w.escape);
  reader.OpenComm();
  // Checked before waiting: a claimed frame left queued with no worker would
  // keep its address busy, and the wait below would never end.
  ASSERT_FALSE(busy.IsBusy(5));
  ASSERT_THAT(w.out.Captured(), ::testing::Not(HasSubstr("OpenComm出错")));
  d.WaitIdle();

  EXPECT_EQ(processed.load(), 1);
  // Only frame 6 is processed. Plain frames carry the zero address, so the reply goes to
  // kZeroText.
  EXPECT_EQ(w.Drain(), (std::vector<SendRequest>{Request("7e0306", kZeroText)}));
  EXPECT_FALSE(busy.IsBusy(6));
  EXPECT_THAT(w.LogText(), HasSubstr("] dispatchFrame出错： Resource temporarily unavailable\r\n"));

  d.Dispatch(FrameFrom(5), kDest);  // the address takes frames again
  d.WaitIdle();
  EXPECT_EQ(processed.load(), 2);
}

TEST(DispatchPool, GrowsToItsLimitAndFinishesQueuedWorkOnDestruction) {
  std::atomic<int> done{0};
  {
    // Uses the pool's default starter with a limit of 3.
    DispatchPool pool(3);
    std::latch together(3);  // three tasks that only finish when running side by side
    for (int i = 0; i < 3; ++i)
      pool.Post([&] {
        together.arrive_and_wait();
        ++done;
      });
    // The three latch tasks plus these 50 and the one after the throwing task make 54. The total
    // shows that destruction runs every queued task and that one throwing task does not stop the
    // rest.
    for (int i = 0; i < 50; ++i) pool.Post([&] { ++done; });
    pool.Post([] { throw std::runtime_error("contained"); });
    pool.Post([&] { ++done; });
    EXPECT_LE(pool.Threads(), 3u);
  }
  EXPECT_EQ(done.load(), 54);
}

}  // namespace
}  // namespace hav
