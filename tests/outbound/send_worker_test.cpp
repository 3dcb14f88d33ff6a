#include "outbound/send_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <utility>

#include "metrics/health.h"
#include "outbound_fixture.h"
#include "support/send_request_text.h"

namespace hav {
namespace {

using testing::FakePort;
using testing::OutboundTest;
using testing::Request;
using testing::TextBytes;

ReplyParts Parts(const char* first, const char* second) { return ReplyParts{TextBytes(first), TextBytes(second)}; }

struct SplitRow {
  const char* name;
  const char* text;
  std::optional<ReplyParts> expected;
};

const SplitRow kSplitRows[] = {
    {"OneFrameKeptAsReceived", "7E0405100100", Parts("7E0405100100", "")},
    {"TwoFrames", "7E04051001007E03050100", Parts("7e0405100100", "7e03050100")},
    {"ThreeFramesSecondPieceHoldsTheRest", "7E04051001007E030501007E03060200",
     Parts("7e0405100100", "7e030501007e03060200")},
    {"LengthByteWrapsToZero", "7EFE0510", Parts("", "7efe0510")},
    {"FirstFrameOfOneByte", "7EFF051000", std::nullopt},
    {"FirstFrameOfThreeBytes", "7E01051000", std::nullopt},
    {"TooShort", "7E0405", std::nullopt},
    {"NotHex", "7E04051001zz", std::nullopt},
    {"OddDigits", "7E040510010", std::nullopt},
};

class SplitReplyTest : public ::testing::TestWithParam<SplitRow> {};

TEST_P(SplitReplyTest, Splits) { EXPECT_EQ(SplitReply(TextBytes(GetParam().text)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Replies, SplitReplyTest, ::testing::ValuesIn(kSplitRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Wakes a waiting test when the worker has written enough frames.
class CountingPort : public FakePort {
 public:
  Status Write(ByteSpan bytes) override {
    Status st = FakePort::Write(bytes);
    {
      std::lock_guard lock(mu_);
      ++attempts_;
    }
    cv_.notify_all();
    return st;
  }
  bool WaitForAttempts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return attempts_ >= n; });
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int attempts_ = 0;
};

class SendWorkerTest : public OutboundTest {
 protected:
  SendWorkerTest() { run_ = radio_.Replace(port_); }

  std::vector<std::string> Written() const {
    std::vector<std::string> out;
    for (const Bytes& w : port_->writes()) out.push_back(SpacedHex(w));
    return out;
  }

  SendQueue queue_{kQueueCapacity};
  RadioPort radio_;
  uint64_t run_ = 0;  // the reader run that opened port_
  std::shared_ptr<CountingPort> port_ = std::make_shared<CountingPort>();
  SendWorker worker_{ctx_, builder_, queue_, radio_, last_source_};
};

TEST_F(SendWorkerTest, OneFrameIsOneWrite) {
  worker_.HandleOne(Request("7E0405100100", "0102030405060708"));
  EXPECT_EQ(Written(), std::vector<std::string>{"7E 04 05 10 01 67"});
}

TEST_F(SendWorkerTest, TwoFrameReplyLeavesAsTwoWritesToSameDestination) {
  UseApi(true);
  worker_.HandleOne(Request("7E04051001007E03050100", "0102030405060708"));
  EXPECT_EQ(Written(), (std::vector<std::string>{
                           "7E 00 14 10 01 01 02 03 04 05 06 07 08 FF FE 00 C0 7D 5E 04 05 10 01 67 0E",
                           "7E 00 7D 33 10 01 01 02 03 04 05 06 07 08 FF FE 00 C0 7D 5E 03 05 01 78 0E",
                       }));
}

// Each reply frame written counts for the terminal of its address byte;
// commands count for none.
TEST_F(SendWorkerTest, RepliesWrittenCountForTheirTerminal) {
  Health health;
  SendWorker counted(ctx_, builder_, queue_, radio_, last_source_, &health);
  counted.HandleOne(Request("7E04051001007E03060100", ""));
  SendRequest command = Request("7E0405100100", "");
  command.origin = SendRequest::Origin::kCommand;
  counted.HandleOne(command);
  EXPECT_EQ(std::as_const(health.terminals).Of(FrameSource::kRadio, 5).replies.load(), 1u);
  EXPECT_EQ(std::as_const(health.terminals).Of(FrameSource::kRadio, 6).replies.load(), 1u);
  EXPECT_EQ(std::as_const(health.terminals).Of(FrameSource::kMqtt, 5).replies.load(), 0u);
}

TEST_F(SendWorkerTest, ThreeFrameReplyIsTwoWritesWithOneChecksumOverTheRest) {
  worker_.HandleOne(Request("7E04051001007E030501007E03060200", ""));
  // The second piece is written as one frame: only its last byte is recomputed.
  EXPECT_EQ(Written(), (std::vector<std::string>{"7E 04 05 10 01 67", "7E 03 05 01 00 7E 03 06 02 EF"}));
}

TEST_F(SendWorkerTest, DropsWakeUpsAndEmptyInvalidAndShortRequestsSilently) {
  for (const char* text : {"", "7E04051001zz", "7E0405", "7EFF051000"}) worker_.HandleOne(Request(text, ""));
  worker_.HandleOne(SendRequest::Wake());
  EXPECT_TRUE(port_->writes().empty());
  EXPECT_EQ(LogText(), "");
  EXPECT_FALSE(radio_.EndRequested(run_));
}

TEST_F(SendWorkerTest, FailedWriteClosesPortPausesAndEndsItsRunOnly) {
  port_->fail_writes = true;
  auto before = clock_.Now();
  worker_.HandleOne(Request("7E04051001007E03050100", ""));

  EXPECT_EQ(port_->attempts(), 1) << "the second frame must not be written";
  EXPECT_EQ(clock_.Now() - before, std::chrono::seconds(1));
  EXPECT_EQ(port_->closes(), 1);
  EXPECT_EQ(radio_.Current(), nullptr);
  EXPECT_TRUE(radio_.EndRequested(run_));
  EXPECT_NE(LogText().find("] 串口写入错误:  input/output error\r\n"), std::string::npos) << LogText();

  // The reader run ends and the next one reopens the port; the request to end
  // the old run is nothing to the new one, and the next request goes out.
  auto fresh = std::make_shared<CountingPort>();
  const uint64_t next = radio_.Replace(fresh);
  EXPECT_FALSE(radio_.EndRequested(next));
  worker_.HandleOne(Request("7E0405100100", ""));
  EXPECT_EQ(fresh->writes().size(), 1u);
  EXPECT_FALSE(radio_.EndRequested(next));
}

// A clock whose pause runs a hook: the reader reopening the port meanwhile.
class HookClock : public Clock {
 public:
  TimePoint Now() override { return fake.Now(); }
  void SleepFor(Duration d) override {
    fake.SleepFor(d);
    if (hook) hook();
  }
  std::chrono::system_clock::time_point WallNow() override { return fake.WallNow(); }
  FakeClock fake;
  std::function<void()> hook;
};

TEST_F(SendWorkerTest, FailedWriteLeavesAPortOpenedDuringThePauseAlone) {
  HookClock clock;
  ConsoleEcho echo(false, out_, clock);
  Context ctx{log_, echo, clock};
  SendWorker worker(ctx, builder_, queue_, radio_, last_source_);
  auto reopened = std::make_shared<CountingPort>();
  uint64_t reopened_run = 0;
  clock.hook = [&] { reopened_run = radio_.Replace(reopened); };
  port_->fail_writes = true;

  worker.HandleOne(Request("7E0405100100", ""));
  EXPECT_EQ(port_->closes(), 1);
  EXPECT_EQ(reopened->closes(), 0);
  EXPECT_EQ(radio_.Current(), reopened);
  EXPECT_TRUE(radio_.EndRequested(run_));
  EXPECT_FALSE(radio_.EndRequested(reopened_run));
}

// During an outage the reader is still trying to open the port: the requests
// that fail meanwhile must not end the run that opens it at last.
TEST_F(SendWorkerTest, WritesWithoutOpenPortFailButEndNoLaterRun) {
  radio_.Close();
  for (int i = 0; i < 3; ++i) worker_.HandleOne(Request("7E0405100100", ""));
  size_t records = 0;
  const std::string log = LogText();
  for (size_t at = log.find("串口写入错误:  serial port not open"); at != std::string::npos;
       at = log.find("串口写入错误: ", at + 1))
    ++records;
  EXPECT_EQ(records, 3u) << log;
  const uint64_t next = radio_.Replace(std::make_shared<CountingPort>());
  EXPECT_FALSE(radio_.EndRequested(next));
}

TEST_F(SendWorkerTest, PublisherGetsBothPartsAndPortIsUntouched) {
  struct Recorder : FramePublisher {
    void MQPublish(const Bytes& frame) override { frames.push_back(frame); }
    std::vector<Bytes> frames;
  } rec;
  EXPECT_TRUE(worker_.sendBuf(Request("7E04051001007E03050100", "0102030405060708"), &rec).ok());
  sendBuf(Request("7E0405100100", ""), rec);
  sendBuf(Request("zz", ""), rec);
  EXPECT_EQ(rec.frames,
            (std::vector<Bytes>{TextBytes("7e0405100100"), TextBytes("7e03050100"), TextBytes("7E0405100100")}));
  EXPECT_TRUE(port_->writes().empty());
}

TEST_F(SendWorkerTest, WorkerThreadWritesInQueueOrderAndNeverLogsHeartbeat) {
  std::jthread worker([this](std::stop_token st) { worker_.RunsendBuf(st); });
  queue_.Put(Request("7E03FFAA00", ""));
  queue_.Put(Request("7E01", ""));  // too short: skipped, the worker goes on
  queue_.Put(Request("7E0405100100", ""));
  queue_.Put(Request("7E04051001007E03050100", ""));
  ASSERT_TRUE(port_->WaitForAttempts(4));
  worker.request_stop();
  worker.join();

  EXPECT_EQ(Written(),
            (std::vector<std::string>{"7E 03 FF AA D5", "7E 04 05 10 01 67", "7E 04 05 10 01 67", "7E 03 05 01 78"}));
  std::string log = LogText();
  EXPECT_EQ(log.find("7E 03 FF AA"), std::string::npos) << log;
  size_t records = 0;
  for (size_t at = log.find("O:"); at != std::string::npos; at = log.find("O:", at + 1)) ++records;
  EXPECT_EQ(records, 3u);
}

TEST_F(SendWorkerTest, FaultGuardPrintsLinePutsTokenAndEnds) {
  port_->throw_on_write = true;
  std::thread worker([this] { worker_.RunsendBuf(); });
  queue_.Put(Request("7E0405100100", ""));
  worker.join();  // ends by itself
  EXPECT_EQ(out_.Captured(), "RunsendBuf出错： port exploded\n");
  EXPECT_TRUE(radio_.EndRequested(run_));
}

// A fault ends one life of the worker, not the worker: it goes in the log,
// and after the pause the worker takes the next reply; a stop still ends it.
TEST_F(SendWorkerTest, WorkerStartsAgainAfterAFaultUntilStopped) {
  struct FaultOncePort : CountingPort {
    Status Write(ByteSpan bytes) override {
      if (!faulted.exchange(true)) throw std::runtime_error("port exploded");
      return CountingPort::Write(bytes);
    }
    std::atomic<bool> faulted{false};
  };
  auto port = std::make_shared<FaultOncePort>();
  const uint64_t run = radio_.Replace(port);
  std::jthread worker([this](std::stop_token st) { worker_.Run(st); });
  queue_.Put(Request("7E0405100100", ""));  // the faulty write
  queue_.Put(Request("7E03050100", ""));
  ASSERT_TRUE(port->WaitForAttempts(1));
  worker.request_stop();
  worker.join();  // ends on the stop

  EXPECT_EQ(SpacedHex(port->writes().at(0)), "7E 03 05 01 78");
  EXPECT_EQ(out_.Captured(), "RunsendBuf出错： port exploded\n");
  EXPECT_NE(LogText().find("RunsendBuf出错： port exploded"), std::string::npos) << LogText();
  EXPECT_TRUE(radio_.EndRequested(run));  // the reader run of the port still starts anew
}

// Several failed writes on one run's port end that run once and never wait:
// a stop slot left full no longer holds the worker up.
TEST_F(SendWorkerTest, FailedWritesNeverWaitAndNameOnlyTheirRun) {
  port_->fail_writes = true;
  std::jthread worker([this](std::stop_token st) { worker_.RunsendBuf(st); });
  for (int i = 0; i < 3; ++i) queue_.Put(Request("7E0405100100", ""));
  ASSERT_TRUE(port_->WaitForAttempts(1));
  worker.request_stop();
  worker.join();
  EXPECT_EQ(port_->attempts(), 1);  // the port was closed after the first
  EXPECT_TRUE(radio_.EndRequested(run_));
  EXPECT_FALSE(radio_.EndRequested(radio_.Replace(std::make_shared<CountingPort>())));
}

}  // namespace
}  // namespace hav
