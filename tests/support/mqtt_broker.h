// A private mosquitto broker on a loopback port for the MQTT tests, with a
// configuration of the test's choosing (password file, TLS), and a small
// test client over libmosquitto that publishes frames and collects messages.
// The broker binary is $HAV_MOSQUITTO or /usr/sbin/mosquitto; ports are taken
// from $HAV_MQTT_PORT_BASE (default 18830) upwards, the first one free.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace hav::testing {

class MqttBroker {
 public:
  // Empty when no broker binary is installed (tests then skip).
  static std::string Binary();

  // `listener_conf` goes under the listener line (TLS, password settings);
  // without it the broker takes anonymous clients.
  // `port_offset` moves the search up the range (end-to-end tests use 35).
  explicit MqttBroker(std::string listener_conf = "allow_anonymous true\n", int port_offset = 0);
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // Starts the broker and waits until it accepts connections.
  bool Start();
  // SIGTERM, and waits for the process to end. The port stays reserved.
  void Stop();
  // SIGKILL: the broker's connections end without a goodbye (no TLS close).
  void Kill();

  // Replaces the listener settings (takes effect at the next Start).
  void SetListenerConf(std::string conf) { listener_conf_ = std::move(conf); }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }  // ends in "/"
  void WriteFile(const std::string& name, const std::string& content) const;
  // The broker's log so far.
  std::string Log() const;
  // Waits until the log holds `text`, counted from `after` bytes on.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit, size_t after = 0) const;

 private:
  void EndWith(int sig);
  std::string listener_conf_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// CA, broker and client certificates made with the openssl tool in `dir`:
// ca.pem / other-ca.pem (two CAs); broker.pem (CA, for IP 127.0.0.1),
// broker-other-ca.pem (other CA, same name), broker-other-host.pem (CA, for
// the name broker.example only), each with its .key; client.pem/.key (CA).
bool MakeTestCertificates(const std::string& dir);

// Runs a shell command; true when it ends with status 0.
bool RunCommand(const std::string& command);

// TLS files of a test client (PEM): the CA to check the broker against and
// the client's own certificate and key.
struct MqttTestTls {
  std::string ca_file, cert_file, key_file;
};

class MqttTestClient {
 public:
  struct Message {
    std::string topic;
    std::vector<uint8_t> payload;
  };

  // Connects anonymously to 127.0.0.1:port and subscribes to `topic` (if not
  // empty); waits for the subscription to be granted.
  MqttTestClient(int port, const std::string& topic, const MqttTestTls* tls = nullptr);
  ~MqttTestClient();
  bool ok() const { return ok_; }

  void Publish(const std::string& topic, const std::vector<uint8_t>& payload);
  // Waits until `n` messages have come (at most `limit`); all received so far.
  std::vector<Message> WaitMessages(size_t n, std::chrono::milliseconds limit);

 private:
  static void OnMessage(mosquitto*, void*, const ::mosquitto_message*);
  static void OnSubscribe(mosquitto*, void*, int, int, const int*);
  mosquitto* m_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  bool subscribed_ = false;
};

}  // namespace hav::testing
