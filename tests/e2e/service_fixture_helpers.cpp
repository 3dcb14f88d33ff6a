/*
 * Runs the service executable as a child process in a temporary directory and drives it from the
 * test side. ServiceDir holds the copy and its conf/app.ini, ServiceProcess spawns, signals and
 * reaps it, Modem owns the pty end that the service opens as its radio port, and TestDb clears and
 * reads the database named by the HAV_DB_* variables. ServiceTest uses them in a fixed order:
 * clear the tables, make the pty, write a config naming it, spawn the service, then wait for its
 * log line saying the port opened. Bytes the service writes collect in Modem's pending buffer and
 * are cut off one complete frame at a time. Before any test, a global environment tries to give
 * the process a private devpts.
 */
#include "e2e/service_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

// Passed to posix_spawn so the service inherits the test process's whole environment.
extern char** environ;

namespace hav::e2e {
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A missing variable reads as empty text, which Configured and ServiceConfig rely on instead of
// checking for null.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Whole milliseconds to the deadline, clamped to 0 once it has passed. Callers treat 0 as time up,
// as Drain's loop condition and ReadFrame's check do.
int MsLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A service left running elsewhere on the machine with a pty path such as
// /dev/pts/1 as its radio port opens whatever pty gets that number next, and
// then reads the tests' frames and writes its own. Where the host allows it
// (root), this process and the services it starts get a devpts instance of
// their own, in a mount namespace no other process sees.
class PrivatePtys : public ::testing::Environment {
 public:
  void SetUp() override {
    // Each failed step below returns, and the tests go on with whatever ptys the process then
    // sees.
    if (::unshare(CLONE_NEWNS) != 0) return;  // not allowed: the machine's ptys are used
    // Nothing mounted below may reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    // A fresh devpts instance over /dev/pts, visible only inside the namespace unshared above.
    if (::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) return;
    // Binding the new instance's ptmx over /dev/ptmx makes opening /dev/ptmx create ptys in the
    // private instance.
    if (::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
      ::umount2("/dev/pts", MNT_DETACH);  // ptmx would still make ptys of the other instance
    }
  }
};
// Registered during static initialisation, so gtest calls SetUp once before the first test; the
// variable only forces that call.
[[maybe_unused]] ::testing::Environment* const kPrivatePtys = ::testing::AddGlobalTestEnvironment(new PrivatePtys);

}  // namespace

// cond is checked before the first sleep, so a condition that already holds returns at once. A
// cond that becomes true during the last sleep still counts, even past the deadline.
bool WaitFor(const std::function<bool()>& cond, Ms limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(Ms(20));
  }
  return true;
}

// --- TestDb -----------------------------------------------------------------

bool TestDb::Configured() { return !Env("HAV_DB_HOST").empty(); }

TestDb::TestDb() {
  std::string host = Env("HAV_DB_HOST");
  unsigned port = 3306;
  // HAV_DB_HOST "name:3307" gives host "name" and port 3307; without a colon the port stays 3306.
  // rfind splits at the last colon.
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = static_cast<unsigned>(std::stoul(host.substr(colon + 1)));
    host.resize(colon);
  }
  conn_ = mysql_init(nullptr);
  // Set before connecting, so the session uses utf8mb4 from the start.
  mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(conn_, host.c_str(), Env("HAV_DB_USER").c_str(), Env("HAV_DB_PASSWORD").c_str(),
                          Env("HAV_DB_NAME").c_str(), port, nullptr, 0)) {
    // A non-fatal failure, because a constructor cannot leave the test; later queries on this
    // handle then report their own errors.
    ADD_FAILURE() << "cannot connect to the test database: " << mysql_error(conn_);
  }
}

// mysql_close frees the handle from mysql_init, also when the connect failed.
TestDb::~TestDb() { mysql_close(conn_); }

