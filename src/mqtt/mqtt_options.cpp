/*
 * Turns the [mqtt] settings into the broker URL, the credentials handed to the client, the console
 * line for an incoming payload, and the list of problems the configuration check reports. Only the
 * check touches files, and only through the TLS file checks.
 */
#include "mqtt/mqtt_options.h"

#include <fmt/format.h>

#include "mqtt/tls_files.h"

namespace hav {

std::string BrokerUrl(const Mqtt& m) {
  return fmt::format("{}://{}:{}{}", m.UseTLS ? "tcps" : "tcp", m.Host, m.Port, m.Path);
}

MqttCredentials CredentialsOf(const Mqtt& m) {
  MqttCredentials c;
  // Both stay unset here, so a password never reaches the broker without a user.
  if (!m.UseAuth || m.User.empty()) return c;
  c.user = m.User;
  if (!m.Password.empty()) c.password = m.Password;
  return c;
}

std::string TopicUpLine(ByteSpan payload) {
  std::string line = "Topic_up: [";
  for (size_t i = 0; i < payload.size(); ++i) {
    if (i) line += ' ';
    // Each byte is written in decimal, so 0x7E shows as 126.
    line += std::to_string(payload[i]);
  }
  line += ']';
  return line;
}

std::vector<std::string> CheckMqttSettings(const Mqtt& m) {
  std::vector<std::string> lines;
  if (!m.Enable) return lines;
  auto add = [&](const std::string& key, const std::string& value, const std::string& why) {
    lines.push_back("[mqtt] " + key + " = " + value + ": " + why);
  };
  if (m.Host.empty()) add("Host", "", "no broker host; the bridge cannot connect");
  if (m.Port < 1 || m.Port > 65535) add("Port", std::to_string(m.Port), "not a port (1-65535)");
  if (m.SubTopic.empty()) add("SubTopic", "", "no topic to subscribe to");
  if (m.PubTopic.empty()) add("PubTopic", "", "no topic to publish replies to");
  if (m.Qos < 0 || m.Qos > 2) add("Qos", std::to_string(m.Qos), "not 0, 1 or 2; the subscription fails");
  if (!m.CleanSession && m.ClientId.empty()) {
    add("ClientId", "", "a lasting session (CleanSession false) needs a client id");
  }
  if (m.UseAuth && m.User.empty()) add("User", "", "UseAuth without a user sends no credentials");
  // TLS file problems only count when TLS is on.
  if (!m.UseTLS) return lines;
  if (!m.CertFile.empty() || !m.KeyFile.empty()) {
    if (Status st = CheckClientKeyPair(m.CertFile, m.KeyFile); !st.ok()) {
      // Reported under CertFile even when only KeyFile is set.
      add("CertFile", m.CertFile, st.message() + "; the connection is tried without a client certificate");
    }
  }
  // An empty CaFile means the system trust store, so there is no file to check.
  if (!m.CaFile.empty()) {
    if (Status st = CheckCaFile(m.CaFile); !st.ok()) add("CaFile", m.CaFile, st.message());
  }
  return lines;
}

}  // namespace hav
