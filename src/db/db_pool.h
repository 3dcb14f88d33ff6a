// DbPool: the process-wide pool of MariaDB/MySQL client connections that every
// statement and transaction of the service runs on. It hands each statement or
// transaction a connection of its own, keeps at most `max_open` open (callers
// wait when all are busy) and `max_idle` idle, and never reuses a connection
// older than `max_lifetime` (one in use when it ages out is closed when handed
// back). Thread-safe. Created once at start-up (SQLInit) and never replaced.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/status.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace hav {

// Owns a prepared statement; closes it when dropped.
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const;
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Initialises the client library. Call once in main before any thread starts;
// later calls do nothing.
void DbLibraryInit();

// How long a dead or unreachable server may hold a caller.
// A slow but working server (a stored function waiting on a lock) must be
// waited for: frame dispatch's 30-second rule decides whether a late reply
// still goes out, so read and write wait well past 30 s. Only a hung server
// meets them; the connection is then discarded.
// A frame's task makes up to ~36 calls, so a connect that finds a server
// unreachable (IsServerUnreachable) also starts that server's hold-off, during
// which new connections skip it for the next server listed; while every
// server is held off, connects fail at once with the last error. A server
// that answers with a refusal (too many connections, access denied) is not
// held off and is asked again by the next connect: the refusal costs one
// round trip, not a time-out. Nor does the refusal send that connect on to
// the next server: it came from a server that is up, and writes follow the
// reachable server of choice, not the one that happens to accept a login.
struct DbTimeouts {
  std::chrono::seconds connect{3};
  std::chrono::seconds read{60};
  std::chrono::seconds write{60};
  std::chrono::milliseconds connect_hold_off{5000};
};

// One database server to connect to.
struct DbServer {
  std::string host = "127.0.0.1";  // name or address; IPv6 without brackets
  unsigned port = 3306;
  // "host:port", "[v6]:port": how the log, metrics and status name it.
  std::string Address() const;
  bool operator==(const DbServer&) const = default;
};

// TLS to the server. When enabled the connection is encrypted or not made at
// all (never clear text after a refusal), and the server's certificate must
// chain to `ca_file` (PEM; empty: the system's trust store) and name the host
// connected to. `cert_file`/`key_file`: a client certificate, when set.
struct DbTls {
  bool enabled = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Where and as whom to connect. Each field goes to the client library as its
// own argument: no value can change what another one means.
struct DbConfig {
  // The first server, which new connections go to whenever it answers.
  std::string host = "127.0.0.1";  // name or address; IPv6 without brackets
  unsigned port = 3306;
  // The servers after it, in the order new connections try them while the
  // ones before cannot be reached. Empty for the usual single server.
  std::vector<DbServer> fallbacks;
  std::string user;
  std::string password;
  std::string database;
  DbTimeouts timeouts;
  DbTls tls;

  // Every server, the first one first.
  std::vector<DbServer> Servers() const;
};

// Builds a DbConfig from the settings' fields. `host` is one server or
// several separated by commas, each "name", "name:port", "[v6]" or
// "[v6]:port"; blanks around the commas are ignored. An empty `host` means
// 127.0.0.1, a missing port 3306. Refused: a port that is not a number in
// 1..65535, an empty item in a list ("a,,b", "a,"), a server listed twice,
// a field holding a NUL byte.
Result<DbConfig> MakeDbConfig(const std::string& user, const std::string& password, const std::string& host,
                              const std::string& name);

struct DbPoolLimits {
  int max_open = 200;
  int max_idle = 5;
  std::chrono::milliseconds max_lifetime{5000};
  // Once `max_idle` connections are open, a caller that finds none idle waits
  // this long for one to be handed back before it opens another. A burst of
  // reports from many terminals then shares the few connections the pool
  // keeps instead of opening (and, past `max_idle`, closing) one each, while
  // callers stuck behind slow calls still get a connection of their own
  // after this short wait. Zero opens at once.
  std::chrono::milliseconds reuse_wait{100};
};

// One open client connection.
class Connection {
 public:
  // Connects to `server` with utf8, TCP only, automatic reconnect off and the
  // time-outs. On failure `*err`, when given, receives the client's error
  // number.
  static Result<std::unique_ptr<Connection>> Open(const DbConfig& cfg, const DbServer& server, Clock::TimePoint now,
                                                  unsigned* err = nullptr);
  // The same, to the first server of `cfg`.
  static Result<std::unique_ptr<Connection>> Open(const DbConfig& cfg, Clock::TimePoint now, unsigned* err = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* handle() { return mysql_; }
  Clock::TimePoint opened_at() const { return opened_at_; }
  const DbServer& server() const { return server_; }
  // True once the link to the server is known to be gone: never reused.
  bool broken() const { return broken_; }
  // True once its server said it is not ready for work (a cluster node
  // joining, or cut off from the rest of its cluster).
  bool server_not_ready() const { return not_ready_; }
  // The error of the last call on the handle (or of `err`/`msg`), noting a
  // lost link. Returns the client's message as the error.
  Status Fail();
  Status Fail(unsigned err, const char* msg);
  // False when the server has closed the socket while the connection sat idle.
  bool LooksAlive();

  // Prepared statements kept for the life of the connection, so a statement
  // run again on it (a weight reading per call) skips the prepare round trip.
  // Take hands the statement over (null when none is kept for `sql`); Keep
  // gives it back, closing the oldest kept one beyond kKeptStatements.
  static constexpr size_t kKeptStatements = 8;
  StmtPtr TakeStatement(std::string_view sql);
  void KeepStatement(std::string_view sql, StmtPtr st);

 private:
  Connection(MYSQL* m, DbServer server, Clock::TimePoint t) : mysql_(m), opened_at_(t), server_(std::move(server)) {}
  MYSQL* mysql_;
  Clock::TimePoint opened_at_;
  DbServer server_;
  bool broken_ = false;
  bool not_ready_ = false;
  std::vector<std::pair<std::string, StmtPtr>> kept_;  // oldest first; closed before mysql_
};

// True for a connect error of the TLS layer: the handshake failed, the
// server offers no TLS, or its certificate failed verification.
bool IsTlsFailure(unsigned err);

// True for errors after which the connection cannot be trusted.
bool IsConnectionLost(unsigned err);
// What an error of the server or the client says about the work it ended.
enum class DbFailure {
  // Nothing of the statement or transaction took effect: a deadlock or a
  // cluster's certification conflict (the server rolled the whole
  // transaction back), or a cluster node that is not ready for work
  // (ER_UNKNOWN_COM_ERROR: "WSREP has not yet prepared node ...").
  kNotRun,
  // The connection died. An open transaction is rolled back by the server;
  // a statement or COMMIT under way may or may not have taken effect.
  kLinkLost,
  kOther,
};
DbFailure ClassifyFailure(int err);

// True for connect errors that say the server cannot be reached (no route,
// refused or timed-out TCP connect, unknown host, link lost during the
// handshake), as opposed to a server that answered with a refusal.
bool IsServerUnreachable(unsigned err);

class DbPool;

// A connection borrowed from the pool; handed back when destroyed.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(DbPool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn() { Return(); }

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void Return();

