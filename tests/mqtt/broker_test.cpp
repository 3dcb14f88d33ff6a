// The bridge against a real mosquitto broker on loopback: the round trip of
// frames, a broker that comes late or restarts, password and TLS brokers, and
// the stop token. Skipped when no broker is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "mqtt/mqtt_fixture.h"
#include "support/mqtt_broker.h"

namespace hav::testing {
namespace {

using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

// Its reply, two frames, is registered in SetUp.
const Bytes kClockRequest = {0x7E, 0x04, 0x05, 0xF8, 0x01, 0x7F};
// No reply is registered for it, so it must publish nothing.
const Bytes kAckOnly = {0x7E, 0x04, 0x05, 0x10, 0x01, 0x67};
// Its reply is registered only in ExpectAnswered, after a restart, so an answer to it cannot be
// left over from before.
const Bytes kProbe = {0x7E, 0x04, 0x06, 0xF8, 0x01, 0x7E};

// Runs the bridge's Mq_Consumer on its own thread against a mosquitto process on loopback, and
// watches the broker's log for the bridge's subscriptions.
class BrokerBridgeTest : public MqttBridgeTest {
 protected:
  void SetUp() override {
    if (MqttBroker::Binary().empty()) GTEST_SKIP() << "no mosquitto broker installed";
    // Two frames for the clock request, none for the acknowledgement.
    replies_[EncodeHex(kClockRequest)] = "7E04051001007e04070b05FF";
    bridge_.SetTimings(200ms, 5s);
  }
  // Stopping here joins the thread even after a failed assertion. A std::thread destroyed while
  // still joinable would end the process through std::terminate.
  void TearDown() override { StopBridge(); }

