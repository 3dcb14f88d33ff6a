// Serial reader runs over a scripted port: open retries, idle duties, command
// patching, faults and clean-ups, all in fake time.
#include "link/serial_reader.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/link_helpers.h"
#include "support/send_request_text.h"
#include "util/time_format.h"

namespace hav {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LinkWorld;
using ::testing::Not;
using testing::ReadStep;
using testing::Request;
using testing::ScriptedCommands;
using testing::ScriptedPort;

struct Dispatched {
  Bytes frame;
  std::string dest;
  bool operator==(const Dispatched&) const = default;
};

class ReaderTest : public ::testing::Test {
 protected:
  // Opens `port` after `failures` failed attempts.
  void UsePort(std::shared_ptr<ScriptedPort> port, int failures = 0) {
    port_ = port;
    opener_ = [this, port, failures](const SerialOptions&) -> Result<std::shared_ptr<SerialPort>> {
      if (opens_++ < failures) return Result<std::shared_ptr<SerialPort>>::Fail("No such file or directory");
      return {port, Status()};
    };
  }
  std::shared_ptr<ScriptedPort> Port(std::deque<ReadStep> script = {}, Clock::Duration quiet = 100ms) {
    return std::make_shared<ScriptedPort>(w.clock, std::move(script), quiet);
  }
  // The run's end, as the link supervisor counts restarts by it.
  RunEnd Run() {
    SerialReader reader(
        w.ctx, w.options, w.radio, opener_, w.queue, w.stop, w.last, w.pending, commands,
        [this](Bytes f, RadioAddress d) {
          frames.push_back({std::move(f), EncodeHex(d)});
        },
        [this] { ++stores_closed; }, w.escape);
    return reader.OpenComm();
  }
  // Puts the stop signal before read number n.
  void StopAtRead(int n) {
    port_->before_read = [this, n](int read) {
      if (read == n) w.stop.TryPut(1);
    };
  }

