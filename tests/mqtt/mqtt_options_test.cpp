// The bridge's rules over the [mqtt] settings: broker URL, credentials, the
// "Topic_up:" line and what `check` reports.
#include <gtest/gtest.h>

#include "mqtt/mqtt_options.h"
#include "support/temp_dir.h"

namespace hav {
namespace {

// The path is appended straight after the port with no separator, so Path "mqtt" gives
// "...:8883mqtt". Turning on UseTLS changes the scheme from tcp to tcps.
TEST(MqttOptionsTest, BrokerUrlHasTheSchemeOfTheTransportAndThePathRightAfterThePort) {
  Mqtt m;
  m.Host = "broker.local";
  m.Port = 1883;
  EXPECT_EQ(BrokerUrl(m), "tcp://broker.local:1883");
  m.UseTLS = true;
  m.Port = 8883;
  m.Path = "mqtt";
  EXPECT_EQ(BrokerUrl(m), "tcps://broker.local:8883mqtt");
}

// A user is sent only when UseAuth is on and User is non-empty. A password is sent only together
// with such a user, and only when it is non-empty.
TEST(MqttOptionsTest, CredentialsGoOnlyWithUseAuthAndAUser) {
  struct Case {
    bool use_auth;
    const char* user;
    const char* password;
    std::optional<std::string> sent_user, sent_password;
  };
  const Case cases[] = {
      {false, "hav", "pw", std::nullopt, std::nullopt},
      {true, "", "pw", std::nullopt, std::nullopt},  // a password alone is never sent
      {true, "hav", "", "hav", std::nullopt},
      {true, "hav", "pw", "hav", "pw"},
  };
  for (const Case& c : cases) {
    Mqtt m;
    m.UseAuth = c.use_auth;
    m.User = c.user;
    m.Password = c.password;
    const MqttCredentials got = CredentialsOf(m);
    // The message prints use_auth and the user so that a failing row can be identified.
    EXPECT_EQ(got.user, c.sent_user) << c.use_auth << " '" << c.user << "'";
    EXPECT_EQ(got.password, c.sent_password) << c.use_auth << " '" << c.user << "'";
  }
}

// Each byte is written in decimal, separated by spaces inside brackets: 0x7E gives 126 and 0x67
// gives 103. An empty payload gives empty brackets.
TEST(MqttOptionsTest, TopicUpLineListsThePayloadInDecimal) {
  const Bytes payload = {0x7E, 0x04, 0x05, 0x10, 0x01, 0x67};
  EXPECT_EQ(TopicUpLine(payload), "Topic_up: [126 4 5 16 1 103]");
  EXPECT_EQ(TopicUpLine({}), "Topic_up: []");
}

TEST(MqttOptionsTest, CheckReportsASectionThatCannotWork) {
  Mqtt m;
  m.Port = 0;
  // With Enable false, no lines come back even for Port 0.
  EXPECT_TRUE(CheckMqttSettings(m).empty()) << "a bridge that is off is not checked";

  m.Enable = true;
  m.SubTopic = "in";
  m.PubTopic = "out";
  m.CleanSession = true;
  // The Host line comes before the Port line. Port 0 and 70000 both fall outside 1-65535.
  EXPECT_EQ(CheckMqttSettings(m), (std::vector<std::string>{"[mqtt] Host = : no broker host; the bridge cannot connect",
                                                            "[mqtt] Port = 0: not a port (1-65535)"}));
  m.Host = "127.0.0.1";
  m.Port = 70000;
  EXPECT_EQ(CheckMqttSettings(m), (std::vector<std::string>{"[mqtt] Port = 70000: not a port (1-65535)"}));
  m.Port = 1883;
  EXPECT_TRUE(CheckMqttSettings(m).empty());

  // With TLS on and all three files missing, exactly two lines come back, for CertFile and then
  // CaFile; KeyFile gets no line of its own. rfind(..., 0) compares only the start of each line,
  // because the rest of the message follows the path.
  testing::TempDir dir;
  m.UseTLS = true;
  m.CertFile = dir.File("missing.pem");
  m.KeyFile = dir.File("missing.key");
  m.CaFile = dir.File("missing-ca.pem");
  const auto lines = CheckMqttSettings(m);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[mqtt] CertFile = " + m.CertFile + ": client certificate ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[mqtt] CaFile = " + m.CaFile + ": CA certificates ", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace hav
