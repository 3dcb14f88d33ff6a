#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "relay/broadcast_worker.h"
#include "relay/relay_fixture.h"
#include "serial/posix_serial_port.h"
#include "support/pty_pair.h"
#include "util/time_format.h"

namespace hav {
namespace {

using testing::FakeRelayOpener;
using testing::TestResolve;
using testing::UdpReceiver;
using testing::V4;

const Bytes kCoil3On{0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A};
const Bytes kCoil3Off{0x01, 0x05, 0x00, 0x03, 0x00, 0x00, 0x3D, 0xCA};

// Broadcast frame of terminal 4 (coil 3); with `number` it carries both
// markers and the number right-aligned in the six-byte field.
Bytes Frame(std::optional<std::string> number = std::nullopt) {
  Bytes f{0x7E, 0x16, 0x04, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00};
  if (number) {
    f[6] = 0xCB, f[7] = 0xAE, f[14] = 0xC9, f[15] = 0xD9;
    std::copy(number->begin(), number->end(), f.begin() + 22 - static_cast<long>(number->size()));
  }
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f.back() = static_cast<uint8_t>(~sum);
  return f;
}

class BroadcastWorkerTest : public testing::RelayTest {
 protected:
  BroadcastWorkerTest() { options_.RelayDev = 1000; }
  void RelayOn() { options_.ControlComm = 1; }
  void UdpTo(const std::string& host, uint16_t port) {
    options_.BroadcastAddr = host;
    options_.Broadcast = port;
  }
  std::string Now() { return ConsoleTime(clock_.WallNow()); }

  FakeRelayOpener relay_;
  BroadcastQueue queue_{kQueueCapacity};
  BroadcastWorker worker_{ctx_, options_, queue_, relay_.Opener(), interfaces_, TestResolve};
  UdpReceiver udp_;
};

TEST_F(BroadcastWorkerTest, WithNothingConfiguredFramesAreDroppedSilently) {
  options_.BroadcastAddr = "127.0.0.1";
  worker_.HandleOne(Frame("5000"));
  EXPECT_TRUE(relay_.names.empty());
  EXPECT_FALSE(worker_.target());
  EXPECT_FALSE(udp_.ReceiveNow());
  EXPECT_TRUE(LogRecords().empty());
  EXPECT_EQ(out_.Captured(), "");
}

TEST_F(BroadcastWorkerTest, RelayStepSwitchesTheCoilOnARealTerminalDevice) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  options_.relay_port = SerialOptions{};
  options_.relay_port.PortName = pty.slave_path();
  options_.relay_port.BaudRate = 9600;
  options_.relay_port.DataBits = 8;
  options_.relay_port.StopBits = 1;
  options_.relay_port.InterCharacterTimeout = 100;
  RelayOn();
  ShowLog(true);
  BroadcastWorker worker(ctx_, options_, queue_, OpenSerialPort, interfaces_, TestResolve);

  worker.HandleOne(Frame("  1234"));
  EXPECT_EQ(pty.Receive(), kCoil3On);
  worker.HandleOne(Frame());
  EXPECT_EQ(pty.Receive(), kCoil3Off);
  // Only the marked frame prints its decision: coil, number, RelayDev, value.
  EXPECT_EQ(out_.Captured(), Now() + " 3    1234    1000    true\n");
  EXPECT_TRUE(LogRecords().empty());
}

TEST_F(BroadcastWorkerTest, RelayPortIsOpenedAndClosedForEveryFrame) {
  RelayOn();
  ShowLog(true);
  worker_.HandleOne(Frame("  1000"));  // equal to RelayDev: off
  worker_.HandleOne(Frame("  1001"));
  worker_.HandleOne(Frame());
  EXPECT_EQ(relay_.Writes(), (std::vector<Bytes>{kCoil3Off, kCoil3On, kCoil3Off}));
  ASSERT_EQ(relay_.opened.size(), 3u);
  for (auto& p : relay_.opened) EXPECT_EQ(p->closes(), 1);
  EXPECT_EQ(relay_.names, std::vector<std::string>(3, "/dev/ttyRelay"));
  EXPECT_EQ(out_.Captured(), Now() + " 3    1000    1000    false\n" + Now() + " 3    1001    1000    true\n");
}

TEST_F(BroadcastWorkerTest, RelayFailuresAreRecordedAndTheUdpStepStillRuns) {
  RelayOn();
  UdpTo("127.0.0.1", udp_.port());
  ShowLog(true);
  relay_.open_error = "no such file or directory";
  worker_.HandleOne(Frame("  2000"));
  EXPECT_EQ(udp_.Receive(), Frame("  2000"));

  relay_.open_error.reset();
  relay_.fail_writes = true;
  worker_.HandleOne(Frame("  2000"));
  EXPECT_EQ(udp_.Receive(), Frame("  2000"));
  ASSERT_EQ(relay_.opened.size(), 1u);
  EXPECT_EQ(relay_.opened[0]->closes(), 1);

  EXPECT_EQ(LogRecords(),
            (std::vector<std::string>{"/dev/ttyRelay 打开继电器串口错误:  /dev/ttyRelay no such file or directory\r\n",
                                      "写继电器串口错误:  /dev/ttyRelay: input/output error\r\n"}));
  // The decision line follows a failed write too.
  EXPECT_EQ(out_.Captured(), Now() + " 打开继电器串口错误:  /dev/ttyRelay no such file or directory\n" + Now() +
                                 " 写继电器串口错误:  /dev/ttyRelay input/output error\n" + Now() +
                                 " 3    2000    1000    true\n");
}

// A relay module that stops taking bytes (its line held by flow control)
// fails the coil write after its time-out: the worker records it, repeats
// the frame over UDP and takes the next frame; it never waits for good.
TEST_F(BroadcastWorkerTest, RelayPortThatNeverDrainsFailsTheWriteAndTheWorkerGoesOn) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  options_.relay_port.PortName = pty.slave_path();
  RelayOn();
  UdpTo("127.0.0.1", udp_.port());
  // A real port as OpenSerialPort gives, with a time-out short enough for a test.
  PortOpener open_relay = [](const SerialOptions& o) -> Result<std::shared_ptr<SerialPort>> {
    auto port = PosixSerialPort::Adopt(::open(o.PortName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), 1, 0,
                                       WriteBudget{.baud = 9600, .floor = std::chrono::milliseconds(50)});
    if (!port.ok()) return Result<std::shared_ptr<SerialPort>>::Fail(port.status);
    return {port.value(), Status()};
  };
  BroadcastWorker worker(ctx_, options_, queue_, open_relay, interfaces_, TestResolve);
  pty.Stall();

