// The bridge against a real mosquitto broker on loopback: the round trip of
// frames, a broker that comes late or restarts, password and TLS brokers, and
// the stop token. Skipped when no broker is installed.
#include <gtest/gtest.h>

#include <thread>

#include "mqtt/mqtt_fixture.h"
#include "support/mqtt_broker.h"

namespace hav::testing {
namespace {

using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

const Bytes kClockRequest = {0x7E, 0x04, 0x05, 0xF8, 0x01, 0x7F};
const Bytes kAckOnly = {0x7E, 0x04, 0x05, 0x10, 0x01, 0x67};

class BrokerBridgeTest : public MqttBridgeTest {
 protected:
  void SetUp() override {
    if (MqttBroker::Binary().empty()) GTEST_SKIP() << "no mosquitto broker installed";
    // Two frames for the clock request, none for the acknowledgement.
    replies_[EncodeHex(kClockRequest)] = "7E04051001007e04070b05FF";
    bridge_.SetTimings(200ms, 5s);
  }
  void TearDown() override { StopBridge(); }

  void UseBroker(MqttBroker& broker) { mqtt_.Port = broker.port(); }
  void StartBridge() {
    thread_ = std::thread([this] { bridge_.Mq_Consumer(stop_); });
  }
  void StopBridge() {
    if (!thread_.joinable()) return;
    stop_.Put(1);
    thread_.join();
  }
  // The bridge has subscribed on the broker (counting the log from `after`).
  static bool Subscribed(const MqttBroker& broker, Ms limit, size_t after = 0) {
    return broker.WaitLog("Sending SUBACK to havtest", limit, after);
  }
  // A clock request in; its two reply frames out, in order.
  void ExpectRoundTrip(const MqttBroker& broker) {
    MqttTestClient client(broker.port(), "hav/out");
    ASSERT_TRUE(client.ok());
    client.Publish("hav/in", kAckOnly);  // no reply: nothing published
    client.Publish("hav/in", kClockRequest);
    auto got = client.WaitMessages(2, 5s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(SpacedHex(got[0].payload), "7E 04 05 10 01 67");
    EXPECT_EQ(SpacedHex(got[1].payload), "7E 04 07 0B 05 66");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.WaitMessages(3, 0ms).size(), 2u) << "nothing more";
  }

  StopSignal stop_{1};
  std::thread thread_;
};

TEST_F(BrokerBridgeTest, FramesInGiveRepliesOutAndTheStopTokenEndsTheBridgeOnce) {
  MqttBroker broker;
  ASSERT_TRUE(broker.Start());
  UseBroker(broker);
  ShowLog(true);
  StartBridge();
  ASSERT_TRUE(Subscribed(broker, 5s)) << broker.Log();
  ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(broker));
  StopBridge();

  const std::string out = out_.Captured(), log = LogText();
  EXPECT_EQ(Count(out, "[MQTT] Connected\n"), 1u) << out;
  EXPECT_EQ(Count(log, "] [MQTT] Connected\r\n"), 1u) << log;
  EXPECT_EQ(Count(out, "Topic_up: [126 4 5 248 1 127]\n"), 1u) << out;
  EXPECT_EQ(Count(out, "mqtt 退出\n"), 1u) << out;
  EXPECT_EQ(Count(log, "] mqtt 退出\r\n"), 1u) << log;
  EXPECT_TRUE(broker.WaitLog("Client havtest disconnected", 2s)) << "leaves the broker in order";
}

TEST_F(BrokerBridgeTest, ABrokerThatComesLateOrRestartsIsConnectedToAndSubscribedAgain) {
  MqttBroker broker;
  UseBroker(broker);
  StartBridge();
  std::this_thread::sleep_for(300ms);  // a few attempts find no broker
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Subscribed(broker, 3s)) << "within about a second of the broker's start";
  ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(broker));

  const size_t before = broker.Log().size();
  broker.Stop();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Subscribed(broker, 5s, before)) << broker.Log().substr(before);
  ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(broker));
  EXPECT_EQ(Count(LogText(), "[MQTT] Connected"), 1u) << "reconnections are the client's own";
}

