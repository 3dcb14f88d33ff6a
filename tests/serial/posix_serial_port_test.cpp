#include "serial/posix_serial_port.h"
#include "serial/termios_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/pty_pair.h"
#include "termbits_helpers.h"

namespace hav {
namespace {

using testing::PtyPair;
using testing::TermBits;

SerialOptions PtyOptions(const std::string& path) {
  SerialOptions o;
  o.PortName = path;
  o.BaudRate = 9600;
  o.DataBits = 8;
  o.StopBits = 1;
  o.InterCharacterTimeout = 100;  // VTIME 1: idle reads end after 100 ms
  return o;
}

std::shared_ptr<SerialPort> MustOpen(const SerialOptions& o) {
  auto r = OpenSerialPort(o);
  EXPECT_TRUE(r.ok()) << r.status.message();
  return r.value();
}

Result<size_t> ReadSome(SerialPort& port, std::vector<uint8_t>& out) {
  uint8_t buf[32];
  auto r = port.Read(buf);
  if (r.ok()) out.insert(out.end(), buf, buf + r.value());
  return r;
}

TEST(OpenSerialPort, MissingDeviceGivesSystemText) {
  auto r = OpenSerialPort(PtyOptions("/dev/hav-no-such-port"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status.message(), "No such file or directory");
}

TEST(OpenSerialPort, OptionChecksComeBeforeTheDevice) {
  SerialOptions o = PtyOptions("/dev/hav-no-such-port");
  o.DataBits = 9;
  EXPECT_EQ(OpenSerialPort(o).status.message(), "invalid setting for DataBits");
}

// Options a terminal would take but that leave no working line: speed 0 hangs
// it up, and a MinimumReadSize of 256 is 0 on the port, so with no time-out
// every read returns at once.
TEST(OpenSerialPort, RefusesSpeedZeroAndAMinimumThatIsZeroOnThePort) {
  PtyPair pty;
  SerialOptions speed = PtyOptions(pty.slave_path());
  speed.BaudRate = 0;
  EXPECT_EQ(OpenSerialPort(speed).status.message(), "invalid setting for BaudRate");
  SerialOptions minimum = PtyOptions(pty.slave_path());
  minimum.InterCharacterTimeout = 0;
  minimum.MinimumReadSize = 256;
  EXPECT_EQ(OpenSerialPort(minimum).status.message(), "invalid values for InterCharacterTimeout and MinimumReadSize");
}

TEST(OpenSerialPort, NonTerminalRefusesSettings) {
  EXPECT_EQ(OpenSerialPort(PtyOptions("/dev/null")).status.message(), "Inappropriate ioctl for device");
}

TEST(OpenSerialPort, Rs485ModeThatCannotBeHadFailsTheOpen) {
  PtyPair pty;
  SerialOptions o = PtyOptions(pty.slave_path());
  o.Rs485Enable = true;
  o.Rs485RtsHighDuringSend = true;
  auto r = OpenSerialPort(o);
  EXPECT_FALSE(r.ok());
  EXPECT_THROW(r.value(), std::bad_optional_access);  // no port at all
  // The system's own answer (ENOTTY from a pty's driver).
  int probe = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(probe, 0);
  const int err = testing::Rs485Errno(probe);
  ::close(probe);
  ASSERT_NE(err, 0);
  EXPECT_EQ(r.status.message(), std::strerror(err));
}

struct FormatCase {
  uint32_t data_bits, stop_bits;
  int32_t parity;
  bool rtscts;
  uint32_t csize;
};

// A pty forces 8 bits without parity, so the character format is checked on
// the flag word itself.
TEST(ControlFlags, CharacterFormatFlowControlAndLineFlags) {
  const FormatCase cases[] = {
      {8, 1, 0, false, TermBits::kCs8},
      {7, 2, 1, true, TermBits::kCs7},
      {6, 1, 2, false, TermBits::kCs6},
      {5, 2, 2, true, TermBits::kCs5},
  };
  for (const auto& c : cases) {
    SerialOptions o = PtyOptions("x");
    o.DataBits = c.data_bits, o.StopBits = c.stop_bits, o.ParityMode = c.parity, o.RTSCTSFlowControl = c.rtscts;
    // Start from a word with every format bit set, so stale bits must be cleared.
    const uint32_t all =
        TermBits::kCsize | TermBits::kCstopb | TermBits::kParenb | TermBits::kParodd | TermBits::kCrtscts;
    for (uint32_t start : {0u, all}) {
      const uint32_t f = ControlFlags(o, start);
      SCOPED_TRACE(c.data_bits);
      EXPECT_EQ(f & TermBits::kCsize, c.csize);
      EXPECT_EQ((f & TermBits::kCstopb) != 0, c.stop_bits == 2);
      EXPECT_EQ((f & TermBits::kParenb) != 0, c.parity != 0);
      EXPECT_EQ((f & TermBits::kParodd) != 0, c.parity == 1);
      EXPECT_EQ((f & TermBits::kCrtscts) != 0, c.rtscts);
      EXPECT_EQ(f & (TermBits::kCread | TermBits::kClocal), TermBits::kCread | TermBits::kClocal);
    }
  }
}

struct LineCase {
  uint32_t stop_bits;
  bool rtscts;
  uint32_t baud, timeout_ms, min_read;
  uint8_t vtime, vmin;
};

TEST(OpenSerialPort, AppliesSpeedTimeOutAndRawModeToTheDevice) {
  PtyPair pty;
  const LineCase cases[] = {
      {1, false, 9600, 100, 0, 1, 0},
      {2, true, 123457, 150, 1, 2, 1},
      {1, false, 250000, 0, 0x1FF, 0, 0xFF},  // only the low 8 bits of MinimumReadSize
      {2, true, 300, 25549, 0x101, 255, 1},
  };
  for (const auto& c : cases) {
    SerialOptions o = PtyOptions(pty.slave_path());
    o.StopBits = c.stop_bits, o.RTSCTSFlowControl = c.rtscts, o.BaudRate = c.baud;
    o.InterCharacterTimeout = c.timeout_ms, o.MinimumReadSize = c.min_read;
    SCOPED_TRACE(c.baud);
    auto opened = OpenSerialPort(o);
    // Arbitrary speeds need termios2, which user-mode emulators lack.
    if (!opened.ok() && opened.status.message() == std::strerror(ENOSYS) && c.baud != 9600 && c.baud != 300) continue;
    ASSERT_TRUE(opened.ok()) << opened.status.message();
    auto port = opened.value();
    int probe = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    auto t = testing::ProbeTerminal(probe);
    ::close(probe);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((t->cflag & TermBits::kCstopb) != 0, c.stop_bits == 2);
    EXPECT_EQ((t->cflag & TermBits::kCrtscts) != 0, c.rtscts);
    EXPECT_EQ(t->cflag & (TermBits::kCread | TermBits::kClocal), TermBits::kCread | TermBits::kClocal);
    EXPECT_EQ(t->lflag & (TermBits::kIcanon | TermBits::kEcho | TermBits::kIsig), 0u);
    EXPECT_EQ(t->oflag & TermBits::kOpost, 0u);
    EXPECT_EQ(t->iflag & (TermBits::kIcrnl | TermBits::kIxon), 0u);
    EXPECT_EQ(t->ospeed, c.baud);
    EXPECT_EQ(t->ispeed, c.baud);
    EXPECT_EQ(t->vtime, c.vtime);
    EXPECT_EQ(t->vmin, c.vmin);
    port->Close();
  }
}

// Another copy of the service opening a held port (as root too, whom the
// terminal's exclusive mode does not stop) is refused before it changes any
// setting, and learns who holds it; the holder's line goes on as it was.
TEST(OpenSerialPort, SecondOpenerIsRefusedAndLeavesTheHoldersLineAlone) {
  PtyPair pty;
  const std::string path = pty.slave_path();
  EXPECT_TRUE(CheckPortFree(path).ok());
  EXPECT_TRUE(CheckPortFree("/dev/hav-no-such-port").ok());  // unplugged: checked at its open
  auto first = MustOpen(PtyOptions(path));
  ASSERT_NE(first, nullptr);
  const std::string held = "serial port " + path + " is in use by process " + std::to_string(::getpid());
  EXPECT_EQ(CheckPortFree(path).message(), held);

  SerialOptions other = PtyOptions(path);
  other.BaudRate = 115200;
  auto second = OpenSerialPort(other);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status.message(), held);
  auto t = testing::ProbeTerminal(pty.master());  // a pty's master reports its slave's settings
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ospeed, 9600u);
  pty.Send({0x7E, 0x01});
  std::vector<uint8_t> got;
  while (got.size() < 2) ASSERT_TRUE(ReadSome(*first, got).ok());
  EXPECT_EQ(got, (std::vector<uint8_t>{0x7E, 0x01}));