void TestDb::Exec(const std::string& sql) {
  if (mysql_query(conn_, sql.c_str()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(conn_);
    return;
  }
  // A statement returning rows leaves a result that must be taken before the next query on this
  // connection. DELETE and similar statements give none, so a null result is simply skipped.
  if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
}

std::vector<std::vector<std::string>> TestDb::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  if (mysql_query(conn_, sql.c_str()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(conn_);
    return out;
  }
  MYSQL_RES* res = mysql_store_result(conn_);
  // A statement without a result set yields no rows, not a failure.
  if (res == nullptr) return out;
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    std::vector<std::string>& r = out.emplace_back();
    // The library gives a null pointer for SQL NULL, which becomes the text "NULL". A stored text
    // "NULL" therefore looks the same.
    for (unsigned i = 0; i < n; ++i) r.push_back(row[i] ? row[i] : "NULL");
  }
  mysql_free_result(res);
  return out;
}

std::string TestDb::Scalar(const std::string& sql) {
  auto rows = Rows(sql);
  // Empty text when the query failed or returned no rows. A SQL NULL in the first cell comes back
  // as "NULL".
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// --- ServiceDir ---------------------------------------------------------------

ServiceDir::ServiceDir() {
  // One error_code is threaded through the steps, and permissions are set only after the copy
  // succeeded.
  std::error_code ec;
  fs::create_directory(path_ + "conf", ec);
  fs::copy_file(HAV_EXE, exe(), ec);
  // owner_all makes the copy executable for posix_spawn and popen.
  if (!ec) fs::permissions(exe(), fs::perms::owner_all, ec);
  if (ec) ADD_FAILURE() << "cannot copy " << HAV_EXE << ": " << ec.message();
}

ServiceDir::~ServiceDir() {
  // HasFailure covers the current test. In ServiceTest, service_ is declared after dir_ and so
  // destroyed first, ending any child still running before these files are read.
  if (::testing::Test::HasFailure()) {
    // Leave the service's own record of what happened in the test output.
    for (const char* f : {"console.out", "console.err", "Plog.log"}) {
      std::string text = Read(f);
      if (!text.empty()) std::cerr << "---- " << f << "\n" << text << "\n";
    }
  }
}

// Relative to the directory; the constructor has already created conf.
void ServiceDir::WriteConfig(const std::string& ini) const { dir_.Write("conf/app.ini", ini); }

std::string ServiceDir::Read(const std::string& name) const { return hav::testing::ReadFileText(dir_.File(name)); }

// UseAPI is 1 only for API framing. The database settings come from the same HAV_DB_* variables
// TestDb reads, so the service and the test see one database. The line is fixed at 115200 baud, 8
// data bits and 1 stop bit.
std::string ServiceConfig(Framing framing, const std::string& port, int send_route_ms) {
  std::ostringstream ini;
  ini << "; written by the end-to-end tests\n"
      << "[server]\nUseAPI = " << (framing == Framing::kApi ? 1 : 0) << "\nSendRoute = " << send_route_ms << "\n"
      << "[database]\nType = mysql\nUser = " << Env("HAV_DB_USER") << "\nPassword = `" << Env("HAV_DB_PASSWORD")
      << "`\nHost = " << Env("HAV_DB_HOST") << "\nName = " << Env("HAV_DB_NAME") << "\n"
      << "[comm]\nPortName = " << port
      << "\nBaudRate = 115200\nDataBits = 8\nStopBits = 1\nParityMode = 0\n"
         "InterCharacterTimeout = 100\nMinimumReadSize = 0\n";
  return ini.str();
}

// --- ServiceProcess -------------------------------------------------------------

ServiceProcess::ServiceProcess(const ServiceDir& dir, const std::string& console) {
  // The file actions run in the child before exec: standard input comes from /dev/null. The output
  // files are truncated, so a second process with the same console name starts with empty files.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir.path() + console + ".out", err = dir.path() + console + ".err";
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string exe = dir.exe();
  // argv needs non-const char*, hence data() of a local string that outlives the spawn. argv[0] is
  // the executable's own path.
  char* argv[] = {exe.data(), nullptr};
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc).
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << exe << ": " << std::strerror(rc);
    // pid_ is not to be relied on after a failed spawn. Setting -1 makes started() false and lets
    // Signal and the destructor do nothing.
    pid_ = -1;
  }
}

ServiceProcess::~ServiceProcess() {
  // Kills and reaps only a child not yet reaped, so no zombie is left. After a reap the number may
  // belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

bool ServiceProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  // WNOHANG polls without blocking. The wait status is kept, so the pid is never waited on or
  // signalled again once reaped.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  return !status_;
}

