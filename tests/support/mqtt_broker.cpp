/*
 * Runs a mosquitto broker as a child process on a loopback port and drives it from tests. The
 * constructor makes a private temporary directory and picks a free port. Start writes broker.conf
 * there, spawns the binary and polls the port until it accepts connections. Stop, Kill and the
 * destructor signal the child and reap it, and Log and WaitLog read broker.log from the same
 * directory. MqttTestClient wraps a libmosquitto handle whose network thread runs OnMessage and
 * OnSubscribe, which hand results to the waiting test thread through mu_ and cv_.
 */
#include "support/mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The spawned broker inherits the test process's environment through this.
extern char** environ;

namespace hav::testing {
namespace {

using Ms = std::chrono::milliseconds;

// bind or connect on a fresh TCP socket to the loopback port; true on success.
template <class Op>
bool OnLoopback(int port, Op op) {
  // Each probe uses its own socket and closes it before returning, so a successful bind probe
  // leaves the port free again for the broker.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = op(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(sizeof a)) == 0;
  ::close(fd);
  return ok;
}

bool PortFree(int port) { return OnLoopback(port, ::bind); }
bool Accepts(int port) { return OnLoopback(port, ::connect); }

// Tries ports from base+offset up to base+69; with the default base 18830 and offset 35 that is
// 18865 to 18899. Returns 0 when none binds, which the constructor reports as a test failure.
int PickPort(int offset) {
  const char* base_env = std::getenv("HAV_MQTT_PORT_BASE");
  const int base = base_env ? std::atoi(base_env) : 18830;
  for (int p = base + offset; p < base + 70; ++p) {
    if (PortFree(p)) return p;
  }
  return 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string MqttBroker::Binary() {
  const char* env = std::getenv("HAV_MOSQUITTO");
  // An empty HAV_MOSQUITTO counts as unset, and the path is returned only when it is executable,
  // so callers skip on an empty string.
  std::string bin = env && *env ? env : "/usr/sbin/mosquitto";
  return ::access(bin.c_str(), X_OK) == 0 ? bin : "";
}

MqttBroker::MqttBroker(std::string listener_conf, int port_offset) : listener_conf_(std::move(listener_conf)) {
  // mkdtemp replaces the six X's in place, so tmpl names the created directory afterwards; on
  // failure dir_ stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/hav_mqtt_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = std::string(tmpl) + "/";
  port_ = PickPort(port_offset);
  if (port_ == 0) ADD_FAILURE() << "no free loopback port for the broker";
}

MqttBroker::~MqttBroker() {
  // The broker is ended before its log and config files are deleted.
  Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void MqttBroker::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream(dir_ + name, std::ios::binary) << content;
}

bool MqttBroker::Start() {
  // Start reports success without doing anything while a broker is already running.
  if (pid_ > 0) return true;
  const char* user = std::getenv("USER");
  std::ostringstream conf;
  // The user line names root only when running as root, otherwise $USER or nobody. listener_conf_
  // comes last, after per_listener_settings, so its lines apply to the listener on port_.
  conf << "user " << (::geteuid() == 0 ? "root" : (user ? user : "nobody")) << "\n"
       << "persistence false\nlog_dest file " << dir_ << "broker.log\nlog_type all\n"
       << "per_listener_settings true\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << listener_conf_;
  WriteFile("broker.conf", conf.str());
  const std::string bin = Binary(), conf_path = dir_ + "broker.conf", out = dir_ + "broker.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin reads from /dev/null; stdout is appended to broker.out and stderr duplicated onto it, so
  // start-up errors can be shown if the broker exits early.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("-c"), const_cast<char*>(conf_path.c_str()),
                  nullptr};
  const int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Polls up to 250 times at 20 ms, about five seconds, and returns as soon as a connection to the
  // port succeeds.
  for (int i = 0; i < 250; ++i) {
    if (Accepts(port_)) return true;
    int st = 0;
    // WNOHANG reaps a broker that has already exited without blocking; pid_ is cleared so that a
    // later Stop does not signal a reaped process.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "the broker ended at start-up: " << ReadAll(out);
      return false;
    }
    std::this_thread::sleep_for(Ms(20));
  }
  return false;
}

void MqttBroker::Stop() { EndWith(SIGTERM); }
void MqttBroker::Kill() { EndWith(SIGKILL); }

void MqttBroker::EndWith(int sig) {
  // Does nothing when no broker was started or it has already been ended.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::string MqttBroker::Log() const { return ReadAll(dir_ + "broker.log"); }

// Rereads the whole log on each round and searches only from byte `after`, so text logged before
// that offset never matches, and neither does a log that is not yet longer than `after`.
bool MqttBroker::WaitLog(const std::string& text, std::chrono::milliseconds limit, size_t after) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string log = Log();
    if (log.size() > after && log.find(text, after) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(Ms(20));
  }
}

bool MakeTestCertificates(const std::string& dir) {
  // The directory is single-quoted for the shell, and every command first changes into it, so all
  // the files land there.
  const std::string d = "cd '" + dir + "' && ";
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Each CA is a self-signed certificate with a new P-256 key, valid for two days.
  auto ca = [&](const std::string& name, const std::string& cn) {
    return RunCommand(d + "openssl req -x509 " + key + " -keyout " + name + ".key -out " + name +
                      ".pem -days 2 -subj '/CN=" + cn + "' >/dev/null 2>&1");
  };
  auto leaf = [&](const std::string& name, const std::string& ca_name, const std::string& cn, const std::string& ext) {
    // Writes the extension line to name.ext, makes a key and a signing request, then signs the
    // request with the named CA; -CAcreateserial makes the CA's serial file on first use.
    return RunCommand(d + "printf '%s\\n' '" + ext + "' > " + name + ".ext && openssl req " + key + " -keyout " + name +
                      ".key -out " + name + ".csr -subj '/CN=" + cn + "' >/dev/null 2>&1 && " +
                      "openssl x509 -req -in " + name + ".csr -CA " + ca_name + ".pem -CAkey " + ca_name +
                      ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem >/dev/null 2>&1");
  };
  // The && chain stops at the first failing command and returns false.
  return ca("ca", "Havrolin Test CA") && ca("other-ca", "Another Test CA") &&
         leaf("broker", "ca", "127.0.0.1", "subjectAltName=IP:127.0.0.1") &&
         leaf("broker-other-ca", "other-ca", "127.0.0.1", "subjectAltName=IP:127.0.0.1") &&
         leaf("broker-other-host", "ca", "broker.example", "subjectAltName=DNS:broker.example") &&
         leaf("client", "ca", "havrolin-client", "extendedKeyUsage=clientAuth");
}

// --- MqttTestClient -------------------------------------------------------------

MqttTestClient::MqttTestClient(int port, const std::string& topic, const MqttTestTls* tls) {
  mosquitto_lib_init();
  // Uses a clean session and passes `this` as user data, so the static callbacks can find their
  // client.
  m_ = mosquitto_new(nullptr, true, this);
  if (!m_) return;
  // Any failing step returns with ok_ still false and m_ kept for the destructor.
  if (tls && mosquitto_tls_set(m_, tls->ca_file.c_str(), nullptr, tls->cert_file.c_str(), tls->key_file.c_str(),
                               nullptr) != MOSQ_ERR_SUCCESS) {
    return;
  }
  mosquitto_message_callback_set(m_, &MqttTestClient::OnMessage);
  mosquitto_subscribe_callback_set(m_, &MqttTestClient::OnSubscribe);
  if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
  // The subscription is queued before the network loop starts; the loop thread then sends it and
  // later runs OnSubscribe.
  if (!topic.empty() && mosquitto_subscribe(m_, nullptr, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) return;
  if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return;
  if (topic.empty()) {
    ok_ = true;
    return;
  }
  std::unique_lock lock(mu_);
  // Waits at most five seconds for OnSubscribe, and ok_ takes the predicate's result, so a timeout
  // leaves it false.
  ok_ = cv_.wait_for(lock, std::chrono::seconds(5), [&] { return subscribed_; });
}

MqttTestClient::~MqttTestClient() {
  if (!m_) return;
  mosquitto_disconnect(m_);
  // Disconnecting first lets the unforced loop_stop see the loop end and join its thread.
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

void MqttTestClient::Publish(const std::string& topic, const std::vector<uint8_t>& payload) {
  // Publishes with QoS 1 and no retain flag; the result is not checked.
  mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

std::vector<MqttTestClient::Message> MqttTestClient::WaitMessages(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns a copy of every message so far, whether or not n of them came before the limit.
  cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  return messages_;
}

void MqttTestClient::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<MqttTestClient*>(self);
  // Runs on the loop thread and copies the payload into the list under mu_, then wakes any
  // WaitMessages caller.
  const auto* p = static_cast<const uint8_t*>(msg->payload);
  std::lock_guard lock(c->mu_);
  c->messages_.push_back({msg->topic, std::vector<uint8_t>(p, p + msg->payloadlen)});
  c->cv_.notify_all();
}

void MqttTestClient::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* c = static_cast<MqttTestClient*>(self);
  std::lock_guard lock(c->mu_);
  c->subscribed_ = true;
  c->cv_.notify_all();
}

}  // namespace hav::testing
