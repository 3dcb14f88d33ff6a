// The send worker on a real terminal device: a pseudo-terminal whose master
// plays the radio modem and reads what the worker wrote.
#include <gtest/gtest.h>

#include <thread>

#include "outbound/send_worker.h"
#include "outbound_fixture.h"
#include "serial/posix_serial_port.h"
#include "support/pty_pair.h"

namespace hav {
namespace {

using testing::HexBytes;
using testing::PtyPair;

class OutboundPtyTest : public testing::OutboundTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    SerialOptions o;
    o.PortName = pty_.slave_path();
    o.BaudRate = 9600;
    o.DataBits = 8;
    o.StopBits = 1;
    o.InterCharacterTimeout = 100;
    auto port = OpenSerialPort(o);
    ASSERT_TRUE(port.ok()) << port.status.message();
    run_ = radio_.Replace(port.value);
  }

  PtyPair pty_;
  RadioPort radio_;
  SendQueue queue_{kQueueCapacity};
  uint64_t run_ = 0;
  SendWorker worker_{ctx_, queue_, radio_, last_source_};
};

TEST_F(OutboundPtyTest, TwoFrameReplyReachesTheModemAsTwoTransmitRequests) {
  UseApi(true);
  std::jthread worker([this](std::stop_token st) { worker_.RunsendBuf(st); });
  queue_.Put({"7E04051001007E03050100", "0102030405060708"});
  Bytes expected = HexBytes(
      "7E 00 14 10 01 01 02 03 04 05 06 07 08 FF FE 00 C0 7D 5E 04 05 10 01 67 0E"
      "7E 00 7D 33 10 01 01 02 03 04 05 06 07 08 FF FE 00 C0 7D 5E 03 05 01 78 0E");
  Bytes got;
  while (got.size() < expected.size()) {
    Bytes more = pty_.Receive();
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(SpacedHex(got), SpacedHex(expected));
}

TEST_F(OutboundPtyTest, WriteToAHungUpLineClosesThePortAndStopsTheReader) {
  pty_.HangUp();
  worker_.HandleOne({"7E0405100100", ""});
  EXPECT_EQ(radio_.Current(), nullptr);
  EXPECT_TRUE(radio_.EndRequested(run_));
  EXPECT_NE(LogText().find("串口写入错误: "), std::string::npos) << LogText();
}

}  // namespace
}  // namespace hav
