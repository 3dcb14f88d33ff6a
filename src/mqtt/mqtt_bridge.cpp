#include "mqtt/mqtt_bridge.h"

#include <exception>
#include <stdexcept>

#include "log/console_echo.h"
#include "log/service_log.h"
#include "metrics/health.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/tls_files.h"
#include "outbound/frame_builder.h"
#include "outbound/send_worker.h"

namespace hav {
namespace {

constexpr uint8_t kPublishQos = 1;

// sendBuf's view of the bridge: each part of a reply goes to MQPublish with
// the client the message came from.
class ClientPublisher final : public FramePublisher {
 public:
  ClientPublisher(MqttBridge& bridge, MqttClient& client) : bridge_(bridge), client_(client) {}
  void MQPublish(const Bytes& frame) override { bridge_.MQPublish(client_, frame); }

 private:
  MqttBridge& bridge_;
  MqttClient& client_;
};

}  // namespace

MqttBridge::MqttBridge(Context& ctx, const Mqtt& options, const FrameBuilderOptions& builder, ProcessFn process,
                       const SourceAddress& last_source, Health* health)
    : ctx_(ctx),
      options_(options),
      builder_(builder),
      process_(std::move(process)),
      last_source_(last_source),
      health_(health) {}

void MqttBridge::Mq_Consumer(StopSignal& mqtt_stop) {
  try {
    Run(mqtt_stop);
  } catch (const std::exception& e) {
    ctx_.echo.out().Println(kMqttFaultText, e.what());
  } catch (...) {
    ctx_.echo.out().Println(kMqttFaultText, "unknown fault");
  }
}

void MqttBridge::Run(StopSignal& mqtt_stop) {
  const MosquittoOptions options = PrepareOptions();
  std::unique_ptr<MosquittoClient> client = ConnectLoop(options, mqtt_stop);
  if (!client) return;  // stopped while connecting
  if (Status st = client->StartLoop(); !st.ok()) throw std::runtime_error(st.message());
  ctx_.echo.Values(kMqttConnectedText);
  ctx_.log.Info("{}", kMqttConnectedText);
  if (health_) health_->metrics.mqtt_connected.Set(1);
  // The wait ends every kIdleBeat so that an idle bridge still beats.
  while (!mqtt_stop.TakeFor(kIdleBeat)) {
    if (health_) health_->bridge.Beat();
  }
  if (health_) health_->metrics.mqtt_connected.Set(0);
  Quit();
  client->Stop();  // leaves the broker in an orderly way
}

void MqttBridge::Quit() {
  ctx_.echo.out().Println(kMqttQuitText);
  ctx_.log.Error("{}", kMqttQuitText);
}

MosquittoOptions MqttBridge::PrepareOptions() {
  const Mqtt& m = options_;
  MosquittoOptions o;
  o.client_id = m.ClientId;
  o.clean_session = m.CleanSession;
  o.host = m.Host;
  o.port = m.Port;
  const MqttCredentials credentials = CredentialsOf(m);
  o.user = credentials.user;
  o.password = credentials.password;
  o.tls = m.UseTLS;
  if (!m.UseTLS) return o;
  o.ca_file = m.CaFile;
  if (m.CertFile.empty() && m.KeyFile.empty()) return o;  // the broker asks for no client certificate
  if (Status st = CheckClientKeyPair(m.CertFile, m.KeyFile); st.ok()) {
    o.cert_file = m.CertFile;
    o.key_file = m.KeyFile;
  } else {
    ctx_.log.Error("{}", st.message());
  }
  return o;
}

std::unique_ptr<MosquittoClient> MqttBridge::ConnectLoop(const MosquittoOptions& options, StopSignal& mqtt_stop) {
  std::string logged_tls_error;
  for (;;) {
    if (health_) health_->bridge.Beat();
    auto made = MosquittoClient::Create(options, Handlers());
    // Options the library refuses will not work on the next attempt either.
    if (!made.ok()) throw std::runtime_error(made.status.message());
    Status st = made.value()->Connect(connect_limit_);
    if (st.ok()) return std::move(made.value());
    // A broker that is not there yet is retried in silence; a TLS connection
    // that fails may be a broker that cannot be verified: say why, once.
    if (options.tls && st.message() != logged_tls_error) {
      ctx_.log.ErrorList(At(), kMqttTlsErrorText, st.message());
      logged_tls_error = st.message();
    }
    made.value().reset();
    if (mqtt_stop.TakeFor(retry_pause_)) {
      Quit();
      return nullptr;
    }
  }
}

MosquittoHandlers MqttBridge::Handlers() {
  MosquittoHandlers h;
  h.connected = [this](MqttClient& client) { OnConnected(client); };
  h.subscribe_failed = [this](MqttClient&, const std::string& why) { OnSubscribeFailed(why); };
  h.message = [this](MqttClient& client, const std::string&, ByteSpan payload) { onMessageReceived(client, payload); };
  return h;
}

void MqttBridge::OnConnected(MqttClient& client) {
  const Mqtt& m = options_;
  // Queued only: the broker's answer comes to OnSubscribeFailed, so this
  // handler never waits on the client it runs in.
  Status st = client.Subscribe(m.SubTopic, static_cast<uint8_t>(m.Qos));
  if (!st.ok()) ctx_.log.Error("{}", st.message());
}

void MqttBridge::OnSubscribeFailed(const std::string& why) { ctx_.log.Error("{}", why + ": " + options_.SubTopic); }

void MqttBridge::onMessageReceived(MqttClient& client, ByteSpan payload) {
  ctx_.echo.out().Line("{}", TopicUpLine(payload));
  Bytes reply = process_(Bytes(payload.begin(), payload.end()));
  if (reply.empty()) return;
  ClientPublisher publisher(*this, client);
  sendBuf(SendRequest{SendRequest::Kind::kFrame, std::move(reply), std::nullopt}, publisher);
}

void MqttBridge::MQPublish(MqttClient& client, const Bytes& frame) {
  if (frame.empty()) return;
  auto built = getOutbytes(ctx_, builder_, last_source_, frame, std::nullopt);
  if (!built.ok()) return;
  Status st = client.Publish(options_.PubTopic, built.value(), kPublishQos, false);
  if (!st.ok()) {
    ctx_.log.ErrorList(At(), kMqttPublishErrorText, st.message());
    return;
  }
  if (health_) health_->metrics.mqtt_out.Add();
  const std::string hex = EncodeHex(built.value());
  ctx_.log.InfoList(At(), kMqttOutputText, hex);
  ctx_.echo.Values(kMqttOutputText, hex);
}

}  // namespace hav
