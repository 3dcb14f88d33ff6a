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
#include "support/recording_port.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/hex.h"

namespace hav::testing {

using FakePort = RecordingPort;

// Bytes of a hexadecimal text that may hold blanks between bytes.
inline Bytes HexBytes(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  auto b = DecodeHex(digits);
  if (!b) throw std::invalid_argument("bad hex in test: " + hex);
  return *b;
}

class OutboundTest : public ::testing::Test {
 protected:
  OutboundTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("hav_outbound_" + std::to_string(::getpid()) + "_" + TestName())),
        log_(MakeLog(dir_)) {}
  ~OutboundTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string TestName() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return name;
  }

  static ServiceLog MakeLog(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    return ServiceLog((dir / "Plog.log").string(), false);
  }

  void UseApi(bool on) { builder_.use_api = on; }
  void ShowLog(bool on) { echo_ = ConsoleEcho(on, out_, clock_); }

  std::string LogText() const {
    std::ifstream in(dir_ / "Plog.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  FrameBuilderOptions builder_;
  ServiceLog log_;
  Console out_;
  FakeClock clock_;
  ConsoleEcho echo_{false, out_, clock_};
  Context ctx_{log_, echo_, clock_};
  SourceAddress last_source_;
};

}  // namespace hav::testing
