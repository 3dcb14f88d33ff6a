// The MQTT bridge's pure rules over the [mqtt] settings: the broker URL, which
// credentials reach the broker, the console line of an incoming message, and
// the configuration check of `havrolincom check`. No I/O except the check's
// look at the TLS files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "setting/settings.h"
#include "util/hex.h"

namespace hav {

// "tcp://%s:%d%s" or, with UseTLS, "tcps://%s:%d%s" (Host, Port, Path).
std::string BrokerUrl(const Mqtt& m);

// A user name only with UseAuth and a non-empty User; a password only then,
// and only when it is not empty.
struct MqttCredentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
};
MqttCredentials CredentialsOf(const Mqtt& m);

// "Topic_up: [126 4 5 16 1 103]" (no line break).
std::string TopicUpLine(ByteSpan payload);

// What keeps an enabled [mqtt] section from working, one line each, in the
// form "[mqtt] Port = 0: ...". Empty when Enable is false.
std::vector<std::string> CheckMqttSettings(const Mqtt& m);

}  // namespace hav
