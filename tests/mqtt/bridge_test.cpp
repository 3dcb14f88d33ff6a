// The bridge's handlers with a recording client: what a message on SubTopic
// turns into on PubTopic, in the log and on the console.
#include <gtest/gtest.h>

#include <cctype>

#include "metrics/metrics.h"
#include "mqtt/mqtt_fixture.h"

namespace hav::testing {
namespace {

// An MqttClient that records every subscription and publication and fails either one on demand, so
// the handlers can be checked without a broker.
struct RecordingClient final : MqttClient {
  struct Sent {
    std::string topic;
    std::string payload;  // spaced hexadecimal
    uint8_t qos;
    bool retain;
    // Defaulted equality lets a test compare the whole list of sends in one expectation.
    bool operator==(const Sent&) const = default;
  };
  // The subscription is recorded even when it then reports failure. An empty subscribe_error means
  // success.
  Status Subscribe(const std::string& topic, uint8_t qos) override {
    subscribed.emplace_back(topic, qos);
    return subscribe_error.empty() ? Status() : Status::Error(subscribe_error);
  }
  Status Publish(const std::string& topic, ByteSpan payload, uint8_t qos, bool retain) override {
    // A refused publication returns before recording, so sent holds only what went out.
    if (!publish_error.empty()) return Status::Error(publish_error);
    sent.push_back({topic, SpacedHex(payload), qos, retain});
    return {};
  }
  std::vector<std::pair<std::string, uint8_t>> subscribed;
  std::vector<Sent> sent;
  std::string subscribe_error, publish_error;
};

// Its lowercase hex, 7e0405100167, is the key the tests put into replies_.
const Bytes kAck = {0x7E, 0x04, 0x05, 0x10, 0x01, 0x67};

TEST_F(MqttBridgeTest, ATwoFrameReplyIsPublishedAsTwoMessagesInOrder) {
  // The reply text holds two frames back to back in mixed case, and each becomes its own message.
  // The published frames end in 67 and 66 where the text has 00 and FF, so the bridge does not
  // publish the text unchanged.
  replies_["7e0405100167"] = "7E04051001007e04070b05FF";
  RecordingClient client;
  bridge_.onMessageReceived(client, kAck);
  EXPECT_EQ(client.sent, (std::vector<RecordingClient::Sent>{{"hav/out", "7E 04 05 10 01 67", 1, false},
                                                             {"hav/out", "7E 04 07 0B 05 66", 1, false}}));
  // The console shows the received bytes in decimal (126 is 0x7E, 103 is 0x67). This line appears
  // whatever ShowLog is set to.
  EXPECT_EQ(out_.Captured(), "Topic_up: [126 4 5 16 1 103]\n") << "printed whatever Showlog says";
  const std::string log = LogText();
  // The log holds each published frame once, in lowercase hex.
  EXPECT_EQ(Count(log, "] MQTT_output: 7e0405100167\n"), 1u) << log;
  EXPECT_EQ(Count(log, "] MQTT_output: 7e04070b0566\n"), 1u) << log;
}

TEST_F(MqttBridgeTest, InApiFramingThePayloadIsATransmitRequestToTheBroadcastAddress) {
  // API framing wraps the whole reply frame in a larger payload. With ShowLog on, the console
  // echoes that payload.
  builder_.use_api = true;
  ShowLog(true);
  replies_["7e0405100167"] = "7E0405100100";
  RecordingClient client;
  bridge_.onMessageReceived(client, kAck);
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_EQ(client.sent[0].payload, "7E 00 14 10 01 00 00 00 00 00 00 FF FF FF FE 00 C0 7D 5E 04 05 10 01 67 34");
  // Strips the spaces and lowercases the recorded payload so that it matches the console's hex
  // form.
  std::string hex;
  for (char c : client.sent[0].payload) {
    if (c != ' ') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The leading newline makes sure the match starts a line.
  EXPECT_NE(out_.Captured().find("\nMQTT_output: " + hex + "\n"), std::string::npos) << out_.Captured();
}

TEST_F(MqttBridgeTest, NoReplyOrABadReplyPublishesNothing) {
  // An empty reply publishes nothing, as does a reply with characters that are not hex, and as
  // does an empty payload.
  replies_["7e0405100167"] = "";
  replies_["7e0405100168"] = "7E04zz";
  RecordingClient client;
  bridge_.onMessageReceived(client, kAck);
  bridge_.onMessageReceived(client, Bytes{0x7E, 0x04, 0x05, 0x10, 0x01, 0x68});
  bridge_.onMessageReceived(client, Bytes{});
  EXPECT_TRUE(client.sent.empty());
  // All three messages are still handed on for processing; only the publishing is skipped.
  EXPECT_EQ(processed_.size(), 3u);
  // None of these cases writes a log record.
  EXPECT_EQ(LogText(), "");
}

TEST_F(MqttBridgeTest, APublishRefusedAtOnceIsAnErrorRecord) {
  replies_["7e0405100167"] = "7E0405100100";
  RecordingClient client;
  // Publish fails at once, so an error record is written and no MQTT_output line is.
  client.publish_error = "The client is not currently connected.";
  bridge_.onMessageReceived(client, kAck);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "] MQTT_发布错误:  The client is not currently connected.\n"), 1u) << log;
  EXPECT_EQ(Count(log, "MQTT_output"), 0u) << log;
}

TEST_F(MqttBridgeTest, EveryConnectionSubscribesWithTheQosAsOneByte) {
  mqtt_.Qos = 2;
  RecordingClient client;
  bridge_.OnConnected(client);
  // Each OnConnected call subscribes to hav/in again, without checking for an earlier
  // subscription.
  bridge_.OnConnected(client);
  EXPECT_EQ(client.subscribed, (std::vector<std::pair<std::string, uint8_t>>{{"hav/in", 2}, {"hav/in", 2}}));
  client.subscribe_error = "Invalid arguments provided.";
  // A subscription refused at once is logged with the client's own text. A later refusal from the
  // broker is logged with the topic appended. Both records end in \r\n.
  bridge_.OnConnected(client);
  bridge_.OnSubscribeFailed("subscription refused by the broker");
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "] Invalid arguments provided.\r\n"), 1u) << log;
  EXPECT_EQ(Count(log, "] subscription refused by the broker: hav/in\r\n"), 1u) << log;
}

