// The running service with its MQTT bridge and a private mosquitto broker:
// frames over MQTT answered like radio frames, both paths for one terminal at
// once, a broker that refuses the bridge, the bridge switched off, and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "e2e/service_fixture.h"
#include "metrics/status_report.h"
#include "sim/api_codec.h"
#include "support/loopback_port.h"
#include "support/mqtt_broker.h"
#include "support/temp_dir.h"

namespace hav::e2e {
namespace {

using hav::testing::MqttBroker;
using hav::testing::MqttTestClient;
using Rows = std::vector<std::vector<std::string>>;

// Points the bridge at a broker on loopback, with requests taken from hav/in and replies published
// on hav/out at QoS 1; `more` goes after CleanSession so that extra keys such as UseAuth or the
// TLS files land in the same [mqtt] section.
std::string MqttSection(int port, const std::string& more = "") {
  return "[mqtt]\nEnable = true\nHost = 127.0.0.1\nPort = " + std::to_string(port) +
         "\nClientId = havrolincom-e2e\nSubTopic = hav/in\nPubTopic = hav/out\nQos = 1\nCleanSession = true\n" + more;
}

// Counts matches that do not overlap, because each search resumes after the end of the previous
// match: Count("aaaa", "aa") is 2, not 3.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Shares one broker per test and skips the whole test when no mosquitto binary is found; the skip
// comes before ServiceTest::SetUp, so no service fixture is prepared for a skipped test.
class MqttServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    if (MqttBroker::Binary().empty()) GTEST_SKIP() << "no mosquitto broker installed";
    ServiceTest::SetUp();
  }
  // Starts the broker and the service; waits until the bridge has subscribed.
  void StartWithBridge(Framing framing) {
    // The broker must be listening before the service starts. Waiting for its SUBACK line means
    // the bridge's subscription exists, so a publish on hav/in right after this returns reaches a
    // subscriber instead of being dropped.
    ASSERT_TRUE(broker_.Start());
    ASSERT_NO_FATAL_FAILURE(StartService(framing, 0, MqttSection(broker_.port())));
    ASSERT_TRUE(broker_.WaitLog("Sending SUBACK to havrolincom-e2e", Ms(5000))) << broker_.Log();
  }
  // The terminal frame a published payload carries in the service's framing.
  static Bytes TerminalFrame(Framing framing, const Bytes& payload) {
    // In plain framing the published payload is the terminal frame itself. In API framing it is
    // one API frame holding a transmit request, and the terminal frame is that request's payload.
    // On any mismatch an empty frame is returned, so the caller's size check fails instead of
    // reading past the end.
    if (framing == Framing::kPlain) return payload;
    hav::ApiFrameReader reader;
    auto frames = reader.Feed(payload);
    EXPECT_EQ(frames.size(), 1u) << SpacedHex(payload);
    if (frames.size() != 1) return {};
    auto request = hav::ParseTransmitRequest(frames[0].data);
    EXPECT_TRUE(request) << SpacedHex(payload);
    if (!request) return {};
    EXPECT_EQ(request->dest, hav::kRadioBroadcast) << "MQTT replies go to the radio broadcast address";
    return Bytes(request->payload.begin(), request->payload.end());
  }

  // Anonymous clients are allowed by default; the auth and TLS tests replace this with
  // SetListenerConf before calling Start.
  MqttBroker broker_{"allow_anonymous true\n", 35};
};

class MqttFramingTest : public MqttServiceTest, public ::testing::WithParamInterface<Framing> {};

// Runs in both framings. The clock reply must come back on hav/out only, with a valid checksum and
// a packed time inside the test's own clock window, allowing 2 s either side.
TEST_P(MqttFramingTest, AClockRequestOverMqttIsAnsweredOnThePubTopic) {
  ASSERT_NO_FATAL_FAILURE(StartWithBridge(GetParam()));
  MqttTestClient client(broker_.port(), "hav/out");
  ASSERT_TRUE(client.ok());
  const std::time_t before = std::time(nullptr);
  client.Publish("hav/in", havsim::ClockRequest(9, 0x31));
  auto got = client.WaitMessages(1, Ms(5000));
  ASSERT_EQ(got.size(), 1u);
  const Bytes f = TerminalFrame(GetParam(), got[0].payload);
  ASSERT_EQ(f.size(), 10u) << SpacedHex(got[0].payload);
  EXPECT_EQ(SpacedHex(ByteSpan(f).first(4)), "7E 08 09 18");
  EXPECT_TRUE(hav::ChecksumValid(f));
  const std::time_t sent = havsim::UnpackDateTime(ByteSpan(f).subspan(4, 4));
  EXPECT_GE(sent, before - 2);
  EXPECT_LE(sent, std::time(nullptr) + 2);
  EXPECT_TRUE(modem_->Drain(Ms(200)).empty()) << "nothing goes to the radio";
  // The service logs the request in decimal: 126 4 9 248 49 is 7E 04 09 F8 31, the clock request
  // from address 9 with tailer byte 0x31.
  EXPECT_EQ(Count(dir_.Read("console.out"), "Topic_up: [126 4 9 248 49 "), 1u) << dir_.Read("console.out");
  EXPECT_EQ(Count(Log(), "] [MQTT] Connected\r\n"), 1u) << Log();
}