  LinkWorld w;
  ScriptedCommands commands;
  std::vector<Dispatched> frames;
  int stores_closed = 0;
  int opens_ = 0;
  PortOpener opener_;
  std::shared_ptr<ScriptedPort> port_;
};

TEST_F(ReaderTest, RetriesTheOpenEverySecondAndTakesAStopPutMeanwhile) {
  const auto wall = std::chrono::system_clock::from_time_t(1709622489);
  w.clock.SetWall(wall);
  w.ShowLog(true);
  w.last.Set({1, 2, 3, 4, 5, 6, 7, 8});
  w.stop.TryPut(1);  // stays in the slot while the port will not open
  auto port = Port();
  UsePort(port, 2);
  const auto start = w.clock.Now();

  EXPECT_EQ(Run(), RunEnd::kStopped);

  const std::string failed = " /dev/ttyRADIO 打开错误:  /dev/ttyRADIO No such file or directory\n";
  EXPECT_EQ(w.out.Captured(), "启动时间： " + ConsoleTime(wall) + "\n" + ConsoleTime(wall) + failed +
                                  ConsoleTime(wall + 1s) + failed + ConsoleTime(wall + 2s) +
                                  " /dev/ttyRADIO 打开成功\n");
  const std::string log = w.LogText();
  EXPECT_THAT(log, HasSubstr("] /dev/ttyRADIO 打开错误:  /dev/ttyRADIO No such file or directory\r\n"));
  EXPECT_THAT(log, HasSubstr("] /dev/ttyRADIO 打开成功\r\n"));
  EXPECT_THAT(log, HasSubstr("] 服务被停止\r\n"));
  EXPECT_EQ(w.clock.Now() - start, 2s);
  EXPECT_EQ(port->reads, 0);
  EXPECT_TRUE(port->closed);
  EXPECT_EQ(w.radio.Current(), nullptr);
  EXPECT_EQ(stores_closed, 1);
  EXPECT_EQ(EncodeHex(w.last.Get()), "0000000000000000");
}

TEST_F(ReaderTest, WithoutShowlogOnlyTheStartLineReachesTheConsole) {
  w.stop.TryPut(1);
  UsePort(Port(), 1);
  Run();
  EXPECT_THAT(w.out.Captured(), ::testing::MatchesRegex("启动时间： [0-9-]+ [0-9:]+\n"));
}

TEST_F(ReaderTest, PublishesThePortForTheSendWorkerWhileRunning) {
  auto port = Port();
  UsePort(port);
  std::shared_ptr<SerialPort> seen;
  port->before_read = [&](int) {
    seen = w.radio.Current();
    w.stop.TryPut(1);
  };
  Run();
  EXPECT_EQ(seen, port);
  EXPECT_EQ(w.radio.Current(), nullptr);
}

TEST_F(ReaderTest, ReadErrorEndsTheRunAfterAPause) {
  auto port = Port({{50ms, {0x7E, 0x03}}, {50ms, {}, "Input/output error"}});
  UsePort(port);
  const auto start = w.clock.Now();
  EXPECT_EQ(Run(), RunEnd::kReadError);
  EXPECT_THAT(w.LogText(), HasSubstr("] 串口读写错误:  Input/output error\r\n"));
  EXPECT_THAT(w.out.Captured(), ::testing::EndsWith("\nOpenComm出错： Input/output error\n"));
  EXPECT_EQ(w.clock.Now() - start, 1100ms);
  EXPECT_TRUE(port->closed);
  EXPECT_EQ(stores_closed, 1);
}

TEST_F(ReaderTest, QuietLineEndsAfterMoreThanAMinute) {
  auto port = Port({}, 100ms);
  UsePort(port);
  const auto start = w.clock.Now();
  EXPECT_EQ(Run(), RunEnd::kIdle);  // the minute rule: not a fault of the link
  EXPECT_THAT(w.out.Captured(), ::testing::EndsWith("\nOpenComm出错： 一分钟未收到数据\n"));
  // Ends on the first turn past 60 s with nothing else due, then pauses 1 s.
  EXPECT_GT(w.clock.Now() - start, 61s);
  EXPECT_LT(w.clock.Now() - start, 61s + 300ms);
  EXPECT_TRUE(port->closed);
  EXPECT_EQ(stores_closed, 1);
  EXPECT_TRUE(w.Drain().empty());  // SendRoute 0: no heartbeat
  EXPECT_GE(commands.polls, 55);   // about once a second
  EXPECT_LE(commands.polls, 60);
}

TEST_F(ReaderTest, DataKeepsTheLineAlivePastAMinute) {
  std::deque<ReadStep> script;
  for (int i = 0; i < 90; ++i) script.push_back({1s, {0x00}});  // 90 s of junk bytes
  auto port = Port(std::move(script), 100ms);
  UsePort(port);
  const auto start = w.clock.Now();
  Run();
  // 90 s of data, then a minute of quiet counted from the last byte.
  EXPECT_GT(w.clock.Now() - start, 151s);
  EXPECT_GE(port->reads, 90 + 600);
  EXPECT_THAT(w.out.Captured(), HasSubstr("一分钟未收到数据"));
}

TEST_F(ReaderTest, HeartbeatsOnlyOnIdleTurnsAtSendRouteIntervals) {
  w.options.heartbeat = std::chrono::milliseconds(500);
  std::deque<ReadStep> script;
  for (int i = 0; i < 12; ++i) script.push_back({100ms, {0x00}});  // 1.2 s of data
  auto port = Port(std::move(script), 100ms);
  UsePort(port);
  const auto start = w.clock.Now();
  std::vector<Clock::Duration> beats;
  port->before_read = [&](int read) {
    for (const auto& r : w.Drain()) {
      EXPECT_EQ(r, Request("7E03FFAA00", ""));
      beats.push_back(w.clock.Now() - start);
    }
    if (read == 60) w.stop.TryPut(1);
  };
  Run();
  ASSERT_GE(beats.size(), 5u);
  // Data does not move the heartbeat clock: the first idle turn sends at once.
  EXPECT_GE(beats[0], 1300ms);
  EXPECT_LT(beats[0], 1301ms);
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_GT(beats[i] - beats[i - 1], 500ms);
    EXPECT_LT(beats[i] - beats[i - 1], 601ms);
  }
}