TEST_F(BrokerBridgeTest, APasswordBrokerTakesTheRightUserAndRefusesAUseAuthWithoutUser) {
  MqttBroker real;
  const std::string pwfile = real.dir() + "passwd";
  ASSERT_TRUE(RunCommand("mosquitto_passwd -c -b '" + pwfile + "' hav 's3cret#pw' >/dev/null 2>&1"));
  real.SetListenerConf("allow_anonymous false\npassword_file " + pwfile + "\n");
  ASSERT_TRUE(real.Start());
  UseBroker(real);
  mqtt_.UseAuth = true;
  mqtt_.Password = "s3cret#pw";

  // UseAuth with an empty user: no credentials at all, refused.
  StartBridge();
  ASSERT_TRUE(real.WaitLog("not authorised", 3s)) << real.Log();
  EXPECT_FALSE(Subscribed(real, 300ms));
  StopBridge();
  EXPECT_EQ(Count(LogText(), "[MQTT] Connected"), 0u);
  EXPECT_EQ(Count(LogText(), "s3cret"), 0u) << "the password is never logged";

  mqtt_.User = "hav";
  StartBridge();
  ASSERT_TRUE(Subscribed(real, 3s)) << real.Log();
  StopBridge();
  EXPECT_EQ(Count(LogText(), "s3cret"), 0u);
}

// A TLS broker that requires a client certificate from the test CA.
class TlsBridgeTest : public BrokerBridgeTest {
 protected:
  void SetUp() override {
    BrokerBridgeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(MakeTestCertificates(certs_.path().string())) << "openssl could not make the certificates";
    Mqtt& m = mqtt_;
    m.UseTLS = true;
    m.CaFile = certs_.File("ca.pem");
    m.CertFile = certs_.File("client.pem");
    m.KeyFile = certs_.File("client.key");
  }
  std::string BrokerConf(const std::string& name) const {
    return "allow_anonymous true\nrequire_certificate true\ncafile " + certs_.File("ca.pem") + "\ncertfile " +
           certs_.File(name + ".pem") + "\nkeyfile " + certs_.File(name + ".key") + "\n";
  }
  TempDir certs_;
};

TEST_F(TlsBridgeTest, ABrokerCertifiedByTheCaFileForItsAddressIsConnectedTo) {
  MqttBroker broker(BrokerConf("broker"));
  ASSERT_TRUE(broker.Start());
  UseBroker(broker);
  StartBridge();
  EXPECT_TRUE(Subscribed(broker, 5s)) << broker.Log() << LogText();
}

TEST_F(TlsBridgeTest, ABrokerThatCannotBeVerifiedIsNotConnectedTo) {
  struct Case {
    const char* broker_cert;
    bool ca_file;  // false: the system's trust store, which knows no test CA
  };
  for (const Case& c : {Case{"broker-other-ca", true}, Case{"broker-other-host", true}, Case{"broker", false}}) {
    SCOPED_TRACE(std::string(c.broker_cert) + (c.ca_file ? " with CaFile" : " with the system store"));
    mqtt_.CaFile = c.ca_file ? certs_.File("ca.pem") : "";
    MqttBroker broker(BrokerConf(c.broker_cert));
    ASSERT_TRUE(broker.Start());
    UseBroker(broker);
    const size_t before = LogText().size();
    StartBridge();
    std::this_thread::sleep_for(600ms);  // several attempts
    StopBridge();
    EXPECT_EQ(Count(broker.Log(), "New client connected"), 0u) << broker.Log();
    const std::string log = LogText().substr(before);
    EXPECT_EQ(Count(log, "[MQTT] Connected"), 0u) << log;
    EXPECT_EQ(Count(log, "] MQTT_TLS错误: "), 1u) << "once, not at every attempt\n" << log;
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace hav::testing
