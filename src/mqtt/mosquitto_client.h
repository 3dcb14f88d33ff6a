// MqttClient over libmosquitto. One object is one client (one connection and
// its automatic reconnections). Connect() makes the first connection on the
// caller's thread and waits for the broker's answer; StartLoop() then hands the
// connection to the library's own thread, which keeps it alive, reconnects
// (at most 1 s between attempts) and calls the handlers there, one message at a
// time in order of arrival. Handlers must not wait on the client: Subscribe
// and Publish only queue packets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mqtt/mqtt_client.h"
#include "util/status.h"

struct mosquitto;
struct mosquitto_message;

namespace hav {

struct MosquittoOptions {
  std::string client_id;  // empty: the library makes one up (clean sessions only)
  bool clean_session = true;
  std::string host;
  int port = 0;
  int keepalive_s = 30;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool tls = false;
  std::string ca_file;    // empty: the system's trust store
  std::string cert_file;  // client certificate and key; both empty: none
  std::string key_file;
};

struct MosquittoHandlers {
  // Every established connection, the first and each reconnection.
  std::function<void(MqttClient&)> connected;
  // A subscription the broker refused (granted QoS 0x80).
  std::function<void(MqttClient&, const std::string& why)> subscribe_failed;
  // One message of a subscribed topic.
  std::function<void(MqttClient&, const std::string& topic, ByteSpan payload)> message;
};

class MosquittoClient final : public MqttClient {
 public:
  // Fails when the library cannot make the client or refuses an option (for
  // instance an unreadable CA file). The handlers are set before connecting.
  static Result<std::unique_ptr<MosquittoClient>> Create(const MosquittoOptions& options, MosquittoHandlers handlers);
  ~MosquittoClient() override;  // disconnects and joins the library's thread
  MosquittoClient(const MosquittoClient&) = delete;
  MosquittoClient& operator=(const MosquittoClient&) = delete;

  // Connects and waits until the broker accepts or refuses, at most `limit`.
  // The error says why: refused by the broker, TLS failure, no answer.
  Status Connect(std::chrono::milliseconds limit);
  // From now on the library's thread runs the connection.
  Status StartLoop();
  // Disconnects and stops the library's thread (idempotent).
  void Stop();

  Status Subscribe(const std::string& topic, uint8_t qos) override;
  Status Publish(const std::string& topic, ByteSpan payload, uint8_t qos, bool retain) override;

 private:
  MosquittoClient(const MosquittoOptions& options, MosquittoHandlers handlers);
  Status Configure();
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  std::string LastLibraryError();

  MosquittoOptions options_;
  MosquittoHandlers handlers_;
  mosquitto* handle_ = nullptr;
  bool looping_ = false;
  // Set by OnConnect while Connect() waits: the broker's answer code.
  std::optional<int> connack_;
  std::mutex error_mu_;
  std::string last_error_;  // the library's last error message (TLS reasons)
};

// The library's text for one of its error codes.
std::string MosquittoErrorText(int rc);

}  // namespace hav