 private:
  DbPool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// Told when new connections move to another server, with a short record for
// the operator; `away` is true when the server they left cannot be reached,
// false when they come back to one listed before.
using ServerMoveNote = std::function<void(const std::string& text, bool away)>;

class DbPool {
 public:
  DbPool(DbConfig cfg, Clock& clock, DbPoolLimits limits = {}, ServerMoveNote note = {});
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // A connection for one statement or transaction: an idle one that is still
  // young and alive, else a new one; waits while `max_open` are in use.
  Result<PooledConn> Acquire();

  // Called with the reason when a TLS connect fails, once per distinct reason
  // until a connection is made again; the callers of Acquire then get the
  // error as Status::Reported. Set before the tasks start: a failure of the
  // start-up's own connection is reported here and now.
  void OnTlsFailure(std::function<void(const std::string& reason)> report);

  // Closes every idle connection now, each with a goodbye to the server
  // (COM_QUIT), so that a stopping service leaves no "Aborted connection"
  // behind even when it then ends without running destructors. Connections
  // in use are closed when handed back, as usual.
  void CloseIdle();

  struct Stats {
    int open = 0;  // in use + idle (+ being opened)
    int idle = 0;
    int waiting = 0;      // for a connection to be handed back
    uint64_t opened = 0;  // connections opened since start
  };
  Stats stats() const;
  const DbPoolLimits& limits() const { return limits_; }

  // The address of the server new connections go to: the first listed one
  // that answered last, or the first of all before any connect.
  std::string ServerInUse() const;

 private:
  friend class PooledConn;
  void Release(std::unique_ptr<Connection> conn);
  bool Expired(const Connection& c, Clock::TimePoint now) const;
  Result<PooledConn> OpenNew();
  // An idle connection that is young and alive, else null; the stale ones
  // found on the way go to `doomed`, to be closed outside the lock.
  std::unique_ptr<Connection> TakeIdle(std::vector<std::unique_ptr<Connection>>& doomed);
  bool HeldOff(size_t server, Clock::TimePoint now) const;
  void HoldOff(size_t server, const Status& error);
  void NoteInUse(size_t server);
  Status TlsFailed(const Status& failure, const std::string& address);
  void TlsSucceeded();
  void CloseOutsideLock(std::vector<std::unique_ptr<Connection>>& doomed, std::unique_lock<std::mutex>& lock);

  // A server in the order new connections try them, with its own hold-off.
  struct ServerSlot {
    DbServer server;
    std::string address;
    Clock::TimePoint hold_off_until{};
  };

  const DbConfig cfg_;
  Clock& clock_;
  const DbPoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned last
  int open_ = 0;
  int waiting_ = 0;
  uint64_t opened_ = 0;
  std::chrono::steady_clock::time_point last_extra_{};  // a connection opened past a reuse wait
  std::vector<ServerSlot> servers_;                     // the list is fixed; hold-offs under mu_
  size_t in_use_ = 0;                                   // under mu_
  Status last_connect_error_;
  const ServerMoveNote note_;
  std::function<void(const std::string&)> on_tls_failure_;
  std::string tls_reason_;  // the TLS failure last reported; empty after a connection
};

}  // namespace hav
