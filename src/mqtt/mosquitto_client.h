// MqttClient over libmosquitto. One object is one client (one connection and
// its reconnections). Connect() makes the first connection on the caller's
// thread and waits for the broker's answer; StartLoop() then hands the
// connection to the client's network thread, which runs the library's loop,
// calls the handlers there (one message at a time, in order of arrival) and,
// after any end of the connection (clean or reset, TLS or not), reconnects
// with at most a second between attempts until Stop(). Handlers must not wait
// on the client: Subscribe and Publish only queue packets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  // The network thread's pause after a failed or lost connection, and how
  // long a reconnection may wait for the broker's answer.
  std::chrono::milliseconds reconnect_pause{1000};
  std::chrono::milliseconds connect_limit{30000};
};

// Why a connection attempt came to nothing.
struct ConnectFault {
  enum class Kind {
    kBrokerAbsent,  // connection refused, closed before an answer, or no answer
    kRefused,       // the broker answered with a refusal (user, password, ...)
    kTls,           // TLS handshake or certificate verification failed
    kOther,         // anything else (name lookup, network unreachable, ...)
  };
  Kind kind;
  std::string why;
};

struct MosquittoHandlers {
  // Every established connection, the first and each reconnection.
  std::function<void(MqttClient&)> connected;
  // An established connection ended without Stop(); the network thread
  // reconnects on its own.
  std::function<void(const std::string& why)> lost;
  // A reconnection attempt of the network thread failed.
  std::function<void(const ConnectFault&)> attempt_failed;
  // Every turn of the network thread's loop (at least ten a second).
  std::function<void()> turn;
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
  ~MosquittoClient() override;  // disconnects and joins the network thread
  MosquittoClient(const MosquittoClient&) = delete;
  MosquittoClient& operator=(const MosquittoClient&) = delete;

  // Connects and waits until the broker accepts or refuses, at most
  // options.connect_limit. Nothing when connected; else why not.
  std::optional<ConnectFault> Connect();
  // From now on the network thread runs the connection.
  Status StartLoop();
  // Leaves the broker in order and joins the network thread (idempotent).
  void Stop();
  // True from the broker's acceptance until the connection ends.
  bool connected() const { return connected_.load(std::memory_order_relaxed); }

  Status Subscribe(const std::string& topic, uint8_t qos) override;
  Status Publish(const std::string& topic, ByteSpan payload, uint8_t qos, bool retain) override;

 private:
  MosquittoClient(const MosquittoOptions& options, MosquittoHandlers handlers);
  Status Configure();
  void NetworkLoop();
  void Reconnect();
  void Leave();
  // True when Stop() came (at once, or within the pause).
  bool PauseUnlessStopped(std::chrono::milliseconds pause);
  // Clears the connected state; reports a loss unless Stop() caused it.
  void ConnectionEnded(int rc);
  // The attempt's socket is closed (refused or reset) before any answer.
  bool SocketClosed();
  ConnectFault ClosedBeforeAnswer();
  static ConnectFault NoAnswer();
  ConnectFault Failure(int rc, int err);
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  std::string LastLibraryError();
  void ClearLibraryError();

  MosquittoOptions options_;
  MosquittoHandlers handlers_;
  mosquitto* handle_ = nullptr;
  std::atomic<bool> connected_{false};
  // The broker's answer code to the current attempt (set by OnConnect).
  std::optional<int> connack_;
  // Network thread only (once it runs): a reconnection is under way.
  bool attempting_ = false;
  std::chrono::steady_clock::time_point attempt_deadline_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread loop_;

  std::mutex error_mu_;
  std::string last_error_;  // the library's last error message (TLS reasons)
};

// The library's text for one of its error codes.
std::string MosquittoErrorText(int rc);

}  // namespace hav
