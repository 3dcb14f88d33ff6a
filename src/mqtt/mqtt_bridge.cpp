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
  {
    std::lock_guard lock(reported_mu_);
    attempt_reasons_.clear();  // a new task: its reasons are news
  }
  for (;;) {
    try {
      Run(mqtt_stop);
      return;  // only the stop token ends a run
    } catch (const std::exception& e) {
      ReportFault(e.what());
    } catch (...) {
      ReportFault("unknown fault");
    }
    // Waiting out the pause is idle, not wedged.
    TaskProgress::Waiting pausing(health_ ? &health_->bridge : nullptr);
    if (mqtt_stop.TakeFor(restart_pause_)) {
      Quit();
      return;
    }
  }
}

void MqttBridge::Run(StopSignal& mqtt_stop) {
  connected_once_ = false;
  const MosquittoOptions options = PrepareOptions();
  std::unique_ptr<MosquittoClient> client = ConnectLoop(options, mqtt_stop);
  if (!client) {  // stopped while connecting
    Quit();
    return;
  }
  if (Status st = client->StartLoop(); !st.ok()) throw std::runtime_error(st.message());
  ctx_.echo.Values(kMqttConnectedText);
  ctx_.log.Info("{}", kMqttConnectedText);
  // From here the client's network thread beats for the bridge, on every
  // turn of its loop: a loop that ends or hangs shows as a wedged bridge.
  mqtt_stop.Take();
  Quit();
  client->Stop();  // leaves the broker in an orderly way
  SetConnected(false);
}

void MqttBridge::Quit() {
  ctx_.echo.out().Println(kMqttQuitText);
  ctx_.log.Error("{}", kMqttQuitText);
}

// The console always hears of a fault; the log once per text, as the bridge
// restarts every few seconds for as long as the fault lasts.
void MqttBridge::ReportFault(const std::string& what) {
  ctx_.echo.out().Println(kMqttFaultText, what);
  if (FirstTime(fault_texts_, what)) ctx_.log.ErrorList(At(), kMqttFaultText, what);
}

bool MqttBridge::FirstTime(std::set<std::string>& seen, const std::string& text) {
  constexpr size_t kMaxRemembered = 32;
  std::lock_guard lock(reported_mu_);
  if (seen.size() >= kMaxRemembered) return false;
  return seen.insert(text).second;
}

void MqttBridge::SetConnected(bool on) {
  if (health_) health_->metrics.mqtt_connected.Set(on ? 1 : 0);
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
  } else if (FirstTime(fault_texts_, st.message())) {  // not again at each restart
    ctx_.log.Error("{}", st.message());
  }
  return o;
}

std::unique_ptr<MosquittoClient> MqttBridge::ConnectLoop(MosquittoOptions options, StopSignal& mqtt_stop) {
  options.reconnect_pause = retry_pause_;
  options.connect_limit = connect_limit_;
  for (;;) {
    if (health_) health_->bridge.Beat();
    auto made = MosquittoClient::Create(options, Handlers());
    // Options the library refuses will not work on the next attempt either.
    if (!made.ok()) throw std::runtime_error(made.status.message());
    const std::optional<ConnectFault> fault = made.value()->Connect();
    if (!fault) return std::move(made.value());
    OnAttemptFailed(*fault);
    made.value().reset();
    if (mqtt_stop.TakeFor(retry_pause_)) return nullptr;
  }
}

MosquittoHandlers MqttBridge::Handlers() {
  MosquittoHandlers h;
  h.connected = [this](MqttClient& client) { OnConnected(client); };
  h.lost = [this](const std::string& why) { OnConnectionLost(why); };
  h.attempt_failed = [this](const ConnectFault& fault) { OnAttemptFailed(fault); };
  h.turn = [this] {
    if (health_) health_->bridge.Beat();
  };
  h.subscribe_failed = [this](MqttClient&, const std::string& why) { OnSubscribeFailed(why); };
  h.message = [this](MqttClient& client, const std::string&, ByteSpan payload) { onMessageReceived(client, payload); };
  return h;
}

void MqttBridge::OnConnected(MqttClient& client) {
  {
    std::lock_guard lock(reported_mu_);
    attempt_reasons_.clear();  // a reason that comes back is news again
  }
  SetConnected(true);
  if (connected_once_.exchange(true)) {
    ctx_.echo.Values(kMqttReconnectedText);
    ctx_.log.Info("{}", kMqttReconnectedText);
  }
  const Mqtt& m = options_;
  // Queued only: the broker's answer comes to OnSubscribeFailed, so this
  // handler never waits on the client it runs in.
  Status st = client.Subscribe(m.SubTopic, static_cast<uint8_t>(m.Qos));
  if (!st.ok()) ctx_.log.Error("{}", st.message());
}

void MqttBridge::OnConnectionLost(const std::string& why) {
  SetConnected(false);
  ctx_.echo.Values(kMqttLostText, why);
  ctx_.log.ErrorList(At(), kMqttLostText, why);
}

// A broker that is down (at boot, or while it restarts) is retried in
// silence; anything else says why, once per reason until a connection works.
void MqttBridge::OnAttemptFailed(const ConnectFault& fault) {
  if (fault.kind == ConnectFault::Kind::kBrokerAbsent) return;
  const std::string_view label = fault.kind == ConnectFault::Kind::kTls ? kMqttTlsErrorText : kMqttConnectErrorText;
  if (!FirstTime(attempt_reasons_, std::string(label) + fault.why)) return;
  ctx_.log.ErrorList(At(), label, fault.why);
}

void MqttBridge::OnSubscribeFailed(const std::string& why) { ctx_.log.Error("{}", why + ": " + options_.SubTopic); }

void MqttBridge::onMessageReceived(MqttClient& client, ByteSpan payload) {
  if (payload.size() > kMaxMqttPayload) {
    if (health_) health_->metrics.mqtt_refused.Add();
    return;
  }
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
  if (health_) {
    health_->metrics.mqtt_out.Add();
    if (frame.size() > 2) health_->terminals.Reply(FrameSource::kMqtt, frame[2]);
  }
  const std::string hex = EncodeHex(built.value());
  ctx_.log.InfoList(At(), kMqttOutputText, hex);
  ctx_.echo.Values(kMqttOutputText, hex);
}

}  // namespace hav
