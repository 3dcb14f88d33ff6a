// Serial reader runs on a real serial port over a pseudo-terminal. The port's
// reads are real; a wrapper advances the fake clock by one time-out per read,
// so the minute-long rules run in a moment.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/link_helpers.h"
#include "link/serial_reader.h"
#include "serial/posix_serial_port.h"
#include "support/pty_pair.h"
#include "support/send_request_text.h"

namespace hav {
namespace {

using namespace std::chrono_literals;
using testing::ClockedPort;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::LinkWorld;
using testing::PtyPair;
using testing::ScriptedCommands;

class PtyReaderTest : public ::testing::Test {
 protected:
  PtyReaderTest() {
    w.options.port.PortName = pty.slave_path();
    opener = [this](const SerialOptions& o) -> Result<std::shared_ptr<SerialPort>> {
      auto real = OpenSerialPort(o);
      if (!real.ok()) return real;
      ++opens;
      port = std::make_shared<ClockedPort>(real.value(), w.clock, per_read);
      port->before_read = [this](int n) {
        if (n > 2000) w.stop.TryPut(1);  // a broken test ends instead of hanging
        if (before_read) before_read(n);
      };
      return {port, Status()};
    };
  }
  void Run() {
    SerialReader reader(
        w.ctx, w.options, w.radio, opener, w.queue, w.stop, w.last, w.pending, commands,
        [this](Bytes f, RadioAddress d) { frames.emplace_back(std::move(f), EncodeHex(d)); },
        [this] { ++stores_closed; }, w.escape);
    reader.OpenComm();
  }
  // Sends bytes from the far end and waits until the port can read them.
  void SendAndSettle(const Bytes& bytes) {
    pty.Send(bytes);
    int probe = ::open(pty.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    pollfd p{probe, POLLIN, 0};
    ::poll(&p, 1, 2000);
    ::close(probe);
  }

  PtyPair pty;
  LinkWorld w;
  ScriptedCommands commands;
  Clock::Duration per_read = 100ms;
  PortOpener opener;
  std::shared_ptr<ClockedPort> port;
  std::function<void(int)> before_read;
  std::vector<std::pair<Bytes, std::string>> frames;
  int opens = 0;
  int stores_closed = 0;
};

TEST_F(PtyReaderTest, TwoFramesInOneReadAreDispatchedInOrder) {
  const Bytes a = {0x7E, 0x03, 0x01, 0xA0, 0xDD}, b = {0x7E, 0x04, 0x02, 0xF1, 0x00, 0x55};
  before_read = [&](int n) {
    if (n == 1) {
      Bytes both = a;
      both.insert(both.end(), b.begin(), b.end());
      SendAndSettle(both);
    }
    if (frames.size() >= 2) w.stop.TryPut(1);
  };
  Run();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], std::make_pair(a, std::string(16, '0')));
  EXPECT_EQ(frames[1], std::make_pair(b, std::string(16, '0')));
  EXPECT_THAT(w.LogText(), HasSubstr("服务被停止"));
}

TEST_F(PtyReaderTest, HeartbeatsOnlyOnIdleTurns) {
  w.options.heartbeat = std::chrono::milliseconds(250);
  std::vector<int> beat_reads;
  before_read = [&](int n) {
    for (size_t i = w.Drain().size(); i > 0; --i) beat_reads.push_back(n - 1);
    if (n <= 5) SendAndSettle({0x00});  // reads 1-5 get data: 500 ms busy
    if (n == 10) w.stop.TryPut(1);
  };
  Run();
  // Read 6 is the first idle turn and sends at once; then every third turn (> 250 ms).
  EXPECT_EQ(beat_reads, (std::vector<int>{6, 9}));
}

TEST_F(PtyReaderTest, QuietLineEndsTheRunAfterAMinute) {
  // No time-out and no minimum on the port itself (no setting gives that):
  // reads return at once, and only the fake clock paces the turns.
  opener = [this](const SerialOptions& o) -> Result<std::shared_ptr<SerialPort>> {
    auto real = PosixSerialPort::Adopt(::open(o.PortName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), 0, 0);
    if (!real.ok()) return Result<std::shared_ptr<SerialPort>>::Fail(real.status);
    port = std::make_shared<ClockedPort>(real.value(), w.clock, per_read);
    return {port, Status()};
  };
  w.options.heartbeat = std::chrono::milliseconds(1000);
  const auto start = w.clock.Now();
  Run();
  EXPECT_THAT(w.out.Captured(), EndsWith("\nOpenComm出错： 一分钟未收到数据\n"));
  EXPECT_GT(w.clock.Now() - start, 61s);
  auto queued = w.Drain();
  EXPECT_GE(queued.size(), 50u);
  for (const auto& r : queued) EXPECT_EQ(r, testing::Request("7E03FFAA00", ""));
  EXPECT_EQ(w.radio.Current(), nullptr);
  EXPECT_EQ(stores_closed, 1);
}

TEST_F(PtyReaderTest, SpeedZeroIsAnOpenErrorWithAClearRecord) {
  w.options.port.BaudRate = 0;  // as when the key is missing
  PortOpener real = opener;
  int attempts = 0;
  opener = [&](const SerialOptions& o) {
    if (++attempts == 2) w.options.port.BaudRate = 9600;  // the file mended after one failure
    return real(o);
  };
  before_read = [&](int) { w.stop.TryPut(1); };
  Run();
  EXPECT_EQ(attempts, 2);
  const std::string name = pty.slave_path();
  EXPECT_THAT(w.LogText(), HasSubstr("] " + name + " 打开错误:  " + name + " invalid setting for BaudRate\r\n"));
  EXPECT_EQ(opens, 1);
}

TEST_F(PtyReaderTest, HangUpEndsTheRunLikeAReadError) {
  before_read = [&](int n) {
    if (n == 2) pty.HangUp();
  };
  Run();
  EXPECT_THAT(w.LogText(), HasSubstr("] 串口读写错误:  serial port hung up\r\n"));
  EXPECT_THAT(w.out.Captured(), EndsWith("\nOpenComm出错： serial port hung up\n"));
  EXPECT_LT(port->reads, 5);
}

TEST_F(PtyReaderTest, SendWorkerClosingThePortEndsTheRun) {
  before_read = [&](int n) {
    if (n == 2) w.radio.Close();  // what the send worker does after a failed write
  };
  Run();
  EXPECT_THAT(w.LogText(), HasSubstr("] 串口读写错误:  serial port closed\r\n"));
  EXPECT_THAT(w.out.Captured(), EndsWith("\nOpenComm出错： serial port closed\n"));
}

TEST_F(PtyReaderTest, StopEndsTheRunAndTheNextRunOpensAgain) {
  before_read = [&](int) { w.stop.TryPut(1); };
  Run();
  EXPECT_EQ(w.radio.Current(), nullptr);
  before_read = [&](int n) {
    if (n == 1) SendAndSettle({0x7E, 0x02, 0x07, 0x10});
    if (!frames.empty()) w.stop.TryPut(1);
  };
  Run();
  EXPECT_EQ(opens, 2);
  ASSERT_EQ(frames.size(), 1u);  // the reopened port reads
  const std::string log = w.LogText();
  const std::string out = w.out.Captured();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);  // a start line per run
  size_t opened = 0;
  for (size_t at = log.find("打开成功"); at != std::string::npos; at = log.find("打开成功", at + 1)) ++opened;
  EXPECT_EQ(opened, 2u);
  EXPECT_EQ(stores_closed, 2);
}

}  // namespace
}  // namespace hav