TEST_F(ReaderTest, NoHeartbeatWhenSendRouteIsNotPositive) {
  for (int64_t route : {0, -5}) {
    w.options.heartbeat = std::chrono::milliseconds(route);
    auto port = Port({}, 300ms);
    UsePort(port);
    StopAtRead(30);
    Run();
    EXPECT_TRUE(w.Drain().empty()) << route;
  }
}

struct CommandCase {
  const char* command;
  uint8_t tailer;
  const char* queued;  // nullptr: nothing queued
  int tailer_calls;
};

TEST_F(ReaderTest, PendingCommandGetsTheTailerAndIsQueuedForBroadcast) {
  const CommandCase cases[] = {
      {"7e05010b0000cc", 0x13, "7e05010b0003cc", 1},  // byte 1 = 5 names byte 5
      {"7E05010B00F0CC", 0xFA, "7e05010b00facc", 1},  // high half kept
      {"7e0201", 0x07, "7e0207", 1},                  // byte 1 names the last byte
      {"zz00", 0x01, nullptr, 1},                     // not hexadecimal: tailer still taken
      {"7e0", 0x01, nullptr, 1},                      // odd length
      {"7e", 0x01, nullptr, 1},                       // no byte 1
      {"7e02", 0x01, nullptr, 1},                     // byte 1 points past the end
      {"", 0x01, nullptr, 0},                         // no command
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    commands = ScriptedCommands();
    commands.commands = {c.command};
    commands.tailer = c.tailer;
    commands.on_poll = [this] { w.stop.TryPut(1); };
    w.pending.Set("stale");
    UsePort(Port({}, 600ms));
    Run();
    auto queued = w.Drain();
    if (c.queued) {
      EXPECT_EQ(queued, (std::vector<SendRequest>{Request(c.queued, "")}));
    } else {
      EXPECT_TRUE(queued.empty());
    }
    EXPECT_EQ(commands.polls, 1);
    EXPECT_EQ(commands.tailer_calls, c.tailer_calls);
    EXPECT_EQ(w.pending.Get(), c.command);
  }
}

TEST_F(ReaderTest, CommandPollRunsAboutOnceASecondOnIdleTurns) {
  auto port = Port({}, 300ms);
  UsePort(port);
  StopAtRead(35);  // 34 reads of 300 ms: 10.2 s
  Run();
  // Due after more than 1 s: every fourth turn (1.2 s).
  EXPECT_EQ(commands.polls, 8);
}

size_t Count(const std::string& text, const std::string& what);  // occurrences, below

TEST_F(ReaderTest, FullSendQueueIsReportedAndReadingGoesOn) {
  w.options.heartbeat = std::chrono::milliseconds(100);
  for (size_t i = 0; i < w.queue.Capacity(); ++i) w.queue.TryPut(Request("00", ""));
  commands.commands = {"7e05010b0000cc"};
  auto port = Port({}, 600ms);
  UsePort(port);
  StopAtRead(6);
  Run();
  const std::string log = w.LogText();
  size_t full = 0;
  for (size_t at = log.find("] commop_ProcessKeyPstr通道已满\r\n"); at != std::string::npos;
       at = log.find("commop_ProcessKeyPstr", at + 1))
    ++full;
  EXPECT_GE(full, 3u);
  // The heartbeats and the command: each counted as lost, once per record.
  EXPECT_EQ(w.queue.Refused(), Count(log, "] commop_ProcessKeyPstr通道已满\r\n"));
  EXPECT_EQ(port->reads, 6);
  EXPECT_THAT(w.out.Captured(), Not(HasSubstr("OpenComm出错")));
}

TEST_F(ReaderTest, PlainFramesAreDispatchedInOrderWithZeroAddress) {
  auto port = Port({{10ms, {0x7E, 0x03, 0x01, 0xA0, 0xDD, 0x7E, 0x03, 0x02, 0xA0}}, {10ms, {0xDC, 0x7E, 0x02}}});
  UsePort(port);
  StopAtRead(4);
  Run();
  const std::string zero(16, '0');
  EXPECT_EQ(frames,
            (std::vector<Dispatched>{{{0x7E, 0x03, 0x01, 0xA0, 0xDD}, zero}, {{0x7E, 0x03, 0x02, 0xA0, 0xDC}, zero}}));
}

