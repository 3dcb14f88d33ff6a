// Test fixture of the outbound path: frame builder options, a service log in a temporary
// file, in-memory consoles, a fake clock, and a fake radio port that records
// every write call.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "linkstate/link_state.h"
#include "log/console_echo.h"
#include "log/context.h"
#include "log/service_log.h"
#include "outbound/frame_builder.h"
#include "serial/serial_port.h"
#include "support/hex_text.h"
#include "support/recording_port.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/hex.h"

namespace hav::testing {

using FakePort = RecordingPort;

class OutboundTest : public ::testing::Test {
 protected:
  void UseApi(bool on) { builder_.use_api = on; }
  void ShowLog(bool on) { echo_ = ConsoleEcho(on, out_, clock_); }

  std::string LogText() const { return ReadFileText(log_.path()); }

  TempDir dir_;
  FrameBuilderOptions builder_;
  ServiceLog log_{dir_.File("Plog.log"), false};
  Console out_;
  FakeClock clock_;
  ConsoleEcho echo_{false, out_, clock_};
  Context ctx_{log_, echo_, clock_};
  SourceAddress last_source_;
};

}  // namespace hav::testing
