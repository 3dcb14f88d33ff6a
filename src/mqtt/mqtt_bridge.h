// The MQTT bridge: terminal frames that arrive on SubTopic are processed like
// frames from the radio link (ProcessBuf) and each reply frame is published to
// PubTopic in the bytes that would go to the radio port. Started by `run` when
// [mqtt] Enable is set; ends on a token in MqttStop.
// Threads: Mq_Consumer runs on the bridge task; the handlers run on the MQTT
// client's thread, one message at a time, and never wait on the client.
// ProcessBuf runs there concurrently with the radio link's frame processing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "linkstate/link_state.h"
#include "log/context.h"
#include "mqtt/mosquitto_client.h"
#include "mqtt/mqtt_client.h"
#include "outbound/frame_builder.h"
#include "setting/settings.h"
#include "util/bounded_queue.h"
#include "util/hex.h"

namespace hav {

struct Health;

inline constexpr std::string_view kMqttConnectedText = "[MQTT] Connected";
inline constexpr std::string_view kMqttQuitText = "mqtt 退出";
inline constexpr std::string_view kMqttFaultText = "Mq_Consumer出错：";
inline constexpr std::string_view kMqttPublishErrorText = "MQTT_发布错误: ";
inline constexpr std::string_view kMqttOutputText = "MQTT_output:";
// Error record when a TLS connection attempt fails (once per distinct reason).
inline constexpr std::string_view kMqttTlsErrorText = "MQTT_TLS错误:";

class MqttBridge {
 public:
  using ProcessFn = std::function<Bytes(Bytes)>;

  // How often the bridge task shows the watchdog that it is alive.
  static constexpr std::chrono::seconds kIdleBeat{1};

  // `options` is the [mqtt] record; `builder` says how reply frames are
  // built; both are kept by reference and must outlive the bridge. `process`
  // is ProcessBuf; `last_source` is LastSourceAddress (read only, for the
  // "sent to:" record of the frame builder). `health`, when given, gets the
  // connection state, published messages and the bridge task's progress beats.
  MqttBridge(Context& ctx, const Mqtt& options, const FrameBuilderOptions& builder, ProcessFn process,
             const SourceAddress& last_source, Health* health = nullptr);

  // The bridge task: connects (a new client every second until one connects),
  // then waits for the token in `mqtt_stop` and ends with "mqtt 退出". A token
  // that comes while it is still connecting ends it the same way. A fault
  // prints "Mq_Consumer出错： <fault>" and ends the task.
  void Mq_Consumer(StopSignal& mqtt_stop);

  // The client options from [mqtt]. Loads the client key pair once: when it
  // cannot be used, an error record gives the reason and the options carry no
  // client certificate.
  MosquittoOptions PrepareOptions();

  // Connection handler: subscribes to SubTopic on every connection.
  void OnConnected(MqttClient& client);
  // The broker refused the subscription.
  void OnSubscribeFailed(const std::string& why);
  // One message on SubTopic: "Topic_up:" line, ProcessBuf, publish the reply.
  void onMessageReceived(MqttClient& client, ByteSpan payload);
  // Publishes one reply frame (QoS 1, not retained), as the radio port would
  // get it; "MQTT_output:" record, or "MQTT_发布错误: " when refused at once.
  void MQPublish(MqttClient& client, const Bytes& frame);

  // Tests shorten the connection's waits.
  void SetTimings(std::chrono::milliseconds retry_pause, std::chrono::milliseconds connect_limit) {
    retry_pause_ = retry_pause;
    connect_limit_ = connect_limit;
  }

 private:
  void Run(StopSignal& mqtt_stop);
  // A connected client, or none when a stop token came first.
  std::unique_ptr<MosquittoClient> ConnectLoop(const MosquittoOptions& options, StopSignal& mqtt_stop);
  void Quit();
  MosquittoHandlers Handlers();

  Context& ctx_;
  const Mqtt& options_;
  const FrameBuilderOptions& builder_;
  ProcessFn process_;
  const SourceAddress& last_source_;
  Health* health_;
  std::chrono::milliseconds retry_pause_{1000};
  std::chrono::milliseconds connect_limit_{30000};
};

}  // namespace hav