  first->Close();  // free again for the next opener
  EXPECT_TRUE(CheckPortFree(path).ok());
  EXPECT_TRUE(OpenSerialPort(other).ok());
}

TEST(PosixSerialPort, PassesBytesUnchangedBothWays) {
  PtyPair pty;
  auto port = MustOpen(PtyOptions(pty.slave_path()));
  ASSERT_NE(port, nullptr);
  // Bytes a cooked terminal would alter: CR, LF, ^C, ^S, DEL, 0x7E.
  const std::vector<uint8_t> in = {0x7E, 0x0D, 0x0A, 0x03, 0x13, 0x7F, 0xFF, 0x00};
  pty.Send(in);
  std::vector<uint8_t> got;
  while (got.size() < in.size()) ASSERT_TRUE(ReadSome(*port, got).ok());
  EXPECT_EQ(got, in);
  ASSERT_TRUE(port->Write(in).ok());
  EXPECT_EQ(pty.Receive(), in);
}

TEST(PosixSerialPort, QuietLineReadsZeroBytesAfterTheTimeOut) {
  PtyPair pty;
  auto port = MustOpen(PtyOptions(pty.slave_path()));
  ASSERT_NE(port, nullptr);
  uint8_t buf[32];
  auto r = port->Read(buf);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0u);
}

