#include "mqtt/mosquitto_client.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "mqtt/tls_files.h"

namespace hav {
namespace {

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// The broker refuses a subscription by granting this QoS.
constexpr int kSubscriptionRefused = 0x80;
// A loop turn waits at most this long for traffic, so the thread beats and
// sees Stop() at least ten times a second.
constexpr int kLoopTimeoutMs = 100;
constexpr int kLeaveTurnMs = 50;
constexpr std::chrono::milliseconds kLeaveLimit{500};

}  // namespace

std::string MosquittoErrorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

MosquittoClient::MosquittoClient(const MosquittoOptions& options, MosquittoHandlers handlers)
    : options_(options), handlers_(std::move(handlers)) {}

Result<std::unique_ptr<MosquittoClient>> MosquittoClient::Create(const MosquittoOptions& options,
                                                                 MosquittoHandlers handlers) {
  InitLibraryOnce();
  std::unique_ptr<MosquittoClient> c(new MosquittoClient(options, std::move(handlers)));
  const char* id = options.client_id.empty() ? nullptr : options.client_id.c_str();
  c->handle_ = mosquitto_new(id, options.clean_session, c.get());
  if (!c->handle_) return Result<std::unique_ptr<MosquittoClient>>::Fail(Status::FromErrno(errno));
  if (Status st = c->Configure(); !st.ok()) return Result<std::unique_ptr<MosquittoClient>>::Fail(st);
  return {std::move(c), {}};
}

Status MosquittoClient::Configure() {
  mosquitto_connect_callback_set(handle_, &MosquittoClient::OnConnect);
  mosquitto_disconnect_callback_set(handle_, &MosquittoClient::OnDisconnect);
  mosquitto_subscribe_callback_set(handle_, &MosquittoClient::OnSubscribe);
  mosquitto_message_callback_set(handle_, &MosquittoClient::OnMessage);
  mosquitto_log_callback_set(handle_, &MosquittoClient::OnLog);
  // Frames are a few bytes each and every reply waits for one: no Nagle delay.
  int rc = mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, 1);
  if (rc == MOSQ_ERR_SUCCESS && options_.user) {
    rc = mosquitto_username_pw_set(handle_, options_.user->c_str(),
                                   options_.password ? options_.password->c_str() : nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) return Status::Error(MosquittoErrorText(rc));
  if (!options_.tls) return {};

  // The broker's certificate chain and host name are always checked: against
  // the CA file when one is given, else against the system's trust store.
  const bool system_store = options_.ca_file.empty();
  if (system_store) mosquitto_int_option(handle_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  const std::string cert_dir = system_store ? SystemCertDir() : std::string();
  auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  rc = mosquitto_tls_set(handle_, opt(options_.ca_file), opt(cert_dir), opt(options_.cert_file), opt(options_.key_file),
                         nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    return Status::Error("TLS settings refused (CaFile " + options_.ca_file + "): " + MosquittoErrorText(rc));
  }
  rc = mosquitto_tls_opts_set(handle_, 1 /* verify the peer */, nullptr, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(handle_, false);
  if (rc != MOSQ_ERR_SUCCESS) return Status::Error(MosquittoErrorText(rc));
  return {};
}

MosquittoClient::~MosquittoClient() {
  Stop();
  mosquitto_destroy(handle_);
}

std::optional<ConnectFault> MosquittoClient::Connect() {
  connack_.reset();
  ClearLibraryError();
  int rc = mosquitto_connect_async(handle_, options_.host.c_str(), options_.port, options_.keepalive_s);
  int err = errno;
  const auto deadline = std::chrono::steady_clock::now() + options_.connect_limit;
  while (rc == MOSQ_ERR_SUCCESS && !connack_) {
    if (std::chrono::steady_clock::now() >= deadline) return NoAnswer();
    if (SocketClosed()) return ClosedBeforeAnswer();
    rc = mosquitto_loop(handle_, kLoopTimeoutMs, 1);
    err = errno;
  }
  if (connack_ && *connack_ == 0) return std::nullopt;
  return Failure(rc, err);
}

Status MosquittoClient::StartLoop() {
  if (loop_.joinable()) return {};
  loop_ = std::thread([this] { NetworkLoop(); });
  return {};
}

void MosquittoClient::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (loop_.joinable()) {
    loop_.join();
  } else {
    mosquitto_disconnect(handle_);
  }
}

// Whatever ended the connection or the attempt (a clean close, a reset, a TLS
// error, a keep-alive without answer), the way back is the same: pause, then
// reconnect. The library's own loop gives up for good on some of these.
void MosquittoClient::NetworkLoop() {
  for (;;) {
    if (handlers_.turn) handlers_.turn();
    if (PauseUnlessStopped(std::chrono::milliseconds(0))) break;
    const bool closed = attempting_ && SocketClosed();
    if (attempting_ && (closed || std::chrono::steady_clock::now() >= attempt_deadline_)) {
      attempting_ = false;
      if (handlers_.attempt_failed) handlers_.attempt_failed(closed ? ClosedBeforeAnswer() : NoAnswer());
    } else {
      const int rc = mosquitto_loop(handle_, kLoopTimeoutMs, 1);
      if (rc == MOSQ_ERR_SUCCESS) continue;
      const int err = errno;
      ConnectionEnded(rc);  // in case the library did not call OnDisconnect
      if (attempting_) {
        attempting_ = false;
        if (handlers_.attempt_failed) handlers_.attempt_failed(Failure(rc, err));
      }
    }
    if (PauseUnlessStopped(options_.reconnect_pause)) break;
    Reconnect();
  }
  Leave();
}

void MosquittoClient::Reconnect() {
  connack_.reset();
  ClearLibraryError();
  attempting_ = true;
  attempt_deadline_ = std::chrono::steady_clock::now() + options_.connect_limit;
  // Failing at once (a refused connection) shows in the next loop turn.
  mosquitto_reconnect_async(handle_);
}

// Sends DISCONNECT and lets the loop write it, briefly: the stop pause is short.
void MosquittoClient::Leave() {
  mosquitto_disconnect(handle_);
  const auto deadline = std::chrono::steady_clock::now() + kLeaveLimit;
  while (std::chrono::steady_clock::now() < deadline && mosquitto_loop(handle_, kLeaveTurnMs, 1) == MOSQ_ERR_SUCCESS) {
  }
  connected_ = false;
}

bool MosquittoClient::PauseUnlessStopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(stop_mu_);
  return stop_cv_.wait_for(lock, pause, [this] { return stopping_; });
}

void MosquittoClient::ConnectionEnded(int rc) {
  if (!connected_.exchange(false)) return;
  if (PauseUnlessStopped(std::chrono::milliseconds(0))) return;  // our own DISCONNECT
  const std::string library = LastLibraryError();
  const std::string why = rc == MOSQ_ERR_TLS && !library.empty() ? library : MosquittoErrorText(rc);
  if (handlers_.lost) handlers_.lost(why);
}

// A TLS connection that the broker's host refuses is not noticed by the
// library's loop: it takes the refusal's error from the socket, then spins
// on the dead socket until the time limit. The socket's TCP state shows it.
bool MosquittoClient::SocketClosed() {
  const int fd = mosquitto_socket(handle_);
  if (fd < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
}

// Closed without a word of MQTT: the broker's host refused or reset the
// connection, unless the TLS layer said why.
ConnectFault MosquittoClient::ClosedBeforeAnswer() {
  const std::string library = LastLibraryError();
  if (!library.empty()) return {ConnectFault::Kind::kTls, library};
  return {ConnectFault::Kind::kBrokerAbsent, std::strerror(ECONNREFUSED)};
}

ConnectFault MosquittoClient::NoAnswer() { return {ConnectFault::Kind::kBrokerAbsent, "no answer from the broker"}; }

// What a failed attempt means for the operator: a broker that is down is
// normal at boot and during its restarts; a refusal or a TLS failure is not.
ConnectFault MosquittoClient::Failure(int rc, int err) {
  using Kind = ConnectFault::Kind;
  if (connack_ && *connack_ != 0) return {Kind::kRefused, mosquitto_connack_string(*connack_)};
  const std::string library = LastLibraryError();
  const bool errno_rc = rc == MOSQ_ERR_ERRNO;
  if (errno_rc && err == ECONNREFUSED) return {Kind::kBrokerAbsent, std::strerror(err)};
  if (rc == MOSQ_ERR_TLS || !library.empty()) return {Kind::kTls, library.empty() ? MosquittoErrorText(rc) : library};
  if (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NO_CONN || (errno_rc && (err == ECONNRESET || err == EPIPE))) {
    return {Kind::kBrokerAbsent, errno_rc ? std::strerror(err) : MosquittoErrorText(rc)};
  }
  return {Kind::kOther, errno_rc ? std::strerror(err) : MosquittoErrorText(rc)};
}

Status MosquittoClient::Subscribe(const std::string& topic, uint8_t qos) {
  int rc = mosquitto_subscribe(handle_, nullptr, topic.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return Status::Error(MosquittoErrorText(rc));
  return {};
}

Status MosquittoClient::Publish(const std::string& topic, ByteSpan payload, uint8_t qos, bool retain) {
  int rc =
      mosquitto_publish(handle_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return Status::Error(MosquittoErrorText(rc));
  return {};
}

void MosquittoClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MosquittoClient*>(self);
  c->connack_ = rc;
  if (rc != 0) return;  // a refusal: the loop reports it with the failed attempt
  c->attempting_ = false;
  c->connected_ = true;
  if (c->handlers_.connected) c->handlers_.connected(*c);
}

void MosquittoClient::OnDisconnect(mosquitto*, void* self, int rc) {
  static_cast<MosquittoClient*>(self)->ConnectionEnded(rc);
}

void MosquittoClient::OnSubscribe(mosquitto*, void* self, int, int count, const int* granted) {
  auto* c = static_cast<MosquittoClient*>(self);
  for (int i = 0; i < count; ++i) {
    if (granted[i] == kSubscriptionRefused && c->handlers_.subscribe_failed) {
      c->handlers_.subscribe_failed(*c, "subscription refused by the broker");
    }
  }
}

void MosquittoClient::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<MosquittoClient*>(self);
  if (!c->handlers_.message) return;
  ByteSpan payload(static_cast<const uint8_t*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  c->handlers_.message(*c, msg->topic ? msg->topic : "", payload);
}

// Only the library's error messages are kept: they carry the reason of a
// failed TLS handshake. None of them holds the password.
void MosquittoClient::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (!(level & MOSQ_LOG_ERR) || !text) return;
  auto* c = static_cast<MosquittoClient*>(self);
  std::lock_guard lock(c->error_mu_);
  c->last_error_ = text;
}

std::string MosquittoClient::LastLibraryError() {
  std::lock_guard lock(error_mu_);
  return last_error_;
}

void MosquittoClient::ClearLibraryError() {
  std::lock_guard lock(error_mu_);
  last_error_.clear();
}

}  // namespace hav
