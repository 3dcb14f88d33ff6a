/*
 * Support code for the database tests: it reads the test server from the environment, sets the
 * process zone, builds a private database from the schema file, and runs a loopback TCP proxy.
 * Freeze, Cut and Forward only store a mode and write to a wake pipe; Loop, running on its own
 * thread, rereads the mode before it touches any link.
 */
#include "db/db_test_support.h"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "db/mysql_statement.h"
#include "db/row_convert.h"

namespace hav::testing {

std::optional<DbConfig> ServerFromEnv() {
  const char* host = std::getenv("HAV_DB_HOST");
  // An empty HAV_DB_HOST counts as unset, and any config that MakeDbConfig rejects also gives
  // nothing.
  if (host == nullptr || *host == '\0') return std::nullopt;
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "");
  };
  auto cfg = MakeDbConfig(env("HAV_DB_USER"), env("HAV_DB_PASSWORD"), host, env("HAV_DB_NAME"));
  if (!cfg.ok()) return std::nullopt;
  return cfg.value();
}

void UseZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

namespace {

// Statements of the schema file, honouring its DELIMITER lines.
std::vector<std::string> SchemaStatements() {
  std::ifstream in(std::string(HAV_SOURCE_DIR) + "/tests/fixtures/schema.sql");
  std::vector<std::string> out;
  std::string delim = ";", cur, line;
  while (std::getline(in, line)) {
    if (cur.empty() && (line.empty() || line.starts_with("--"))) continue;
    if (line.starts_with("DELIMITER ")) {
      // The rest of the line becomes the terminator, so "DELIMITER //" makes // end each
      // statement.
      delim = line.substr(10);
      continue;
    }
    cur += line + "\n";
    // Trailing whitespace is trimmed before the check, and the statement is stored without its
    // terminator: "END//" becomes "END". Text after the last terminator is never returned.
    std::string trimmed = cur.substr(0, cur.find_last_not_of(" \n\r\t") + 1);
    if (trimmed.ends_with(delim)) {
      out.push_back(trimmed.substr(0, trimmed.size() - delim.size()));
      cur.clear();
    }
  }
  return out;
}

}  // namespace

PrivateDatabase::PrivateDatabase() {
  static std::atomic<int> counter{0};
  cfg_ = *ServerFromEnv();
  // The pid and a per-process counter keep names apart both across processes and within one run.
  std::string name = cfg_.database + "_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  DbConfig admin_cfg = cfg_;
  // The admin connection names no database, because the private one does not exist yet.
  admin_cfg.database.clear();
  auto conn = Connection::Open(admin_cfg, Clock::TimePoint{});
  if (!conn.ok()) {
    ADD_FAILURE() << "cannot connect to the test server: " << conn.status.message();
    return;
  }
  admin_ = std::move(conn.value());
  cfg_.database = name;
  Exec("DROP DATABASE IF EXISTS `" + name + "`");
  Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4");
  // USE makes the schema statements and all later Exec and Scalar calls run in the private
  // database.
  Exec("USE `" + name + "`");
  for (const std::string& s : SchemaStatements()) Exec(s);
}

PrivateDatabase::~PrivateDatabase() {
  if (admin_) Exec("DROP DATABASE IF EXISTS `" + cfg_.database + "`");
}

void PrivateDatabase::Exec(const std::string& sql) {
  // ASSERT_TRUE returns from Exec only: a failed statement fails the test, but the constructor
  // still goes on to the next statement.
  ASSERT_TRUE(admin_);
  auto r = RunExec(*admin_, sql, {});
  ASSERT_TRUE(r.ok()) << sql << ": " << r.status.message();
}

std::string PrivateDatabase::Scalar(const std::string& sql) {
  auto rs = RunQuery(*admin_, sql, {});
  if (!rs.ok()) {
    ADD_FAILURE() << sql << ": " << rs.status.message();
    return "";
  }
  auto rows = rows2Strings(*rs.value());
  auto cols = rs.value()->Columns();
  if (!rows.ok() || rows.value().empty() || cols.value().empty()) return "";
  return rows.value()[0][cols.value()[0]];
}

// ---- TcpProxy ----

TcpProxy::TcpProxy(std::string target_host, unsigned target_port)
    : host_(std::move(target_host)), target_port_(target_port) {
  listen_fd_ = BindLoopback(port_);
  ::listen(listen_fd_, 64);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe2";
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  Wake();
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::Wake() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
}
void TcpProxy::SetMode(Mode m) {
  mode_ = m;
  Wake();
}
void TcpProxy::Freeze() { SetMode(Mode::kFreeze); }
void TcpProxy::Cut() { SetMode(Mode::kCut); }
void TcpProxy::Forward() { SetMode(Mode::kForward); }

namespace {
int ConnectTo(const std::string& host, unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Pump(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error return instead of
    // SIGPIPE.
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}
}  // namespace

void TcpProxy::Loop() {
  // Each link is stored under both of its descriptors, so either side finds its partner and
  // close_pair removes both entries.
  std::map<int, int> peer;  // both directions: client<->server
  auto close_pair = [&](int fd) {
    int other = peer[fd];
    peer.erase(fd);
    peer.erase(other);
    ::close(fd);
    ::close(other);
  };
  while (!stop_) {
    Mode mode = mode_;
    if (mode == Mode::kCut) {
      while (!peer.empty()) close_pair(peer.begin()->first);
    }
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // Only Forward polls the links, so under Freeze bytes wait unread in the kernel buffers while
    // new clients are still accepted and connected.
    if (mode == Mode::kForward) {
      for (auto& [fd, other] : peer) fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Any wake-up drains the pipe and restarts the loop, so a new mode takes effect before any
    // link is served.
    if (fds[0].revents) {
      char b[64];
      while (::read(wake_[0], b, sizeof b) > 0) {
      }
      continue;  // re-read the mode before touching links
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // mode_ is read again here, so a Cut that arrived during poll also turns this client away.
      if (c >= 0 && mode_ == Mode::kCut) {
        ::close(c);
      } else if (c >= 0) {
        int s = ConnectTo(host_, target_port_);
        if (s < 0) {
          ::close(c);
        } else {
          peer[c] = s;
          peer[s] = c;
        }
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // A link already closed earlier in this pass through its partner is no longer in peer and is
      // skipped.
      if (fds[i].revents == 0 || !peer.contains(fds[i].fd)) continue;
      if (!Pump(fds[i].fd, peer[fds[i].fd])) close_pair(fds[i].fd);
    }
  }
  while (!peer.empty()) close_pair(peer.begin()->first);
}

}  // namespace hav::testing
