// The MQTT bridge: terminal frames that arrive on SubTopic are processed like
// frames from the radio link (ProcessBuf) and each reply frame is published to
// PubTopic in the bytes that would go to the radio port. Started by `run` when
// [mqtt] Enable is set; ends on a token in MqttStop.
// Threads: Mq_Consumer runs on the bridge task; the handlers run on the MQTT
// client's thread, one message at a time, and never wait on the client.
// ProcessBuf runs there concurrently with the radio link's frame processing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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
// Error records of failed connection attempts, once per distinct reason until
// a connection succeeds: a TLS failure, or the broker's refusal (or another
// fault that is not simply a broker that is down).
inline constexpr std::string_view kMqttTlsErrorText = "MQTT_TLS错误:";
inline constexpr std::string_view kMqttConnectErrorText = "MQTT_连接错误:";
// An established connection ended (error record with the reason), and the
// next connection after it.
inline constexpr std::string_view kMqttLostText = "[MQTT] Connection lost:";
inline constexpr std::string_view kMqttReconnectedText = "[MQTT] Reconnected";

// The longest terminal frame: 7E, the length byte (at most 255, the index of
// the tailer), then up to the tailer, and the checksum. A longer message
// cannot be one and is refused before anything else looks at it.
inline constexpr size_t kMaxMqttPayload = 255 + 2;

class MqttBridge {
 public:
  using ProcessFn = std::function<Bytes(Bytes)>;

  // `options` is the [mqtt] record; `builder` says how reply frames are
  // built; both are kept by reference and must outlive the bridge. `process`
  // is ProcessBuf; `last_source` is LastSourceAddress (read only, for the
  // "sent to:" record of the frame builder). `health`, when given, gets the
  // connection state, published messages and the bridge task's progress beats.
  MqttBridge(Context& ctx, const Mqtt& options, const FrameBuilderOptions& builder, ProcessFn process,
             const SourceAddress& last_source, Health* health = nullptr);

  // The bridge task: connects (a new client every second until one connects),
  // then waits for the token in `mqtt_stop` and ends with "mqtt 退出"; the
  // client's network thread keeps the connection and beats `health->bridge`.
  // A token that comes while it is still connecting ends it the same way. A
  // fault prints "Mq_Consumer出错： <fault>" (and logs it, once per text), and
  // the bridge starts again after a pause; only the token ends the task.
  void Mq_Consumer(StopSignal& mqtt_stop);

  // The client options from [mqtt]. Loads the client key pair once: when it
  // cannot be used, an error record gives the reason and the options carry no
  // client certificate.
  MosquittoOptions PrepareOptions();

  // Connection handler: subscribes to SubTopic on every connection.
  void OnConnected(MqttClient& client);
  // An established connection ended; the client reconnects on its own.
  void OnConnectionLost(const std::string& why);
  // A connection attempt failed: logged unless the broker is simply down.
  void OnAttemptFailed(const ConnectFault& fault);
  // The broker refused the subscription.
  void OnSubscribeFailed(const std::string& why);
  // One message on SubTopic: "Topic_up:" line, ProcessBuf, publish the reply.
  // A message longer than any terminal frame is only counted.
  void onMessageReceived(MqttClient& client, ByteSpan payload);
  // Publishes one reply frame (QoS 1, not retained), as the radio port would
  // get it; "MQTT_output:" record, or "MQTT_发布错误: " when refused at once.
  void MQPublish(MqttClient& client, const Bytes& frame);

  // Tests shorten the connection's waits and the pause before a restart.
  void SetTimings(std::chrono::milliseconds retry_pause, std::chrono::milliseconds connect_limit,
                  std::chrono::milliseconds restart_pause = std::chrono::seconds(5)) {
    retry_pause_ = retry_pause;
    connect_limit_ = connect_limit;
    restart_pause_ = restart_pause;
  }

 private:
  void Run(StopSignal& mqtt_stop);
  // A connected client, or none when a stop token came first.
  std::unique_ptr<MosquittoClient> ConnectLoop(MosquittoOptions options, StopSignal& mqtt_stop);
  void Quit();
  void ReportFault(const std::string& what);
  // True the first time `text` comes (the bridge's memory of them is bounded).
  bool FirstTime(std::set<std::string>& seen, const std::string& text);
  void SetConnected(bool on);
  MosquittoHandlers Handlers();

  Context& ctx_;
  const Mqtt& options_;
  const FrameBuilderOptions& builder_;
  ProcessFn process_;
  const SourceAddress& last_source_;
  Health* health_;
  std::chrono::milliseconds retry_pause_{1000};
  std::chrono::milliseconds connect_limit_{30000};
  std::chrono::milliseconds restart_pause_{5000};
  // A run of the bridge has connected once: later connections are reconnections.
  std::atomic<bool> connected_once_{false};
  // Reasons of failed attempts logged since the last connection, and fault
  // texts logged for the bridge's life. The network thread and the bridge
  // task both report.
  std::mutex reported_mu_;
  std::set<std::string> attempt_reasons_;
  std::set<std::string> fault_texts_;
};

}  // namespace hav