void ServiceProcess::Signal(int sig) const {
  // Does nothing after the reap, so a reused pid is never signalled.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ServiceProcess::WaitExit(Ms limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (running() && SteadyClock::now() < deadline) std::this_thread::sleep_for(Ms(10));
  return status_;
}

// --- Modem ------------------------------------------------------------------------

Modem::Modem(Framing framing) : framing_(framing) {
  auto link = havsim::SimLink::CreatePty();
  // On failure link_ stays empty and ok() is false. port, Send and ReadFrame dereference link_, so
  // callers check ok() first, as StartService does.
  if (!link.ok()) {
    ADD_FAILURE() << "cannot make a pty: " << link.status.message();
    return;
  }
  link_.emplace(std::move(link.value()));
}

void Modem::Send(const Bytes& terminal_frame) {
  Bytes wire = terminal_frame;
  if (framing_ == Framing::kApi) {
    // Wrapped in a receive packet from kTerminalRadio, with 0x1234 as the 16-bit source.
    wire = hav::EncodeApiFrame(hav::ReceivePacketData(kTerminalRadio, 0x1234, terminal_frame));
  }
  auto st = link_->WriteAll(wire, 2000);
  // An assertion in a void function returns from Send only; the calling test goes on with the
  // failure recorded.
  ASSERT_TRUE(st.ok()) << st.message();
}

Bytes Modem::OnWire(const Bytes& frame, const hav::RadioAddress& dest) const {
  if (framing_ == Framing::kPlain) return frame;
  // The fields in the layout ReaderUnescapesTransmitRequests parses back as frame id 1, the
  // destination, FFFE and options C0. EncodeApiFrame then adds the start byte, length, escaping
  // and checksum.
  Bytes data = {0x10, 0x01};
  data.insert(data.end(), dest.begin(), dest.end());
  data.insert(data.end(), {0xFF, 0xFE, 0x00, 0xC0});
  data.insert(data.end(), frame.begin(), frame.end());
  return hav::EncodeApiFrame(data);
}

bool Modem::Fill(Ms left) {
  auto got = link_->ReadSome(static_cast<int>(left.count()));
  if (!got.ok()) {
    ADD_FAILURE() << "reading the line: " << got.status.message();
    // Sleeping out the remaining time keeps Drain's loop, which ignores the result, from spinning
    // on a failing line.
    std::this_thread::sleep_for(left);
    return false;
  }
  // Nothing arrived within the time; ReadFrame takes this as time up.
  if (got.value().empty()) return false;
  pending_.insert(pending_.end(), got.value().begin(), got.value().end());
  return true;
}

std::optional<Modem::Received> Modem::ReadFrame(Ms limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (true) {
    // The readers keep state between bytes: feed the unconsumed bytes afresh
    // one at a time and stop at the first complete frame.
    havsim::PlainFrameReader plain;
    hav::ApiFrameReader api;
    // Feeding one byte at a time gives the index i of the byte that completed a frame. For pending
    // 55 + frame + 7E 00, raw becomes 55 + frame, and 7E 00 stays pending for the next call.
    for (size_t i = 0; i < pending_.size(); ++i) {
      const ByteSpan one(&pending_[i], 1);
      Bytes frame;
      if (framing_ == Framing::kPlain) {
        auto frames = plain.Feed(one);
        if (frames.empty()) continue;
        frame = std::move(frames[0]);
      } else {
        auto frames = api.Feed(one);
        if (frames.empty()) continue;
        auto request = hav::ParseTransmitRequest(frames[0].data);
        // A complete API frame that is not a transmit request still ends the read, with an empty
        // frame and the bytes kept in raw.
        if (request) frame.assign(request->payload.begin(), request->payload.end());
      }
      Received r{Bytes(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i + 1)), std::move(frame)};
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return r;
    }
    const int left = MsLeft(deadline);
    // Bytes of an unfinished frame stay in pending_ for the next call or Drain.
    if (left == 0 || !Fill(Ms(left))) return std::nullopt;
  }
}

