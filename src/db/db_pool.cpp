#include "db/db_pool.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

namespace hav {

void DbLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

namespace {

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Result<unsigned> ParsePort(std::string_view text, const std::string& host) {
  unsigned port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || p != text.data() + text.size() || port == 0 || port > 65535) {
    return Result<unsigned>::Fail("invalid port in database host \"" + host + "\"");
  }
  return {port, {}};
}

// Enforce: a server without TLS is refused, never spoken to in clear text.
// Verify: the chain (against the CA file, else the system's trust store)
// and the host name or address connected to.
void ApplyTls(MYSQL* m, const DbTls& tls) {
  if (!tls.enabled) return;
  my_bool on = 1;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  auto set = [m](mysql_option o, const std::string& file) {
    if (!file.empty()) mysql_options(m, o, file.c_str());
  };
  set(MYSQL_OPT_SSL_CA, tls.ca_file);
  set(MYSQL_OPT_SSL_CERT, tls.cert_file);
  set(MYSQL_OPT_SSL_KEY, tls.key_file);
}

}  // namespace

Result<DbConfig> MakeDbConfig(const std::string& user, const std::string& password, const std::string& host,
                              const std::string& name) {
  using R = Result<DbConfig>;
  if (HasNul(user) || HasNul(password) || HasNul(host) || HasNul(name)) {
    return R::Fail("database settings must not contain NUL bytes");
  }
  DbConfig cfg;
  cfg.user = user;
  cfg.password = password;
  cfg.database = name;
  std::string_view h = host;
  std::string_view port_text;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return R::Fail("invalid database host \"" + host + "\"");
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return R::Fail("invalid database host \"" + host + "\"");
    if (!rest.empty()) port_text = rest.substr(1);
    h = h.substr(1, close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    if (h.find(':') != colon) return R::Fail("invalid database host \"" + host + "\"");  // bare IPv6
    port_text = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (!h.empty()) cfg.host = std::string(h);
  if (!port_text.empty() || host.ends_with(':')) {
    auto port = ParsePort(port_text, host);
    if (!port.ok()) return R::Fail(port.status);
    cfg.port = port.value();
  }
  return {std::move(cfg), {}};
}

bool IsTlsFailure(unsigned err) { return err == CR_SSL_CONNECTION_ERROR; }

bool IsConnectionLost(unsigned err) {
  // Client-side errors (2000-2999) leave the protocol state unknown; the
  // server-side ones listed end the session.
  return (err >= 2000 && err < 3000) || err == ER_SERVER_SHUTDOWN || err == ER_CONNECTION_KILLED;
}

bool IsServerUnreachable(unsigned err) {
  switch (err) {
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED: return true;
    default: return false;
  }
}

Result<std::unique_ptr<Connection>> Connection::Open(const DbConfig& cfg, Clock::TimePoint now, unsigned* err) {
  using R = Result<std::unique_ptr<Connection>>;
  DbLibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return R::Fail("out of memory");
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not switch to the socket
  unsigned connect_s = static_cast<unsigned>(cfg.timeouts.connect.count());
  unsigned read_s = static_cast<unsigned>(cfg.timeouts.read.count());
  unsigned write_s = static_cast<unsigned>(cfg.timeouts.write.count());
  my_bool reconnect = 0;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_s);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8");
  ApplyTls(m, cfg.tls);
  const char* db = cfg.database.empty() ? nullptr : cfg.database.c_str();
  if (mysql_real_connect(m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db, cfg.port, nullptr, 0) ==
      nullptr) {
    Status s = Status::Error(mysql_error(m));
    if (err != nullptr) *err = mysql_errno(m);
    mysql_close(m);
    return R::Fail(s);
  }
  return {std::unique_ptr<Connection>(new Connection(m, now)), {}};
}

void StmtCloser::operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }

Connection::~Connection() {
  kept_.clear();  // the statements belong to the handle: close them first
  mysql_close(mysql_);
}

StmtPtr Connection::TakeStatement(std::string_view sql) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->first == sql) {
      StmtPtr st = std::move(it->second);
      kept_.erase(it);
      return st;
    }
  }
  return nullptr;
}

void Connection::KeepStatement(std::string_view sql, StmtPtr st) {
  if (kept_.size() >= kKeptStatements) kept_.erase(kept_.begin());
  kept_.emplace_back(std::string(sql), std::move(st));
}

Status Connection::Fail() { return Fail(mysql_errno(mysql_), mysql_error(mysql_)); }

Status Connection::Fail(unsigned err, const char* msg) {
  if (IsConnectionLost(err)) broken_ = true;
  return Status::Error(msg != nullptr && *msg != '\0' ? msg : "unknown database error");
}