TEST_F(MqttBridgeTest, APayloadLongerThanTheLongestFrameIsCountedAndNothingElse) {
  replies_["7e0405100167"] = "7E0405100100";
  RecordingClient client;
  // The longest accepted payload is kMaxMqttPayload bytes; one byte more is refused.
  Bytes longest(kMaxMqttPayload, 0x11);
  longest[0] = 0x7E;
  Bytes too_long(kMaxMqttPayload + 1, 0x11);
  too_long[0] = 0x7E;
  bridge_.onMessageReceived(client, too_long);
  // A 64 KiB payload is refused in the same way.
  bridge_.onMessageReceived(client, Bytes(64 * 1024, 0x7E));
  // Refused payloads are never processed or echoed; they are only counted, under reason too_long.
  EXPECT_TRUE(processed_.empty());
  EXPECT_EQ(out_.Captured(), "") << "no Topic_up line either";
  EXPECT_EQ(health_.metrics.mqtt_refused.Get(), 2u);
  EXPECT_NE(RenderPrometheus(health_.metrics).find("havrolincom_mqtt_messages_refused_total{reason=\"too_long\"} 2\n"),
            std::string::npos);

  bridge_.onMessageReceived(client, longest);
  bridge_.onMessageReceived(client, kAck);
  // Both accepted payloads are processed. Only kAck has a reply, so one message is sent, and the
  // refusal count stays at 2.
  EXPECT_EQ(processed_.size(), 2u) << "up to 257 bytes is a frame's length";
  EXPECT_EQ(client.sent.size(), 1u);
  EXPECT_EQ(health_.metrics.mqtt_refused.Get(), 2u);
}