Bytes Modem::Drain(Ms quiet) {
  const auto deadline = SteadyClock::now() + quiet;
  while (int left = MsLeft(deadline)) Fill(Ms(left));
  Bytes out;
  // Returns every pending byte, partial frames and bytes left over by an earlier ReadFrame
  // included, and leaves the buffer empty.
  out.swap(pending_);
  return out;
}

bool HasLogLine(const std::string& log, const std::string& message) {
  static const std::regex kPrefix(R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\] )");
  // 22 = "[" + 10-character date + space + 8-character time + "]" + space.
  constexpr size_t kPrefixSize = 22;
  std::istringstream in(log);
  // getline drops the "\n" but keeps the "\r", so appending "\n" rebuilds a message that ends in
  // "\r\n".
  for (std::string line; std::getline(in, line);) {
    // regex_match must cover the whole 22-character substring, so only an exact timestamp prefix
    // passes.
    if (line.size() < kPrefixSize || !std::regex_match(line.substr(0, kPrefixSize), kPrefix)) continue;
    if (line.substr(kPrefixSize) + "\n" == message) return true;
  }
  return false;
}

}  // namespace hav::e2e

namespace hav::e2e {

// --- ServiceTest --------------------------------------------------------------------

void ServiceTest::SetUp() {
  // A skip in SetUp skips the body as well. db_ and service_ stay empty, so TearDown does nothing.
  if (!TestDb::Configured()) GTEST_SKIP() << "HAV_DB_HOST is not set";
  db_.emplace();
  for (const char* table :
       {"weight_log", "weight_fail", "weight_delay", "button_log", "button_reply", "button_fail", "commop"}) {
    db_->Exec(std::string("DELETE FROM ") + table);
  }
}

void ServiceTest::TearDown() {
  // A service already stopped by the test, or one that has ended, is not signalled again.
  if (service_ && service_->running()) StopService();
}

void ServiceTest::StartService(Framing framing, int send_route_ms, const std::string& extra_ini) {
  // The modem comes first because its pty path goes into the config, and the config is written
  // before the spawn so the service reads it at start.
  modem_.emplace(framing);
  ASSERT_TRUE(modem_->ok());
  dir_.WriteConfig(ServiceConfig(framing, modem_->port(), send_route_ms) + extra_ini);
  service_.emplace(dir_);
  ASSERT_TRUE(service_->started());
  // The line the service logs on opening this port, ending in "\r\n" as HasLogLine expects.
  const std::string opened = modem_->port() + " 打开成功\r\n";
  // The wait also ends if the service exits, so a start-up crash fails at once instead of after 15
  // s. The next assertion tells the two cases apart.
  ASSERT_TRUE(WaitFor([&] { return !service_->running() || HasLogLine(Log(), opened); }, Ms(15000)))
      << "the service did not open " << modem_->port();
  ASSERT_TRUE(service_->running()) << "the service ended at start-up";
}

void ServiceTest::StopService() {
  service_->Signal(SIGTERM);
  auto status = service_->WaitExit(Ms(2500));
  ASSERT_TRUE(status) << "the service did not end within 2.5 s of SIGTERM";
  // WIFEXITED is false when a signal ended the process; the raw status is printed for that case.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  // Standard error is for fatal start-up messages (and sanitizer reports).
  EXPECT_EQ(dir_.Read("console.err"), "");
}

void ServiceTest::ExpectSent(const Bytes& frame, const hav::RadioAddress& dest, Ms limit) {
  auto got = modem_->ReadFrame(limit);
  ASSERT_TRUE(got) << "nothing came on the line; expected " << SpacedHex(frame);
  // Compares the raw bytes, so junk before the frame, another destination or the other framing all
  // fail. Hex text gives a readable difference.
  EXPECT_EQ(SpacedHex(got->raw), SpacedHex(modem_->OnWire(frame, dest)));
}

WordRun RunWord(const ServiceDir& dir, const std::string& word) {
  WordRun r;
  // The word goes unquoted into a shell command. 2>&1 sends standard error into the same pipe, so
  // out holds both streams in the order written.
  FILE* p = ::popen((dir.exe() + " " + word + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  // Reads until end of file; pclose then waits for the process to end.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  // Stays -1 when a signal ended the process, as it does when popen fails.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace hav::e2e
