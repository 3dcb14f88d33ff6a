// MQTT payloads from anyone who may publish on SubTopic: the bridge's message
// handler takes them as terminal frames (first byte chooses the framing, odd:
// API), processes them and publishes the replies to a client that keeps them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_env.h"
#include "mqtt/mqtt_bridge.h"

namespace {

class DiscardingClient : public hav::MqttClient {
 public:
  hav::Status Subscribe(const std::string&, uint8_t) override { return {}; }
  hav::Status Publish(const std::string&, hav::ByteSpan payload, uint8_t, bool) override {
    published += payload.size();
    return {};
  }
  size_t published = 0;
};

struct BridgeEnv {
  explicit BridgeEnv(bool use_api) : processing(use_api) { processing.mqtt.PubTopic = "up"; }
  hav::fuzz::ProcessingEnv processing;
  hav::SourceAddress last;
  hav::MqttBridge bridge{processing.ctx, processing.mqtt, processing.builder,
                         [this](hav::Bytes f) { return processing.Process(f); }, last};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static BridgeEnv plain(false);
  static BridgeEnv api(true);
  BridgeEnv& env = (data[0] & 1) ? api : plain;
  DiscardingClient client;
  env.bridge.onMessageReceived(client, hav::ByteSpan(data + 1, size - 1));
  return 0;
}
