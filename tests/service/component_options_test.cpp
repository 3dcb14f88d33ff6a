// Each component's options come from the settings fields it reads, and from
// no other.
#include "service/component_options.h"

#include <gtest/gtest.h>

namespace hav {
namespace {

// Gives every field a value unlike the others and unlike its default, so a component that reads
// the wrong field fails its expectation.
Settings Distinct() {
  Settings s;
  s.CommSetting.PortName = "/dev/ttyRADIO";
  s.CommSetting.BaudRate = 9600;
  s.ControlCommSetting.PortName = "/dev/ttyRELAY";
  s.ControlCommSetting.BaudRate = 19200;
  s.ServerSetting.SendRoute = 1500;
  s.ServerSetting.ControlComm = 2;
  s.ServerSetting.RelayDev = 1000;
  s.ServerSetting.Broadcast = 9000;
  s.ServerSetting.BroadcastAddr = "192.168.1.255";
  s.ServerSetting.Netcard = "eth1";
  return s;
}

TEST(ComponentOptions, OnlyUseApiOfExactlyOneSelectsApiFraming) {
  // 1 is the only value that selects API framing. 0, 2 and -1 must each leave it off for both the
  // reader and the frame builder.
  for (int32_t use_api : {0, 1, 2, -1}) {
    SCOPED_TRACE(use_api);
    Settings s = Distinct();
    s.ServerSetting.UseAPI = use_api;
    EXPECT_EQ(ReaderOptionsOf(s).use_api, use_api == 1);
    EXPECT_EQ(FrameBuilderOptionsOf(s).use_api, use_api == 1);
  }
}

TEST(ComponentOptions, ReaderAndBroadcastWorkerGetTheirOwnPortsAndValues) {
  const Settings s = Distinct();
  const ReaderOptions reader = ReaderOptionsOf(s);
  EXPECT_EQ(reader.port.PortName, "/dev/ttyRADIO");
  EXPECT_EQ(reader.port.BaudRate, 9600u);
  // SendRoute's 1500 becomes the reader's heartbeat, read as milliseconds.
  EXPECT_EQ(reader.heartbeat, std::chrono::milliseconds(1500));

  const BroadcastOptions b = BroadcastOptionsOf(s);
  // The broadcast worker takes the control port's settings, not the radio port the reader uses.
  EXPECT_EQ(b.relay_port.PortName, "/dev/ttyRELAY");
  EXPECT_EQ(b.relay_port.BaudRate, 19200u);
  EXPECT_EQ(b.ControlComm, 2);
  EXPECT_EQ(b.RelayDev, 1000);
  EXPECT_EQ(b.Broadcast, 9000);
  EXPECT_EQ(b.BroadcastAddr, "192.168.1.255");
  EXPECT_EQ(b.Netcard, "eth1");
}

}  // namespace
}  // namespace hav
