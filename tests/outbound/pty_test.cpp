// The send worker on a real terminal device: a pseudo-terminal whose master
// plays the radio modem and reads what the worker wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "outbound/frame_builder.h"
#include "outbound/send_worker.h"
#include "outbound_fixture.h"
#include "serial/posix_serial_port.h"
#include "support/pty_pair.h"
#include "support/send_request_text.h"

namespace hav {
namespace {

using testing::HexBytes;
using testing::PtyPair;
using testing::Request;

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
    run_ = radio_.Replace(port.value());
  }

  PtyPair pty_;
  RadioPort radio_;
  SendQueue queue_{kQueueCapacity};
  uint64_t run_ = 0;
  SendWorker worker_{ctx_, builder_, queue_, radio_, last_source_};
};

TEST_F(OutboundPtyTest, TwoFrameReplyReachesTheModemAsTwoTransmitRequests) {
  UseApi(true);
  std::jthread worker([this](std::stop_token st) { worker_.RunsendBuf(st); });
  queue_.Put(Request("7E04051001007E03050100", "0102030405060708"));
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

// The modem stops reading for a while (flow control, a slow line) while
// replies pile up: once it reads again, every frame arrives whole, exactly
// once and in order, with no frame cut and none spliced onto another.
TEST_F(OutboundPtyTest, FramesQueuedWhileTheModemStopsReadingArriveWholeAndOnce) {
  for (bool api : {false, true}) {
    SCOPED_TRACE(api ? "API framing" : "plain framing");
    UseApi(api);
    // Well past what the pty buffers (some 20 KB), so writes must wait for room.
    const int frames = api ? 2000 : 6000;
    std::vector<SendRequest> requests;
    Bytes expected;
    for (int i = 0; i < frames; ++i) {
      requests.push_back(Request(fmt::format("7E05{:02x}10{:04x}00", i % 30, i), "0013a20040b51234"));
      auto built = getOutbytes(ctx_, builder_, last_source_, requests.back().frame, requests.back().dest);
      ASSERT_TRUE(built.ok());
      expected.insert(expected.end(), built.value().begin(), built.value().end());
    }
    std::jthread worker([this](std::stop_token st) { worker_.RunsendBuf(st); });
    auto producer = std::async(std::launch::async, [&] {
      for (const auto& r : requests) queue_.Put(r);
    });
    // The modem reads nothing for a while; the worker is held up meanwhile.
    EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    Bytes got;
    while (got.size() < expected.size()) {
      Bytes more = pty_.Receive();
      if (more.empty()) break;
      got.insert(got.end(), more.begin(), more.end());
    }
    producer.get();
    worker.request_stop();
    worker.join();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    EXPECT_TRUE(radio_.Current() != nullptr);
    EXPECT_EQ(LogText().find("串口写入错误"), std::string::npos);
  }
}

TEST_F(OutboundPtyTest, WriteToAHungUpLineClosesThePortAndStopsTheReader) {
  pty_.HangUp();
  worker_.HandleOne(Request("7E0405100100", ""));
  EXPECT_EQ(radio_.Current(), nullptr);
  EXPECT_TRUE(radio_.EndRequested(run_));
  EXPECT_NE(LogText().find("串口写入错误: "), std::string::npos) << LogText();
}

}  // namespace
}  // namespace hav
