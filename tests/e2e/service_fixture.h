// End-to-end harness for havrolincom: runs a copy of the built executable in a
// temporary directory of its own, plays the radio modem on a pty and reads what
// the service leaves in the private test database and in its files.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/api_codec.h"
#include "sim/device_frame.h"
#include "sim/sim_link.h"
#include "support/local_time.h"
#include "support/temp_dir.h"
#include "util/hex.h"

namespace hav::e2e {

using Ms = std::chrono::milliseconds;

enum class Framing { kPlain, kApi };
inline void PrintTo(Framing f, std::ostream* os) { *os << (f == Framing::kApi ? "API framing" : "plain framing"); }

// 64-bit radio address of the terminal the tests play in API framing.
inline constexpr hav::RadioAddress kTerminalRadio = {0x00, 0x13, 0xA2, 0x00, 0x41, 0xB2, 0xC3, 0xD4};

// Polls cond every 20 ms until it holds or limit has passed.
bool WaitFor(const std::function<bool()>& cond, Ms limit);

// time_t of a local date and time.
using hav::testing::LocalTime;

// The private test database named by HAV_DB_HOST/USER/PASSWORD/NAME.
class TestDb {
 public:
  static bool Configured();
  TestDb();  // fails the test when it cannot connect
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  void Exec(const std::string& sql);
  // Every row as texts, NULL as "NULL".
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  std::string Scalar(const std::string& sql);

 private:
  MYSQL* conn_ = nullptr;
};

// A directory holding a copy of the executable, its conf/app.ini and the
// files the service writes beside itself; removed at the end.
class ServiceDir {
 public:
  ServiceDir();
  ~ServiceDir();
  ServiceDir(const ServiceDir&) = delete;
  ServiceDir& operator=(const ServiceDir&) = delete;

  const std::string& path() const { return path_; }  // ends in "/"
  std::string exe() const { return path_ + "havrolincom"; }
  void WriteConfig(const std::string& ini) const;
  // Whole content of a file in the directory; empty when missing.
  std::string Read(const std::string& name) const;

 private:
  hav::testing::TempDir dir_;
  std::string path_ = dir_.Dir();
};

// conf/app.ini for the test database and a radio port.
std::string ServiceConfig(Framing framing, const std::string& port, int send_route_ms);

// The service as a child process; standard output and error go to
// <console>.out and <console>.err in its directory.
class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceDir& dir, const std::string& console = "console");
  ~ServiceProcess();  // kills and reaps a child still running
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  void Signal(int sig) const;
  // The wait status when the process ended within limit.
  std::optional<int> WaitExit(Ms limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The radio modem's end of the line in either framing.
class Modem {
 public:
  explicit Modem(Framing framing);
  bool ok() const { return link_.has_value(); }
  const std::string& port() const { return link_->peer_path(); }

  // Sends a terminal's frame as the line carries it: as it is, or in a
  // receive packet from kTerminalRadio.
  void Send(const Bytes& terminal_frame);
  // A frame of the service as it must appear on the line: as it is, or in an
  // escaped transmit request to dest.
  Bytes OnWire(const Bytes& frame, const hav::RadioAddress& dest = kTerminalRadio) const;

  struct Received {
    Bytes raw;    // the bytes taken off the line, junk before the frame included
    Bytes frame;  // the terminal frame it carries
  };
  // The next frame the service sends, waiting up to limit.
  std::optional<Received> ReadFrame(Ms limit);
  // Whatever arrives within `quiet` (nothing, when the service keeps quiet).
  Bytes Drain(Ms quiet);

 private:
  bool Fill(Ms left);

  Framing framing_;
  std::optional<havsim::SimLink> link_;
  Bytes pending_;
};

// True when the log holds a line "[YYYY/MM/DD hh:mm:ss] " + message, where
// message is the rest of the line including its "\r\n".
bool HasLogLine(const std::string& log, const std::string& message);

// A test with the service running: clears the tables the service writes,
// starts the service on a pty of its own and stops it at the end with SIGTERM,
// expecting exit status 0 within 2.5 s (the service pauses 1 s on stop).
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the service and waits until it has the radio port open.
  // `extra_ini` is appended to the configuration (further sections).
  void StartService(Framing framing, int send_route_ms = 0, const std::string& extra_ini = "");
  // SIGTERM; expects exit status 0 in time and nothing on standard error.
  void StopService();
  std::string Log() const { return dir_.Read("Plog.log"); }
  // Reads the next frame and expects exactly `frame` on the line, sent as
  // the framing sends it to dest.
  void ExpectSent(const Bytes& frame, const hav::RadioAddress& dest = kTerminalRadio, Ms limit = Ms(5000));

  std::optional<TestDb> db_;
  ServiceDir dir_;
  std::optional<Modem> modem_;
  std::optional<ServiceProcess> service_;
};

// The executable run with one word (`status`, `check`, ...): its standard
// output and error together, and its exit status (-1 when it did not exit).
struct WordRun {
  int status = -1;
  std::string out;
};
WordRun RunWord(const ServiceDir& dir, const std::string& word);

}  // namespace hav::e2e