TEST(PosixSerialPort, MinimumReadSizeWaitsForThatManyBytes) {
  PtyPair pty;
  SerialOptions o = PtyOptions(pty.slave_path());
  o.InterCharacterTimeout = 0;
  o.MinimumReadSize = 3;
  auto port = MustOpen(o);
  ASSERT_NE(port, nullptr);
  // Part of the bytes already wait when the read starts.
  pty.Send({1, 2});
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got;
    auto r = ReadSome(*port, got);
    return std::make_pair(r.ok(), got);
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  pty.Send({3});
  auto [ok, got] = reader.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(PosixSerialPort, CloseWakesAReadThatWouldWaitForever) {
  PtyPair pty;
  SerialOptions o = PtyOptions(pty.slave_path());
  o.InterCharacterTimeout = 0;
  o.MinimumReadSize = 1;
  auto port = MustOpen(o);
  ASSERT_NE(port, nullptr);
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[32];
    return port->Read(buf);
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  port->Close();
  auto r = reader.get();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status.message(), "serial port closed");
}

TEST(PosixSerialPort, CloseIsIdempotentFromManyThreads) {
  PtyPair pty;
  auto port = MustOpen(PtyOptions(pty.slave_path()));
  ASSERT_NE(port, nullptr);
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { port->Close(); });
  for (auto& t : closers) t.join();
  port->Close();
  uint8_t buf[4];
  EXPECT_EQ(port->Read(buf).status.message(), "serial port closed");
  EXPECT_EQ(port->Write(std::vector<uint8_t>{1}).message(), "serial port closed");
}

