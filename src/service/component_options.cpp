/*
 * Copies the settings each component reads into its own options value. The reader and the frame
 * builder both take the same UseApiFraming result.
 */
#include "service/component_options.h"

namespace hav {

ReaderOptions ReaderOptionsOf(const Settings& s) {
  // SendRoute is read as milliseconds, so a SendRoute of 500 gives a 500 ms heartbeat.
  return ReaderOptions{
      .port = s.CommSetting,
      .use_api = s.UseApiFraming(),
      .heartbeat = std::chrono::milliseconds(s.ServerSetting.SendRoute),
  };
}

FrameBuilderOptions FrameBuilderOptionsOf(const Settings& s) {
  return FrameBuilderOptions{.use_api = s.UseApiFraming()};
}

BroadcastOptions BroadcastOptionsOf(const Settings& s) {
  const Server& server = s.ServerSetting;
  return BroadcastOptions{
      .ControlComm = server.ControlComm,
      .RelayDev = server.RelayDev,
      .relay_port = s.ControlCommSetting,
      .Broadcast = server.Broadcast,
      .BroadcastAddr = server.BroadcastAddr,
      .Netcard = server.Netcard,
  };
}

}  // namespace hav