INSTANTIATE_TEST_SUITE_P(Framings, MqttFramingTest, ::testing::Values(Framing::kPlain, Framing::kApi));

// The same terminal reaches the service by MQTT and by radio at once. Duplicate detection must
// still store the report once and acknowledge it once, while the two clock requests each get their
// own send-counter value.
TEST_F(MqttServiceTest, OneTerminalOverMqttAndRadioAtOnceKeepsDuplicatesAndCounterRight) {
  ASSERT_NO_FATAL_FAILURE(StartWithBridge(Framing::kPlain));
  MqttTestClient client(broker_.port(), "hav/out");
  ASSERT_TRUE(client.ok());
  const Bytes report = havsim::WeightReport(5, 0x21, {{LocalTime(2024, 3, 15, 10, 20, 30), 1234, 0xA0}});
  // The same report both ways at once: stored once, acknowledged once.
  client.Publish("hav/in", report);
  modem_->Send(report);
  // Then a clock request both ways: two answers with two counter values.
  std::this_thread::sleep_for(Ms(300));
  client.Publish("hav/in", havsim::ClockRequest(5, 0x22));
  modem_->Send(havsim::ClockRequest(5, 0x22));

  std::vector<Bytes> frames;
  // Collects up to three MQTT replies, then radio frames until 1 s passes with none; the expected
  // acknowledgement may arrive on either path.
  for (const auto& m : client.WaitMessages(3, Ms(1500))) frames.push_back(m.payload);
  while (auto r = modem_->ReadFrame(Ms(1000))) frames.push_back(r->frame);
  size_t acks = 0;
  std::vector<uint8_t> counters;
  for (const Bytes& f : frames) {
    // Byte 3 is the frame code: 0x10 is an acknowledgement, and a 10-byte 0x18 frame is a clock
    // reply whose byte 8 holds the send counter.
    if (f.size() >= 4 && f[3] == 0x10) ++acks;
    if (f.size() == 10 && f[3] == 0x18) counters.push_back(f[8]);
  }
  EXPECT_EQ(acks, 1u);
  // Which path is answered first is not fixed, so the counters are compared as a set, {1, 2}.
  std::sort(counters.begin(), counters.end());
  EXPECT_EQ(counters, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(db_->Rows("SELECT addr, t, w FROM weight_log"), (Rows{{"5", "2024-03-15 10:20:30", "-123.4"}}));
}

TEST_F(MqttServiceTest, SigtermEndsTheBridgeWithOneLineAndOneEntry) {
  ASSERT_NO_FATAL_FAILURE(StartWithBridge(Framing::kPlain));
  ASSERT_NO_FATAL_FAILURE(StopService());  // ends within the stop pause
  EXPECT_EQ(Count(dir_.Read("console.out"), "mqtt 退出\n"), 1u) << dir_.Read("console.out");
  EXPECT_EQ(Count(Log(), "] mqtt 退出\r\n"), 1u) << Log();
}

// The broker demands a password. UseAuth is set without a user, so every attempt is refused, and
// the radio link must keep answering regardless.
TEST_F(MqttServiceTest, TheRadioLinkWorksWhileTheBrokerRefusesTheBridge) {
  const std::string pwfile = broker_.dir() + "passwd";
  ASSERT_TRUE(hav::testing::RunCommand("mosquitto_passwd -c -b '" + pwfile + "' hav pw >/dev/null 2>&1"));
  broker_.SetListenerConf("allow_anonymous false\npassword_file " + pwfile + "\n");
  ASSERT_TRUE(broker_.Start());
  // UseAuth without a user: no credentials, refused at every attempt.
  ASSERT_NO_FATAL_FAILURE(
      StartService(Framing::kPlain, 0, MqttSection(broker_.port(), "UseAuth = true\nPassword = pw\n")));
  // Waiting for the refusal ensures that at least one failed attempt happened before the radio
  // checks run.
  ASSERT_TRUE(broker_.WaitLog("not authorised", Ms(5000))) << broker_.Log();
  for (uint8_t counter = 1; counter <= 2; ++counter) {
    modem_->Send(havsim::ClockRequest(9, 0x31));
    auto got = modem_->ReadFrame(Ms(5000));
    ASSERT_TRUE(got) << "no clock reply " << int{counter};
    EXPECT_EQ(got->frame[8], counter);
  }
  EXPECT_EQ(Count(Log(), "[MQTT] Connected"), 0u);
}

// The connection state on the metrics page and in `status` follows a TLS
// broker that is killed and started again; the log tells the loss and the
// reconnection once each.
TEST_F(MqttServiceTest, AKilledTlsBrokerShowsAsNotConnectedUntilItReturns) {
  // The broker accepts only clients whose certificates are signed by the test CA, so the bridge
  // connects with the client certificate and key.
  hav::testing::TempDir certs;
  ASSERT_TRUE(hav::testing::MakeTestCertificates(certs.path().string()));
  broker_.SetListenerConf("allow_anonymous true\nrequire_certificate true\ncafile " + certs.File("ca.pem") +
                          "\ncertfile " + certs.File("broker.pem") + "\nkeyfile " + certs.File("broker.key") + "\n");
  ASSERT_TRUE(broker_.Start());
  const int metrics_port = static_cast<int>(hav::testing::ClosedPort());
  const std::string tls = "UseTLS = true\nCaFile = " + certs.File("ca.pem") +
                          "\nCertFile = " + certs.File("client.pem") + "\nKeyFile = " + certs.File("client.key") + "\n";
  ASSERT_NO_FATAL_FAILURE(StartService(Framing::kPlain, 0,
                                       MqttSection(broker_.port(), tls) + "[metrics]\nEnable = true\nListen = " +
                                           "127.0.0.1\nPort = " + std::to_string(metrics_port) + "\n"));
  ASSERT_TRUE(broker_.WaitLog("Sending SUBACK to havrolincom-e2e", Ms(5000))) << broker_.Log() << Log();
  // Polls the page up to 50 times, 100 ms apart. The gauge must equal `want`, and StatusSummary's
  // line rendered from the same page must agree. Returns false if neither happens in time.
  auto connected = [&](double want) {
    for (int i = 0; i < 50; ++i) {
      auto page = hav::FetchMetricsPage("127.0.0.1", static_cast<uint16_t>(metrics_port), Ms(1000));
      if (page.ok() && hav::ParseExposition(page.value())["havrolincom_mqtt_connected"] == want) {
        const auto now = std::chrono::system_clock::now();
        return hav::StatusSummary(page.value(), now)
                   .find(want == 1 ? "mqtt:     connected" : "mqtt:     not connected") != std::string::npos;
      }
      std::this_thread::sleep_for(Ms(100));
    }
    return false;
  };
  ASSERT_TRUE(connected(1));

  broker_.Kill();
  EXPECT_TRUE(connected(0)) << Log();
  // WaitLog then searches only the log written after the restart; otherwise the first SUBACK would
  // match at once.
  const size_t before = broker_.Log().size();
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(broker_.WaitLog("Sending SUBACK to havrolincom-e2e", Ms(5000), before)) << Log();
  EXPECT_TRUE(connected(1));
  const std::string log = Log();
  // Exactly one loss line and one reconnection line, so repeated reconnect attempts while the
  // broker was down are not logged each time.
  EXPECT_EQ(Count(log, "] [MQTT] Connection lost: "), 1u) << log;
  EXPECT_EQ(Count(log, "] [MQTT] Reconnected\r\n"), 1u) << log;
}

// Nothing must knock on the broker's port when the bridge is off. A connection attempt would show
// as a readable listening socket.
TEST_F(MqttServiceTest, WithEnableFalseTheBridgeNeverConnects) {
  // A bare listener where the broker would be: nothing may knock.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(broker_.port()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::string section = MqttSection(broker_.port());
  // Replaces 13 characters, the length of "Enable = true".
  section.replace(section.find("Enable = true"), 13, "Enable = false");
  ASSERT_NO_FATAL_FAILURE(StartService(Framing::kPlain, 0, section));
  pollfd p{fd, POLLIN, 0};
  // poll returns 0 only if the full 1.5 s passes with no incoming connection.
  EXPECT_EQ(::poll(&p, 1, 1500), 0) << "a connection came in";  // the bridge would try within a second
  ::close(fd);
  // With the bridge off, the service prints nothing at all about mqtt, not even its exit line.
  EXPECT_EQ(Count(dir_.Read("console.out"), "mqtt"), 0u);
}

}  // namespace
}  // namespace hav::e2e