bool Connection::LooksAlive() {
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read is the healthy state of an idle connection; anything
  // readable (EOF, or an unexpected packet) makes it unusable.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    Return();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void PooledConn::Return() {
  if (conn_ && pool_) pool_->Release(std::move(conn_));
  conn_.reset();
}

DbPool::DbPool(DbConfig cfg, Clock& clock, DbPoolLimits limits) : cfg_(std::move(cfg)), clock_(clock), limits_(limits) {
  DbLibraryInit();
}

DbPool::~DbPool() = default;

bool DbPool::Expired(const Connection& c, Clock::TimePoint now) const {
  return now - c.opened_at() >= limits_.max_lifetime;
}

void DbPool::CloseOutsideLock(std::vector<std::unique_ptr<Connection>>& doomed, std::unique_lock<std::mutex>& lock) {
  if (doomed.empty()) return;
  lock.unlock();
  doomed.clear();  // mysql_close talks to the server: never under the lock
  lock.lock();
}

Result<PooledConn> DbPool::Acquire() {
  std::unique_lock lock(mu_);
  std::vector<std::unique_ptr<Connection>> doomed;
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*c, clock_.Now()) || !c->LooksAlive()) {
        --open_;
        doomed.push_back(std::move(c));
        continue;
      }
      lock.unlock();
      doomed.clear();
      return {PooledConn(this, std::move(c)), {}};
    }
    if (open_ < limits_.max_open) {
      ++open_;
      lock.unlock();
      doomed.clear();
      return OpenNew();
    }
    CloseOutsideLock(doomed, lock);
    if (open_ < limits_.max_open || !idle_.empty()) continue;
    ++waiting_;
    freed_.wait(lock, [&] { return open_ < limits_.max_open || !idle_.empty(); });
    --waiting_;
  }
}

// Called with one slot of `open_` reserved for the new connection.
Result<PooledConn> DbPool::OpenNew() {
  Clock::TimePoint now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    if (now < hold_off_until_) {
      --open_;
      freed_.notify_one();
      return Result<PooledConn>::Fail(last_connect_error_);
    }
  }
  unsigned err = 0;
  auto conn = Connection::Open(cfg_, now, &err);
  if (!conn.ok()) {
    const bool tls = cfg_.tls.enabled && IsTlsFailure(err);
    if (tls) conn.status = TlsFailed(conn.status);
    std::lock_guard lock(mu_);
    --open_;
    if (IsServerUnreachable(err) || tls) {
      // A server that cannot be reached would cost every call the full
      // connect time-out, one that fails TLS a handshake; callers get the
      // same error at once for a while.
      last_connect_error_ = conn.status;
      hold_off_until_ = clock_.Now() + cfg_.timeouts.connect_hold_off;
    }
    freed_.notify_one();
    return Result<PooledConn>::Fail(conn.status);
  }
  if (cfg_.tls.enabled) TlsSucceeded();
  return {PooledConn(this, std::move(conn.value())), {}};
}

// A server that fails TLS fails every call the same way: its reason goes to
// the log once, not once per statement.
Status DbPool::TlsFailed(const Status& failure) {
  const std::string reason =
      "TLS connection to " + cfg_.host + ":" + std::to_string(cfg_.port) + " failed: " + failure.message();
  std::function<void(const std::string&)> report;
  {
    std::lock_guard lock(mu_);
    if (reason != tls_reason_) report = on_tls_failure_;
    tls_reason_ = reason;
  }
  if (report) report(reason);
  return Status::Reported(failure.message());
}

void DbPool::OnTlsFailure(std::function<void(const std::string& reason)> report) {
  std::string pending;
  {
    std::lock_guard lock(mu_);
    on_tls_failure_ = std::move(report);
    pending = tls_reason_;
  }
  if (!pending.empty() && on_tls_failure_) on_tls_failure_(pending);
}

void DbPool::TlsSucceeded() {
  std::lock_guard lock(mu_);
  tls_reason_.clear();
}

void DbPool::Release(std::unique_ptr<Connection> conn) {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lock(mu_);
    if (conn->broken()) {
      // The server went away or the link broke: idle connections opened
      // before this moment are most likely dead as well.
      for (auto& c : idle_) doomed.push_back(std::move(c));
      open_ -= static_cast<int>(idle_.size());
      idle_.clear();
    }
    if (conn->broken() || Expired(*conn, clock_.Now()) || static_cast<int>(idle_.size()) >= limits_.max_idle) {
      --open_;
      doomed.push_back(std::move(conn));
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.notify_all();
}

void DbPool::CloseIdle() {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lock(mu_);
    doomed.swap(idle_);
    open_ -= static_cast<int>(doomed.size());
  }
  freed_.notify_all();
  doomed.clear();  // mysql_close sends COM_QUIT; outside the lock
}

DbPool::Stats DbPool::stats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), waiting_};
}

}  // namespace hav