TEST_F(ReaderTest, ApiFramesCarryTheAddressCurrentAtTheirCompletion) {
  w.options.use_api = true;
  const Bytes a = {0x7E, 0x00, 0x11, 0x90, 0,    0,    0,    0,    0,    0,   0,
                   0xAA, 0xFF, 0xFE, 0x01, 0x7E, 0x03, 0x01, 0xA0, 0xDD, 0x00};
  Bytes b = a;
  b[11] = 0xBB;
  b[17] = 0x02;
  const Bytes other = {0x7E, 0x00, 0x05, 0x8B, 0x01, 0xFF, 0xFE, 0x00, 0x76};
  Bytes stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  stream.insert(stream.end(), other.begin(), other.end());
  auto port =
      Port({{10ms, Bytes(stream.begin(), stream.begin() + 32)}, {10ms, Bytes(stream.begin() + 32, stream.end())}});
  UsePort(port);
  StopAtRead(3);
  Run();
  EXPECT_EQ(frames, (std::vector<Dispatched>{{{0x7E, 0x03, 0x01, 0xA0, 0xDD}, "00000000000000aa"},
                                             {{0x7E, 0x03, 0x02, 0xA0, 0xDD}, "00000000000000bb"},
                                             {other, "00000000000000bb"}}));
  EXPECT_EQ(EncodeHex(w.last.Get()), "00000000000000bb");
}

TEST_F(ReaderTest, EachRunStartsWithFreshAssemblyState) {
  auto first = Port({{10ms, {0x7E, 0x05, 0x01}}});
  UsePort(first);
  StopAtRead(2);
  Run();
  // The half frame of the first run must not join the bytes of the second.
  auto second = Port({{10ms, {0x02, 0x03, 0x7E, 0x02, 0x05, 0x10}}});
  UsePort(second);
  StopAtRead(2);
  Run();
  EXPECT_EQ(frames, (std::vector<Dispatched>{{{0x7E, 0x02, 0x05, 0x10}, std::string(16, '0')}}));
}

TEST_F(ReaderTest, FaultInsideARunIsPrintedAndCleanedUp) {
  commands.on_poll = [] { throw std::runtime_error("database gone"); };
  auto port = Port({}, 600ms);
  UsePort(port);
  Run();
  EXPECT_THAT(w.out.Captured(), ::testing::EndsWith("\nOpenComm出错： database gone\n"));
  EXPECT_TRUE(port->closed);
  EXPECT_EQ(w.radio.Current(), nullptr);
  EXPECT_EQ(stores_closed, 1);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A failed write asks the run that owned the port to end; requests that come
// late (queued writes failing while the port was down) must not end the runs
// that follow, while the service's stop still ends any run.
TEST_F(ReaderTest, AnEndRequestEndsTheRunItNamesOnceAndNoLaterRun) {
  auto first = Port();
  UsePort(first);
  uint64_t first_run = 0;
  first->before_read = [&](int n) {
    if (n != 2) return;
    first_run = w.radio.CurrentRun().run;
    w.radio.EndRun(first_run);  // a write on this run's port failed
  };
  EXPECT_EQ(Run(), RunEnd::kWriteFailed);
  EXPECT_EQ(first->reads, 2);
  EXPECT_EQ(Count(w.LogText(), "服务被停止"), 1u);
  w.radio.EndRun(first_run);  // more failures after the run ended

  auto second = Port({{1ms, {0x7E}}, {1ms, {0x03}}, {1ms, {}, "Input/output error"}});
  UsePort(second);
  EXPECT_EQ(Run(), RunEnd::kReadError);  // a stale end request is no write failure of this run
  EXPECT_EQ(second->reads, 3) << "the second run must read on until its own end";
  EXPECT_EQ(Count(w.LogText(), "服务被停止"), 1u);
  EXPECT_THAT(w.out.Captured(), ::testing::EndsWith("\nOpenComm出错： Input/output error\n"));

  auto third = Port();
  UsePort(third);
  w.radio.EndRun(first_run);
  w.stop.TryPut(1);  // the service stops
  EXPECT_EQ(Run(), RunEnd::kStopped);
  EXPECT_EQ(third->reads, 0);
  EXPECT_EQ(Count(w.LogText(), "服务被停止"), 2u);
}

}  // namespace
}  // namespace hav
