// What the MQTT bridge's handlers ask of the client they are called with:
// subscribe and publish, neither of which waits for the broker. The real one
// is MosquittoClient; tests record the calls.
#pragma once

#include <cstdint>
#include <string>

#include "util/hex.h"
#include "util/status.h"

namespace hav {

class MqttClient {
 public:
  virtual ~MqttClient() = default;
  // Queues a subscription; the broker's answer arrives later (a refusal is
  // reported through the bridge's subscription handler).
  virtual Status Subscribe(const std::string& topic, uint8_t qos) = 0;
  // Queues a message; an error only when the client refuses it at once.
  virtual Status Publish(const std::string& topic, ByteSpan payload, uint8_t qos, bool retain) = 0;
};

}  // namespace hav