  auto handled = std::async(std::launch::async, [&] { worker.HandleOne(Frame("  2000")); });
  if (handled.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the relay step waits for ever on a port that never drains";
    pty.Receive(100);  // let it go
  }
  handled.get();
  EXPECT_EQ(LogRecords(),
            (std::vector<std::string>{"写继电器串口错误:  " + pty.slave_path() + ": serial port write timed out\r\n"}));
  EXPECT_EQ(udp_.Receive(), Frame("  2000"));

  pty.Receive(100);  // the module takes bytes again: the next frame switches its coil
  worker.HandleOne(Frame());
  EXPECT_EQ(pty.Receive(), kCoil3Off);
  EXPECT_EQ(udp_.Receive(), Frame());
}

TEST_F(BroadcastWorkerTest, ConsoleLinesNeedShowlog) {
  RelayOn();
  relay_.open_error = "busy";
  worker_.HandleOne(Frame("  2000"));
  relay_.open_error.reset();
  worker_.HandleOne(Frame("  2000"));
  EXPECT_EQ(out_.Captured(), "");
  EXPECT_EQ(LogRecords().size(), 1u);
}

TEST_F(BroadcastWorkerTest, FramesTooShortForTheRelayStepAreHandledSafely) {
  RelayOn();
  UdpTo("127.0.0.1", udp_.port());
  const Bytes marked = Frame("  5000");
  // No terminal address: no coil to switch, the port is not opened.
  worker_.HandleOne(Bytes(marked.begin(), marked.begin() + 2));
  EXPECT_TRUE(relay_.names.empty());
  // Too short for the number field: the coil goes off.
  worker_.HandleOne(Bytes(marked.begin(), marked.begin() + 21));
  EXPECT_EQ(relay_.Writes(), (std::vector<Bytes>{kCoil3Off}));
  // Both still go out over UDP, unchanged.
  EXPECT_EQ(udp_.Receive(), Bytes(marked.begin(), marked.begin() + 2));
  EXPECT_EQ(udp_.Receive(), Bytes(marked.begin(), marked.begin() + 21));
}

TEST_F(BroadcastWorkerTest, ResolvableAddressGetsTheFrameByteForByte) {
  UdpTo("127.0.0.1", udp_.port());
  options_.Netcard = "eth0";
  const Bytes frame = Frame("123456");
  worker_.HandleOne(frame);
  EXPECT_EQ(udp_.Receive(), frame);
  EXPECT_EQ(worker_.target()->ToString(), "127.0.0.1:" + std::to_string(udp_.port()));
  EXPECT_EQ(interfaces_.list_calls(), 0);  // getBoastaddr not consulted
  EXPECT_FALSE(worker_.failed());
}

TEST_F(BroadcastWorkerTest, UnresolvableAddressFallsBackToTheDerivedTarget) {
  // Checked through the target only: these addresses are not on loopback.
  UdpTo("unresolvable.example", 9000);
  worker_.UpdateTarget();
  EXPECT_EQ(worker_.target()->ToString(), "255.255.255.255:8800");

  interfaces_.Set({{"eth0", true, {V4("127.0.0.1"), V4("10.1.2.3")}}});
  options_.Netcard = "eth0";
  worker_.UpdateTarget();
  EXPECT_EQ(worker_.target()->ToString(), "10.1.2.255:9000");

  // Broadcast switched off: the target is left as it was.
  options_.Broadcast = 0;
  worker_.UpdateTarget();
  EXPECT_EQ(worker_.target()->ToString(), "10.1.2.255:9000");
}