  // The broker's port is known before Start, so a bridge can be pointed at it and started before
  // its broker.
  void UseBroker(MqttBroker& broker) { mqtt_.Port = broker.port(); }
  void StartBridge() {
    thread_ = std::thread([this] { bridge_.Mq_Consumer(stop_); });
  }
  void StopBridge() {
    // The joinable check makes a second call a no-op, as when TearDown follows a test's own
    // StopBridge.
    if (!thread_.joinable()) return;
    stop_.Put(1);
    thread_.join();
  }
  // The bridge has subscribed on the broker (counting the log from `after`).
  static bool Subscribed(const MqttBroker& broker, Ms limit, size_t after = 0) {
    // havtest is the client id the broker sees. A log offset skips the SUBACKs from before a
    // restart.
    return broker.WaitLog("Sending SUBACK to havtest", limit, after);
  }
  // A clock request in; its two reply frames out, in order.
  void ExpectRoundTrip(const MqttBroker& broker) {
    MqttTestClient client(broker.port(), "hav/out", TestClientTls());
    ASSERT_TRUE(client.ok());
    // Sent before the clock request, so any reply to it would show up as an extra or first
    // message.
    client.Publish("hav/in", kAckOnly);  // no reply: nothing published
    client.Publish("hav/in", kClockRequest);
    auto got = client.WaitMessages(2, 5s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(SpacedHex(got[0].payload), "7E 04 05 10 01 67");
    EXPECT_EQ(SpacedHex(got[1].payload), "7E 04 07 0B 05 66");
    // A short pause, then a read with a zero timeout, confirms that no third message follows.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.WaitMessages(3, 0ms).size(), 2u) << "nothing more";
  }

  // Polls every 10 ms until the gauge equals v or the limit has passed.
  bool ConnectedGaugeIs(int64_t v, Ms limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (health_.metrics.mqtt_connected.Get() != v) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The broker dies (SIGKILL) while clock requests stream in, or while the
  // connection is quiet, stays away a while and comes back on its port: each
  // time the bridge is answering again soon after.
  void ExpectBridgeSurvivesKill(MqttBroker& broker) {
    ASSERT_TRUE(broker.Start());
    UseBroker(broker);
    StartBridge();
    ASSERT_TRUE(Subscribed(broker, 5s)) << broker.Log() << LogText();
    // The first pass has 50 requests in flight and the second has none. The test client is
    // destroyed only after the kill.
    for (const bool traffic : {true, false}) {
      SCOPED_TRACE(traffic ? "killed under traffic" : "killed while quiet");
      ASSERT_TRUE(ConnectedGaugeIs(1, 1s));
      {
        MqttTestClient client(broker.port(), "hav/out", TestClientTls());
        ASSERT_TRUE(client.ok());
        for (int i = 0; traffic && i < 50; ++i) client.Publish("hav/in", kClockRequest);
        if (traffic) {
          ASSERT_FALSE(client.WaitMessages(1, 5s).empty()) << "the replies are flowing";
        }
        broker.Kill();
      }
      EXPECT_TRUE(ConnectedGaugeIs(0, 3s)) << "the gauge follows the connection\n" << LogText();
      // The broker stays down for a while, and the gauge must stay at 0 throughout.
      std::this_thread::sleep_for(1500ms);  // attempts find no broker
      EXPECT_EQ(health_.metrics.mqtt_connected.Get(), 0);
      // The log offset makes Subscribed wait for a SUBACK from the restarted broker, not an old
      // one.
      const size_t before = broker.Log().size();
      ASSERT_TRUE(broker.Start());
      ASSERT_TRUE(Subscribed(broker, 4s, before)) << "back within seconds\n" << LogText();
      EXPECT_TRUE(ConnectedGaugeIs(1, 1s));
      ASSERT_NO_FATAL_FAILURE(ExpectAnswered(broker));
    }
    const std::string log = LogText();
    // Each kill gives one loss and one reconnection. Retries against an absent broker never write
    // an error record (错误).
    EXPECT_EQ(Count(log, "] [MQTT] Connection lost: "), 2u) << log;
    EXPECT_EQ(Count(log, "] [MQTT] Reconnected\r\n"), 2u) << log;
    EXPECT_EQ(Count(log, "错误"), 0u) << "a broker that is down is retried in silence\n" << log;
  }
  // A new request is answered. Replies from before a kill may still arrive
  // (QoS 1), so it looks for the new one among them.
  void ExpectAnswered(const MqttBroker& broker) {
    MqttTestClient client(broker.port(), "hav/out", TestClientTls());
    ASSERT_TRUE(client.ok());
    replies_[EncodeHex(kProbe)] = "7E04061001FF";
    client.Publish("hav/in", kProbe);
    const auto end = std::chrono::steady_clock::now() + 5s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < end) {
      // WaitMessages(n, timeout) returns the messages received so far. Asking for one more than
      // the current count waits up to 100 ms for a new one, and the loop runs until the probe's
      // reply shows up or 5 s pass.
      const auto got = client.WaitMessages(client.WaitMessages(0, 0ms).size() + 1, 100ms);
      for (const auto& m : got) answered = answered || SpacedHex(m.payload) == "7E 04 06 10 01 66";
    }
    EXPECT_TRUE(answered);
  }
  // Null when no TLS is set up, so test clients connect in plain.
  const MqttTestTls* TestClientTls() const { return client_tls_ ? &*client_tls_ : nullptr; }

  StopSignal stop_{1};
  std::thread thread_;
  std::optional<MqttTestTls> client_tls_;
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
  // Connected and the exit line 'mqtt 退出' each appear once on the console and once in the log,
  // where lines end in \r\n.
  EXPECT_EQ(Count(out, "[MQTT] Connected\n"), 1u) << out;
  EXPECT_EQ(Count(log, "] [MQTT] Connected\r\n"), 1u) << log;
  EXPECT_EQ(Count(out, "Topic_up: [126 4 5 248 1 127]\n"), 1u) << out;
  EXPECT_EQ(Count(out, "mqtt 退出\n"), 1u) << out;
  EXPECT_EQ(Count(log, "] mqtt 退出\r\n"), 1u) << log;
  // The broker sees the bridge's client disconnect after the stop.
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
  // The restart is not logged as a new Connected; only the first connection counts.
  EXPECT_EQ(Count(LogText(), "[MQTT] Connected"), 1u) << "reconnections are the client's own";
}

TEST_F(BrokerBridgeTest, APlainBrokerKilledUnderTrafficIsConnectedToAgainWhenItReturns) {
  MqttBroker broker;
  ExpectBridgeSurvivesKill(broker);
}

TEST_F(BrokerBridgeTest, APasswordBrokerTakesTheRightUserAndRefusesAUseAuthWithoutUser) {
  MqttBroker real;
  const std::string pwfile = real.dir() + "passwd";
  // Creates a password file with user hav, and anonymous clients are turned off.
  ASSERT_TRUE(RunCommand("mosquitto_passwd -c -b '" + pwfile + "' hav 's3cret#pw' >/dev/null 2>&1"));
  real.SetListenerConf("allow_anonymous false\npassword_file " + pwfile + "\n");
  ASSERT_TRUE(real.Start());
  UseBroker(real);
  mqtt_.UseAuth = true;
  // With UseAuth and a password but an empty User, the bridge sends no credentials, so the broker
  // refuses it.
  mqtt_.Password = "s3cret#pw";

  // UseAuth with an empty user: no credentials at all, refused.
  StartBridge();
  ASSERT_TRUE(real.WaitLog("not authorised", 3s)) << real.Log();
  EXPECT_FALSE(Subscribed(real, 300ms));
  StopBridge();
  EXPECT_EQ(Count(LogText(), "[MQTT] Connected"), 0u);
  // The refusal is logged once however many attempts fail, and the password never reaches the log.
  EXPECT_EQ(Count(LogText(), "] MQTT_连接错误: Connection Refused: not authorised.\n"), 1u) << LogText();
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
    // The base SetUp may already have skipped the test for lack of a broker, so return before
    // making certificates.
    if (IsSkipped()) return;
    ASSERT_TRUE(MakeTestCertificates(certs_.path().string())) << "openssl could not make the certificates";
    Mqtt& m = mqtt_;
    m.UseTLS = true;
    m.CaFile = certs_.File("ca.pem");
    m.CertFile = certs_.File("client.pem");
    m.KeyFile = certs_.File("client.key");
    // Test clients present the same CA, certificate and key, so they can reach a broker that
    // requires a client certificate.
    client_tls_ = MqttTestTls{m.CaFile, m.CertFile, m.KeyFile};
  }
  // name picks the broker's certificate and key pair. The broker accepts client certificates only
  // from the test CA.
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

TEST_F(TlsBridgeTest, ATlsBrokerKilledUnderTrafficIsConnectedToAgainWhenItReturns) {
  MqttBroker broker(BrokerConf("broker"));
  ExpectBridgeSurvivesKill(broker);
}

// Fault texts until the console holds `n` of them.
bool FaultLines(const Console& out, size_t n, Ms limit) {
  // Polls the console every 10 ms, and gives false once the limit has passed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Count(out.Captured(), "Mq_Consumer出错： ") < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(TlsBridgeTest, ABridgeThatFailsAtStartIsStartedAgainUntilItWorks) {
  MqttBroker broker(BrokerConf("broker"));
  ASSERT_TRUE(broker.Start());
  UseBroker(broker);
  // The CA file appears only later, so each start fails until it is copied in.
  mqtt_.CaFile = certs_.File("ca-later.pem");  // not there yet: the client cannot be made
  // The third timing is the pause before a failed start is tried again, here 50 ms.
  bridge_.SetTimings(200ms, 5s, 50ms);
  StartBridge();
  // Three fault lines on the console mean at least two restarts, yet the log holds the text only
  // once.
  ASSERT_TRUE(FaultLines(out_, 3, 5s)) << out_.Captured();
  EXPECT_FALSE(health_.bridge.finished());
  EXPECT_EQ(Count(LogText(), "] Mq_Consumer出错： "), 1u) << "once per fault text\n" << LogText();

  // Once the CA file exists, the next restart connects and subscribes.
  std::filesystem::copy_file(certs_.File("ca.pem"), mqtt_.CaFile);
  EXPECT_TRUE(Subscribed(broker, 3s)) << LogText();
  StopBridge();
  EXPECT_EQ(Count(out_.Captured(), "mqtt 退出\n"), 1u) << out_.Captured();
  EXPECT_EQ(Count(LogText(), "] mqtt 退出\r\n"), 1u) << LogText();
}

TEST_F(TlsBridgeTest, WhilePausingBeforeARestartTheBridgeIsIdleAndTheStopTokenEndsIt) {
  mqtt_.CaFile = certs_.File("missing.pem");
  // An hour's pause, so the bridge is still waiting when the stop comes.
  bridge_.SetTimings(200ms, 5s, std::chrono::hours(1));
  StartBridge();
  ASSERT_TRUE(FaultLines(out_, 1, 5s)) << out_.Captured();
  // Gives the thread time to enter its pause after it prints the fault.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(health_.bridge.waiting()) << "idle, not wedged";
  EXPECT_FALSE(health_.bridge.finished());
  StopBridge();  // within the test's time: the pause is cut short
  EXPECT_EQ(Count(out_.Captured(), "mqtt 退出\n"), 1u) << out_.Captured();
  EXPECT_EQ(Count(LogText(), "] mqtt 退出\r\n"), 1u) << LogText();
}

TEST_F(TlsBridgeTest, ABrokerThatCannotBeVerifiedIsNotConnectedTo) {
  struct Case {
    const char* broker_cert;
    bool ca_file;  // false: the system's trust store, which knows no test CA
  };
  // Three cases: a broker certificate from another CA, one issued for another host, and a proper
  // one checked against the system store.
  for (const Case& c : {Case{"broker-other-ca", true}, Case{"broker-other-host", true}, Case{"broker", false}}) {
    SCOPED_TRACE(std::string(c.broker_cert) + (c.ca_file ? " with CaFile" : " with the system store"));
    mqtt_.CaFile = c.ca_file ? certs_.File("ca.pem") : "";
    MqttBroker broker(BrokerConf(c.broker_cert));
    ASSERT_TRUE(broker.Start());
    UseBroker(broker);
    // Each case reads only the log written after this point.
    const size_t before = LogText().size();
    StartBridge();
    std::this_thread::sleep_for(600ms);  // several attempts
    StopBridge();
    EXPECT_EQ(Count(broker.Log(), "New client connected"), 0u) << broker.Log();
    const std::string log = LogText().substr(before);
    EXPECT_EQ(Count(log, "[MQTT] Connected"), 0u) << log;
    // The TLS error is logged once per case, though several attempts fail within the 600 ms.
    EXPECT_EQ(Count(log, "] MQTT_TLS错误: "), 1u) << "once, not at every attempt\n" << log;
    // Stops at the first failing case so that later cases do not pile their errors on top of it.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace hav::testing