TEST_F(MqttBridgeTest, FailedAttemptsAreLoggedOncePerReasonUntilAConnectionSucceeds) {
  using Kind = ConnectFault::Kind;
  // Faults of kind kBrokerAbsent are never logged. The others are logged once per distinct text,
  // so the repeated refused, bad_user and tls entries add nothing.
  const ConnectFault absent{Kind::kBrokerAbsent, "Connection refused"};
  const ConnectFault no_answer{Kind::kBrokerAbsent, "no answer from the broker"};
  const ConnectFault refused{Kind::kRefused, "Connection Refused: not authorised."};
  const ConnectFault bad_user{Kind::kRefused, "Connection Refused: bad user name or password."};
  const ConnectFault tls{Kind::kTls, "OpenSSL Error[0]: certificate verify failed"};
  const ConnectFault lookup{Kind::kOther, "Lookup error."};
  for (const auto& f : {absent, no_answer, refused, bad_user, refused, tls, lookup, tls, bad_user, no_answer}) {
    bridge_.OnAttemptFailed(f);
  }
  std::string log = LogText();
  EXPECT_EQ(Count(log, "] MQTT_连接错误: Connection Refused: not authorised.\n"), 1u) << log;
  EXPECT_EQ(Count(log, "] MQTT_连接错误: Connection Refused: bad user name or password.\n"), 1u) << log;
  EXPECT_EQ(Count(log, "] MQTT_TLS错误: OpenSSL Error[0]: certificate verify failed\n"), 1u) << log;
  EXPECT_EQ(Count(log, "] MQTT_连接错误: Lookup error.\n"), 1u) << log;
  EXPECT_EQ(Count(log, "Connection refused"), 0u) << "a broker that is down is no news";
  EXPECT_EQ(Count(log, "no answer"), 0u);

  RecordingClient client;
  // A successful connection clears what was logged. The next refused fault is news again, but the
  // one after it is not, which makes two records in all.
  bridge_.OnConnected(client);
  bridge_.OnAttemptFailed(refused);
  bridge_.OnAttemptFailed(refused);
  log = LogText();
  EXPECT_EQ(Count(log, "] MQTT_连接错误: Connection Refused: not authorised.\n"), 2u) << "news again\n" << log;
}

TEST_F(MqttBridgeTest, TheConnectionStateFollowsConnectionsAndLosses) {
  RecordingClient client;
  // The gauge goes 1, 0, 1, and only the second connection logs Reconnected.
  bridge_.OnConnected(client);
  EXPECT_EQ(health_.metrics.mqtt_connected.Get(), 1);
  bridge_.OnConnectionLost("The connection was lost.");
  EXPECT_EQ(health_.metrics.mqtt_connected.Get(), 0);
  bridge_.OnConnected(client);
  EXPECT_EQ(health_.metrics.mqtt_connected.Get(), 1);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "] [MQTT] Connection lost: The connection was lost.\n"), 1u) << log;
  EXPECT_EQ(Count(log, "] [MQTT] Reconnected\r\n"), 1u) << "the first connection is not a reconnection\n" << log;
}

TEST_F(MqttBridgeTest, AClientKeyPairThatCannotBeLoadedIsReportedAndLeftOut) {
  mqtt_.UseTLS = true;
  // These files are never written, so the pair cannot be loaded. PrepareOptions leaves both paths
  // empty yet keeps TLS and the password, and it logs the certificate path but not the password.
  mqtt_.CertFile = dir_.File("client.pem");
  mqtt_.KeyFile = dir_.File("client.key");
  mqtt_.UseAuth = true;
  mqtt_.User = "hav";
  mqtt_.Password = "secret-pw";
  const MosquittoOptions o = bridge_.PrepareOptions();
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.cert_file, "");
  EXPECT_EQ(o.key_file, "");
  EXPECT_EQ(o.password, "secret-pw");
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "] client certificate " + dir_.File("client.pem") + ": "), 1u) << log;
  EXPECT_EQ(Count(log, "secret-pw"), 0u);
}

}  // namespace
}  // namespace hav::testing