TEST_F(BroadcastWorkerTest, FailedSendHoldsUdpRepetitionBackButNotTheRelay) {
  RelayOn();
  UdpTo("127.0.0.1", udp_.port());
  worker_.HandleOne(Frame("  2000"));
  EXPECT_EQ(udp_.Receive(), Frame("  2000"));

  // Larger than any UDP datagram: the send fails.
  Bytes huge = Frame();
  huge.resize(70000);
  worker_.HandleOne(huge);
  EXPECT_TRUE(worker_.failed());
  EXPECT_FALSE(udp_.ReceiveNow());

  worker_.HandleOne(Frame("  2000"));
  EXPECT_FALSE(udp_.ReceiveNow());
  EXPECT_EQ(relay_.Writes(), (std::vector<Bytes>{kCoil3On, kCoil3Off, kCoil3On}));
  ASSERT_EQ(LogRecords().size(), 1u);
  EXPECT_EQ(LogRecords()[0], "Message too long \r\n");

  // With the flag set an unresolvable address leaves no target at all.
  options_.BroadcastAddr = "unresolvable.example";
  worker_.UpdateTarget();
  EXPECT_FALSE(worker_.target());
  EXPECT_EQ(interfaces_.list_calls(), 0);

  // Once the back-off has run out the next frame goes out again.
  options_.BroadcastAddr = "127.0.0.1";
  clock_.Advance(std::chrono::seconds(5));
  worker_.HandleOne(Frame("  2000"));
  EXPECT_EQ(udp_.Receive(), Frame("  2000"));
  EXPECT_FALSE(worker_.failed());
  EXPECT_EQ(LogRecords().size(), 1u);
}

// A network that stays down: retries after 5, 10, 20, 40 and then every 60
// seconds, one error record for the whole episode; after a success the next
// failure starts a new episode with its own record and a 5-second back-off.
TEST_F(BroadcastWorkerTest, UdpBackOffGrowsToAMinuteWithOneRecordPerEpisode) {
  UdpTo("127.0.0.1", udp_.port());
  Bytes huge = Frame();
  huge.resize(70000);  // larger than any UDP datagram: the send fails
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  auto fail_episode = [&](std::vector<int> waits) {
    worker_.HandleOne(huge);
    for (int wait : waits) {
      SCOPED_TRACE(wait);
      clock_.Advance(seconds(wait) - milliseconds(1));
      worker_.HandleOne(Frame("  7"));  // still held back: not sent
      EXPECT_FALSE(udp_.ReceiveNow());
      clock_.Advance(milliseconds(1));
      worker_.HandleOne(huge);  // the retry, failing again
    }
  };
  fail_episode({5, 10, 20, 40, 60, 60});
  EXPECT_EQ(LogRecords(), std::vector<std::string>{"Message too long \r\n"});
  clock_.Advance(seconds(60));
  worker_.HandleOne(Frame("  8"));
  EXPECT_EQ(udp_.Receive(), Frame("  8"));

  fail_episode({5});
  EXPECT_EQ(LogRecords(), (std::vector<std::string>{"Message too long \r\n", "Message too long \r\n"}));
}

// Booted before the network: sending to the fallback target fails at first.
// The fallback is looked up again at the retry instead of leaving no target.
// (Frames larger than any datagram fail on the host: nothing leaves it.)
TEST_F(BroadcastWorkerTest, FallbackTargetIsLookedUpAgainAtTheRetry) {
  UdpTo("unresolvable.example", 9000);
  options_.Netcard = "eth0";
  interfaces_.Set({{"eth0", true, {V4("192.0.2.7")}}});
  Bytes huge = Frame();
  huge.resize(70000);
  worker_.HandleOne(huge);
  EXPECT_TRUE(worker_.failed());
  clock_.Advance(std::chrono::milliseconds(4999));
  worker_.HandleOne(huge);
  EXPECT_FALSE(worker_.target());
  clock_.Advance(std::chrono::milliseconds(1));
  worker_.HandleOne(huge);
  ASSERT_TRUE(worker_.target());
  EXPECT_EQ(worker_.target()->ToString(), "192.0.2.255:9000");
  EXPECT_EQ(LogRecords().size(), 1u);
}

TEST_F(BroadcastWorkerTest, RunbroadBufTakesFramesInQueueOrderUntilStopped) {
  RelayOn();
  UdpTo("127.0.0.1", udp_.port());
  std::jthread task([this](std::stop_token st) { worker_.RunbroadBuf(st); });
  const std::vector<Bytes> frames = {Frame("  1"), Frame("  2000"), Frame()};
  for (const Bytes& f : frames) ASSERT_TRUE(queue_.TryPut(f));
  for (const Bytes& f : frames) EXPECT_EQ(udp_.Receive(), f);
  task.request_stop();
  task.join();
  EXPECT_EQ(relay_.Writes(), (std::vector<Bytes>{kCoil3Off, kCoil3On, kCoil3Off}));
}

}  // namespace
}  // namespace hav
