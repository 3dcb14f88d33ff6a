// The options value of each component, taken from the settings records where
// the service is wired: a component sees what it reads and nothing more.
#pragma once

#include "link/serial_reader.h"
#include "outbound/frame_builder.h"
#include "relay/broadcast_worker.h"
#include "setting/settings.h"

namespace hav {

ReaderOptions ReaderOptionsOf(const Settings& s);
FrameBuilderOptions FrameBuilderOptionsOf(const Settings& s);
BroadcastOptions BroadcastOptionsOf(const Settings& s);

}  // namespace hav