TEST(PosixSerialPort, HangUpIsAnErrorNotAQuietLine) {
  PtyPair pty;
  auto port = MustOpen(PtyOptions(pty.slave_path()));
  ASSERT_NE(port, nullptr);
  pty.Send({0x7E, 0x01});
  std::vector<uint8_t> got;
  while (got.size() < 2) ASSERT_TRUE(ReadSome(*port, got).ok());
  pty.HangUp();
  auto r = ReadSome(*port, got);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.status.message().empty());
}

// Reads from the master until `want` bytes or 2 s without any.
std::vector<uint8_t> ReceiveAll(PtyPair& pty, size_t want) {
  std::vector<uint8_t> got;
  while (got.size() < want) {
    auto more = pty.Receive(2000);
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  return got;
}

TEST(WriteBudget, LineTimeWithAMarginOnTopOfTheFloor) {
  EXPECT_EQ(WriteBudget{}.For(100), WriteBudget::kFloor);  // no speed known: the floor
  // 25 bytes of 12 bits at 9600 baud: 31.25 ms, rounded up, four times over.
  EXPECT_EQ((WriteBudget{.baud = 9600}.For(25)), WriteBudget::kFloor + std::chrono::milliseconds(128));
  EXPECT_EQ((WriteBudget{.baud = 300, .margin = 2, .floor = {}}.For(250)), std::chrono::milliseconds(20000));
  EXPECT_EQ((WriteBudget{.baud = 1, .margin = 4, .floor = {}}.For(1)), std::chrono::milliseconds(48000));
}

// A far end that stops reading for a while: the write waits for room instead
// of handing back part of the bytes as if all had gone.
TEST(PosixSerialPort, WriteWaitsForAFarEndThatStoppedReadingAndSendsEveryByte) {
  PtyPair pty;
  auto port = MustOpen(PtyOptions(pty.slave_path()));
  ASSERT_NE(port, nullptr);
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  auto writer = std::async(std::launch::async, [&] { return port->Write(bytes); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(ReceiveAll(pty, bytes.size()), bytes);
  EXPECT_TRUE(writer.get().ok());
}

TEST(PosixSerialPort, LineStuckPastTheBudgetFailsTheWriteAndDropsTheRest) {
  PtyPair pty;
  int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  auto adopted = PosixSerialPort::Adopt(fd, 1, 0, WriteBudget{.baud = 9600, .floor = std::chrono::milliseconds(50)});
  ASSERT_TRUE(adopted.ok()) << adopted.status.message();
  auto port = adopted.value();
  pty.Stall();
  const auto start = std::chrono::steady_clock::now();
  auto writer = std::async(std::launch::async, [&] { return port->Write(std::vector<uint8_t>{1, 2, 3, 4}); });
  if (writer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the write waits for ever on a stuck line";
    pty.Receive(100);  // unblock it
  }
  Status st = writer.get();
  EXPECT_EQ(st.message(), "serial port write timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // Nothing of the failed write is left to go out once the line moves again.
  std::vector<uint8_t> rest = pty.Receive(100);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), 1), 0);
  ASSERT_TRUE(port->Write(std::vector<uint8_t>{9}).ok());  // the port itself still works
  EXPECT_EQ(pty.Receive(), std::vector<uint8_t>{9});
}

TEST(RadioPort, WriteNeedsAnOpenHandleAndCloseIfSparesANewerOne) {
  PtyPair old_pty, pty;  // two lines: a port is held by one opener at a time
  RadioPort radio;
  EXPECT_EQ(radio.Write(std::vector<uint8_t>{1}).message(), "serial port not open");
  auto first = MustOpen(PtyOptions(old_pty.slave_path()));
  auto second = MustOpen(PtyOptions(pty.slave_path()));
  radio.Replace(first);
  radio.Replace(second);
  radio.CloseIf(first);  // an older run's clean-up leaves the newer handle alone
  EXPECT_EQ(radio.Current(), second);
  EXPECT_TRUE(radio.Write(std::vector<uint8_t>{0x42}).ok());
  EXPECT_EQ(pty.Receive(), std::vector<uint8_t>{0x42});
  radio.CloseIf(second);
  EXPECT_EQ(radio.Current(), nullptr);
}

}  // namespace
}  // namespace hav
