#include "db/db_pool.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <optional>

namespace hav {

void DbLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

namespace {

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Result<unsigned> ParsePort(std::string_view text, std::string_view item) {
  unsigned port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || p != text.data() + text.size() || port == 0 || port > 65535) {
    return Result<unsigned>::Fail("invalid port in database host \"" + std::string(item) + "\"");
  }
  return {port, {}};
}

// One server: "name", "name:port", "[v6]" or "[v6]:port"; empty is 127.0.0.1.
Result<DbServer> ParseServer(std::string_view item) {
  using R = Result<DbServer>;
  const std::string invalid = "invalid database host \"" + std::string(item) + "\"";
  std::string_view h = item;
  std::string_view port_text;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return R::Fail(invalid);
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return R::Fail(invalid);
    if (!rest.empty()) port_text = rest.substr(1);
    h = h.substr(1, close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    if (h.find(':') != colon) return R::Fail(invalid);  // bare IPv6
    port_text = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  DbServer server;
  if (!h.empty()) server.host = std::string(h);
  if (!port_text.empty() || item.ends_with(':')) {
    auto port = ParsePort(port_text, item);
    if (!port.ok()) return R::Fail(port.status);
    server.port = port.value();
  }
  return {std::move(server), {}};
}

std::string_view TrimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The servers of a Host value. Without a comma the value is one server
// exactly as written; in a list each item loses the blanks around it, and an
// empty item is refused rather than read as 127.0.0.1.
Result<std::vector<DbServer>> ParseServerList(const std::string& host) {
  using R = Result<std::vector<DbServer>>;
  std::vector<DbServer> out;
  const bool list = host.find(',') != std::string::npos;
  std::string_view rest = host;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (list) item = TrimBlanks(item);
    if (list && item.empty()) return R::Fail("empty server in database host \"" + host + "\"");
    auto server = ParseServer(item);
    if (!server.ok()) return R::Fail(server.status);
    for (const DbServer& seen : out) {
      if (seen == server.value()) {
        return R::Fail("database host \"" + host + "\" lists " + seen.Address() + " twice");
      }
    }
    out.push_back(std::move(server.value()));
    if (comma == std::string_view::npos) return {std::move(out), {}};
    rest = rest.substr(comma + 1);
  }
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

std::string DbServer::Address() const {
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return name + ":" + std::to_string(port);
}

std::vector<DbServer> DbConfig::Servers() const {
  std::vector<DbServer> all{DbServer{host, port}};
  all.insert(all.end(), fallbacks.begin(), fallbacks.end());
  return all;
}

Result<DbConfig> MakeDbConfig(const std::string& user, const std::string& password, const std::string& host,
                              const std::string& name) {
  using R = Result<DbConfig>;
  if (HasNul(user) || HasNul(password) || HasNul(host) || HasNul(name)) {
    return R::Fail("database settings must not contain NUL bytes");
  }
  auto servers = ParseServerList(host);
  if (!servers.ok()) return R::Fail(servers.status);
  DbConfig cfg;
  cfg.user = user;
  cfg.password = password;
  cfg.database = name;
  cfg.host = servers.value().front().host;
  cfg.port = servers.value().front().port;
  cfg.fallbacks.assign(servers.value().begin() + 1, servers.value().end());
  return {std::move(cfg), {}};
}

bool IsTlsFailure(unsigned err) { return err == CR_SSL_CONNECTION_ERROR; }

bool IsConnectionLost(unsigned err) {
  // Client-side errors (2000-2999) leave the protocol state unknown; the
  // server-side ones listed end the session.
  return (err >= 2000 && err < 3000) || err == ER_SERVER_SHUTDOWN || err == ER_CONNECTION_KILLED;
}

DbFailure ClassifyFailure(int err) {
  if (err == ER_LOCK_DEADLOCK || err == ER_UNKNOWN_COM_ERROR) return DbFailure::kNotRun;
  if (err > 0 && IsConnectionLost(static_cast<unsigned>(err))) return DbFailure::kLinkLost;
  return DbFailure::kOther;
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
  return Open(cfg, DbServer{cfg.host, cfg.port}, now, err);
}

Result<std::unique_ptr<Connection>> Connection::Open(const DbConfig& cfg, const DbServer& server, Clock::TimePoint now,
                                                     unsigned* err) {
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
  if (mysql_real_connect(m, server.host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db, server.port, nullptr, 0) ==
      nullptr) {
    Status s = Status::Error(mysql_error(m), static_cast<int>(mysql_errno(m)));
    if (err != nullptr) *err = mysql_errno(m);
    mysql_close(m);
    return R::Fail(s);
  }
  return {std::unique_ptr<Connection>(new Connection(m, server, now)), {}};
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
  if (err == ER_UNKNOWN_COM_ERROR) not_ready_ = true;
  if (IsConnectionLost(err) || not_ready_) broken_ = true;
  return Status::Error(msg != nullptr && *msg != '\0' ? msg : "unknown database error", static_cast<int>(err));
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

DbPool::DbPool(DbConfig cfg, Clock& clock, DbPoolLimits limits, ServerMoveNote note)
    : cfg_(std::move(cfg)), clock_(clock), limits_(limits), note_(std::move(note)) {
  DbLibraryInit();
  for (const DbServer& s : cfg_.Servers()) servers_.push_back({s, s.Address(), {}});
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

std::unique_ptr<Connection> DbPool::TakeIdle(std::vector<std::unique_ptr<Connection>>& doomed) {
  while (!idle_.empty()) {
    std::unique_ptr<Connection> c = std::move(idle_.back());
    idle_.pop_back();
    if (!Expired(*c, clock_.Now()) && c->LooksAlive()) return c;
    --open_;
    doomed.push_back(std::move(c));
  }
  return nullptr;
}

Result<PooledConn> DbPool::Acquire() {
  std::unique_lock lock(mu_);
  std::vector<std::unique_ptr<Connection>> doomed;
  // Set when the caller first finds `max_idle` open and none idle.
  std::optional<std::chrono::steady_clock::time_point> reuse_until;
  for (;;) {
    if (std::unique_ptr<Connection> c = TakeIdle(doomed)) {
      lock.unlock();
      doomed.clear();
      return {PooledConn(this, std::move(c)), {}};
    }
    if (open_ < limits_.max_open) {
      // A connection opened beyond the ones kept idle would be closed again
      // when handed back: wait a little for one of those first.
      const bool beyond_idle = limits_.max_idle > 0 && open_ >= limits_.max_idle && limits_.reuse_wait.count() > 0;
      const auto steady_now = std::chrono::steady_clock::now();
      if (beyond_idle && !reuse_until) reuse_until = steady_now + limits_.reuse_wait;
      // Past its wait, a caller opens one more connection, but only one per
      // wait across all callers: when the server itself is slow, every
      // waiter's time runs out together, and a connection each would be
      // closed again as soon as the idle list is full.
      if (beyond_idle && steady_now >= *reuse_until && steady_now < last_extra_ + limits_.reuse_wait) {
        reuse_until = last_extra_ + limits_.reuse_wait;
      }
      if (!beyond_idle || steady_now >= *reuse_until) {
        if (beyond_idle) last_extra_ = steady_now;
        ++open_;
        lock.unlock();
        doomed.clear();
        return OpenNew();
      }
      CloseOutsideLock(doomed, lock);
      if (!idle_.empty() || open_ < limits_.max_idle) continue;
      ++waiting_;
      freed_.wait_until(lock, *reuse_until, [&] { return !idle_.empty() || open_ < limits_.max_idle; });
      --waiting_;
      continue;
    }
    CloseOutsideLock(doomed, lock);
    if (open_ < limits_.max_open || !idle_.empty()) continue;
    ++waiting_;
    freed_.wait(lock, [&] { return open_ < limits_.max_open || !idle_.empty(); });
    --waiting_;
  }
}

// Called with one slot of `open_` reserved for the new connection. Tries the
// servers in their order, skipping those held off.
Result<PooledConn> DbPool::OpenNew() {
  Status failed;  // of this call's own last attempt
  for (size_t i = 0; i < servers_.size(); ++i) {
    Clock::TimePoint now = clock_.Now();
    if (HeldOff(i, now)) continue;
    unsigned err = 0;
    auto conn = Connection::Open(cfg_, servers_[i].server, now, &err);
    if (conn.ok()) {
      NoteInUse(i);
      if (cfg_.tls.enabled) TlsSucceeded();
      {
        std::lock_guard lock(mu_);
        ++opened_;
      }
      return {PooledConn(this, std::move(conn.value())), {}};
    }
    // A server that fails TLS is never used: like one that cannot be
    // reached, it is held off and the next one is tried.
    const bool tls = cfg_.tls.enabled && IsTlsFailure(err);
    if (tls) conn.status = TlsFailed(conn.status, servers_[i].address);
    failed = conn.status;
    if (!IsServerUnreachable(err) && !tls) break;  // it answered: a refusal is the answer
    HoldOff(i, conn.status);
  }
  std::lock_guard lock(mu_);
  --open_;
  freed_.notify_one();
  return Result<PooledConn>::Fail(failed.ok() ? last_connect_error_ : failed);
}

bool DbPool::HeldOff(size_t server, Clock::TimePoint now) const {
  std::lock_guard lock(mu_);
  return now < servers_[server].hold_off_until;
}

// A server that cannot be reached would cost every call the full connect
// time-out; new connections skip it for a while. Its idle connections go
// too: a host that dropped off the network leaves sockets that look alive
// until a statement on them waits out the read time-out.
void DbPool::HoldOff(size_t server, const Status& error) {
  std::vector<std::unique_ptr<Connection>> doomed;
  {
    std::lock_guard lock(mu_);
    last_connect_error_ = error;
    servers_[server].hold_off_until = clock_.Now() + cfg_.timeouts.connect_hold_off;
    auto to_server = [&](const std::unique_ptr<Connection>& c) { return c->server() == servers_[server].server; };
    for (auto& c : idle_) {
      if (to_server(c)) doomed.push_back(std::move(c));
    }
    std::erase_if(idle_, [](const std::unique_ptr<Connection>& c) { return c == nullptr; });
    open_ -= static_cast<int>(doomed.size());
  }
  if (!doomed.empty()) freed_.notify_all();
  doomed.clear();  // outside the lock
}

// New connections now go to `server`. A move to a later server counts only
// while the one in use is held off: a connect that set out during a hold-off
// may end after an earlier server has answered again. The record is written
// under the lock so that moves are told in the order they happen.
void DbPool::NoteInUse(size_t server) {
  std::lock_guard lock(mu_);
  if (server == in_use_) return;
  const bool away = server > in_use_;
  if (away && !(clock_.Now() < servers_[in_use_].hold_off_until)) return;
  const std::string& from = servers_[in_use_].address;
  const std::string& to = servers_[server].address;
  const std::string text = away ? "database: " + from + " unreachable, now using " + to
                                : "database: " + to + " answers again, back from " + from;
  in_use_ = server;
  if (note_) note_(text, away);
}

std::string DbPool::ServerInUse() const {
  std::lock_guard lock(mu_);
  return servers_[in_use_].address;
}

// A server that fails TLS fails every call the same way: its reason goes to
// the log once, not once per statement.
Status DbPool::TlsFailed(const Status& failure, const std::string& address) {
  const std::string reason = "TLS connection to " + address + " failed: " + failure.message();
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
  if (conn->server_not_ready()) {
    // New connections would meet the same refusal: they go to the next
    // server until the hold-off is over, as for one that cannot be reached.
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (servers_[i].server == conn->server())
        HoldOff(i, Status::Error("database server not ready: " + servers_[i].address));
    }
  }
  std::vector<std::unique_ptr<Connection>> doomed;
  bool slot_freed = false;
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
      slot_freed = true;
      doomed.push_back(std::move(conn));
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  // One idle connection serves one waiter; waking them all would only send
  // the rest back to sleep. A freed slot may let several go on.
  if (slot_freed) {
    freed_.notify_all();
  } else {
    freed_.notify_one();
  }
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
  return Stats{open_, static_cast<int>(idle_.size()), waiting_, opened_};
}

}  // namespace hav
