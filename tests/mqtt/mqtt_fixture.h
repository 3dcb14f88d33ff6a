// Shared set-up of the MQTT bridge tests: the [mqtt] record, a log file in a private
// directory, in-memory consoles and a bridge whose ProcessBuf is a table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "log/console_echo.h"
#include "log/service_log.h"
#include "metrics/health.h"
#include "mqtt/mqtt_bridge.h"
#include "setting/settings.h"
#include "support/send_request_text.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav::testing {

class MqttBridgeTest : public ::testing::Test {
 protected:
  MqttBridgeTest() {
    Mqtt& m = mqtt_;
    m.Enable = true;
    m.Host = "127.0.0.1";
    m.ClientId = "havtest";
    m.SubTopic = "hav/in";
    m.PubTopic = "hav/out";
    m.Qos = 1;
    m.CleanSession = true;
  }

  // ProcessBuf of the tests: the reply set for the frame's hexadecimal text.
  Bytes Process(Bytes frame) {
    std::lock_guard lock(mu_);
    processed_.push_back(EncodeHex(frame));
    auto it = replies_.find(EncodeHex(frame));
    return it == replies_.end() ? Bytes() : TextBytes(it->second);
  }

  std::string LogText() const { return ReadFileText(dir_.File("Plog.log")); }

  TempDir dir_;
  // Showlog: copies of the bridge's records on the console.
  void ShowLog(bool on) { echo_ = ConsoleEcho(on, out_, clock_); }

  Mqtt mqtt_;
  FrameBuilderOptions builder_;
  ServiceLog log_{dir_.File("Plog.log"), false};
  Console out_;
  SystemClock clock_;
  ConsoleEcho echo_{false, out_, clock_};
  Context ctx_{log_, echo_, clock_};
  SourceAddress last_source_;
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> processed_;
  Health health_;
  MqttBridge bridge_{ctx_, mqtt_, builder_, [this](Bytes f) { return Process(std::move(f)); }, last_source_, &health_};
};

// Occurrences of `what` in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace hav::testing
