#include "mqtt/mqtt_bridge.h"

#include <exception>
#include <stdexcept>

#include "log/service_log.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/tls_files.h"
#include "outbound/frame_builder.h"
#include "outbound/send_worker.h"
#include "setting/settings.h"
#include "util/console.h"

namespace hav {
namespace {

constexpr uint8_t kPublishQos = 1;

// sendBuf's view of the bridge: each part of a reply goes to MQPublish with
// the client the message came from.
class ClientPublisher final : public FramePublisher {
 public:
  ClientPublisher(MqttBridge& bridge, MqttClient& client) : bridge_(bridge), client_(client) {}
  void MQPublish(const std::string& text) override { bridge_.MQPublish(client_, text); }

 private:
  MqttBridge& bridge_;
  MqttClient& client_;
};

}  // namespace

MqttBridge::MqttBridge(Context& ctx, ProcessFn process, const SourceAddress& last_source)
    : ctx_(ctx), process_(std::move(process)), last_source_(last_source) {}

void MqttBridge::Mq_Consumer(StopSignal& mqtt_stop) {
  try {
    Run(mqtt_stop);
  } catch (const std::exception& e) {
    ctx_.out.Println(kMqttFaultText, e.what());
  } catch (...) {
    ctx_.out.Println(kMqttFaultText, "unknown fault");
  }
}

void MqttBridge::Run(StopSignal& mqtt_stop) {
  const MosquittoOptions options = PrepareOptions();
  std::unique_ptr<MosquittoClient> client = ConnectLoop(options, mqtt_stop);
  if (!client) return;  // stopped while connecting
  if (Status st = client->StartLoop(); !st.ok()) throw std::runtime_error(st.message());
  if (ctx_.settings.DatabaseSetting.Showlog) ctx_.out.Println(kMqttConnectedText);
  ctx_.log.Info("{}\r\n", kMqttConnectedText);
  mqtt_stop.Take();
  Quit();
  client->Stop();  // leaves the broker in an orderly way
}

void MqttBridge::Quit() {
  ctx_.out.Println(kMqttQuitText);
  ctx_.log.Error("{}\r\n", kMqttQuitText);
}

MosquittoOptions MqttBridge::PrepareOptions() {
  const Mqtt& m = ctx_.settings.MqttSetting;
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
    ctx_.log.Error("{}\r\n", st.message());
  }
  return o;
}

std::unique_ptr<MosquittoClient> MqttBridge::ConnectLoop(const MosquittoOptions& options, StopSignal& mqtt_stop) {
  std::string logged_tls_error;
  for (;;) {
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
  h.message = [this](MqttClient& client, const std::string&, ByteSpan payload) {
    onMessageReceived(client, payload);
  };
  return h;
}

void MqttBridge::OnConnected(MqttClient& client) {
  const Mqtt& m = ctx_.settings.MqttSetting;
  // Queued only: the broker's answer comes to OnSubscribeFailed, so this
  // handler never waits on the client it runs in.
  Status st = client.Subscribe(m.SubTopic, static_cast<uint8_t>(m.Qos));
  if (!st.ok()) ctx_.log.Error("{}\r\n", st.message());
}

void MqttBridge::OnSubscribeFailed(const std::string& why) {
  ctx_.log.Error("{}\r\n", why + ": " + ctx_.settings.MqttSetting.SubTopic);
}

void MqttBridge::onMessageReceived(MqttClient& client, ByteSpan payload) {
  ctx_.out.Write(TopicUpLine(payload) + "\n");
  std::string reply = process_(Bytes(payload.begin(), payload.end()));
  if (reply.empty()) return;
  ClientPublisher publisher(*this, client);
  sendBuf(SendRequest{std::move(reply), ""}, publisher);
}

void MqttBridge::MQPublish(MqttClient& client, const std::string& text) {
  if (text.empty()) return;
  auto built = getOutbytes(ctx_, last_source_, text, "");
  if (!built.ok()) return;
  Status st = client.Publish(ctx_.settings.MqttSetting.PubTopic, built.value(), kPublishQos, false);
  if (!st.ok()) {
    ctx_.log.ErrorList(At(), kMqttPublishErrorText, st.message());
    return;
  }
  const std::string hex = EncodeHex(built.value());
  ctx_.log.InfoList(At(), kMqttOutputText, hex);
  if (ctx_.settings.DatabaseSetting.Showlog) ctx_.out.Println(kMqttOutputText, hex);
}

}  // namespace hav
