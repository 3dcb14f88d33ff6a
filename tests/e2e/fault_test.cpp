// The running service under the faults an unattended board meets: the
// database dying under load, the service killed at any moment, the radio
// adapter pulled and plugged in again. What must hold afterwards is what the
// terminals rely on: every acknowledged reading is stored exactly once, an
// acknowledged frame sent again is recognised as a repetition, and the link
// comes back by itself.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/service_fixture.h"

namespace hav::e2e {
namespace {

using SteadyClock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Runs the private database's control script ("stop" or "start").
bool TestDbScript(const std::string& verb) {
  const std::string cmd = "bash '" + std::string(HAV_SOURCE_DIR) + "/scripts/test-db.sh' " + verb + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// CPU time (user + system) the process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The terminals' side of the exchange, one frame at a time on the line as a
// terminal does it: a weight report is sent again, as a repetition (code E0,
// same tailer byte), until its acknowledgement comes. Each reading carries a
// magnitude of its own, so the stored rows show which readings landed.
class Terminals {
 public:
  explicit Terminals(Modem& modem) : modem_(&modem) {}
  void Use(Modem& modem) { modem_ = &modem; }
  // Frames sent again because no acknowledgement came in time.
  int repetitions() const { return repetitions_; }

  // Sends reading `id` from terminal `addr` and waits for its acknowledgement
  // up to `limit`, repeating the frame every `resend`. `between` runs before
  // each repetition (for traffic that must keep flowing meanwhile).
  bool Report(uint8_t addr, uint16_t id, Ms limit, Ms resend = Ms(300), const std::function<void()>& between = {}) {
    const uint8_t tailer = NextTailer(addr);
    Bytes frame = havsim::WeightReport(addr, tailer, {{LocalTime(2024, 3, 15, 10, 20, 30), id, 0x00}});
    last_[addr] = frame;
    return SendUntilAcked(frame, limit, resend, between);
  }

  // The terminal's last frame again, as a repetition; true once acknowledged.
  bool Repeat(uint8_t addr, Ms limit) {
    auto it = last_.find(addr);
    return it == last_.end() || SendUntilAcked(it->second, limit, Ms(300), {}, /*first_is_repeat=*/true);
  }

  // A clock request from `addr`; true when the clock reply came within limit.
  bool Clock(uint8_t addr, Ms limit) {
    modem_->Send(havsim::ClockRequest(addr, NextTailer(addr)));
    return WaitReply(addr, hav::code::kClockReply, limit);
  }

  // Sends a frame and leaves without waiting for its reply.
  void SendOnly(uint8_t addr, uint16_t id) {
    Bytes frame = havsim::WeightReport(addr, NextTailer(addr), {{LocalTime(2024, 3, 15, 10, 20, 30), id, 0x00}});
    last_[addr] = frame;
    modem_->Send(frame);
  }

 private:
  uint8_t NextTailer(uint8_t addr) {
    uint8_t& t = tailers_[addr];
    t = static_cast<uint8_t>(t + 1);
    return t;
  }

  bool SendUntilAcked(Bytes frame, Ms limit, Ms resend, const std::function<void()>& between,
                      bool first_is_repeat = false) {
    const auto deadline = SteadyClock::now() + limit;
    bool repeat = first_is_repeat;
    while (SteadyClock::now() < deadline) {
      if (repeat) {
        frame[3] = 0xE0;
        hav::FillChecksum(frame);
      }
      modem_->Send(frame);
      if (WaitReply(frame[2], hav::code::kAck, resend)) return true;
      if (between) between();
      repeat = true;
      ++repetitions_;
    }
    return false;
  }

  // Reads frames until the wanted reply for addr; late replies to earlier
  // repetitions are skipped.
  bool WaitReply(uint8_t addr, uint8_t code, Ms limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - SteadyClock::now());
      if (left <= Ms(0)) return false;
      auto got = modem_->ReadFrame(left);
      if (!got) return false;
      const Bytes& f = got->frame;
      if (f.size() >= 4 && f[2] == addr && f[3] == code) {
        // The service frees the address just after queuing the reply; a
        // terminal never answers within microseconds, and neither do these.
        std::this_thread::sleep_for(Ms(2));
        return true;
      }
    }
  }

  Modem* modem_;
  int repetitions_ = 0;
  std::map<uint8_t, uint8_t> tailers_;
  std::map<uint8_t, Bytes> last_;
};

class FaultTest : public ServiceTest {
 protected:
  // Starts (or starts again) the service on the current modem, in the same
  // directory, so its store survives from one start to the next.
  void Launch(const std::string& port_name) {
    dir_.WriteConfig(ServiceConfig(Framing::kApi, port_name, 0));
    const size_t opened_before = Count(Log(), port_name + " 打开成功\r\n");
    service_.emplace(dir_);
    ASSERT_TRUE(service_->started());
    ASSERT_TRUE(WaitFor(
        [&] { return !service_->running() || Count(Log(), port_name + " 打开成功\r\n") > opened_before; }, Ms(15000)))
        << "the service did not open " << port_name;
    ASSERT_TRUE(service_->running()) << "the service ended at start-up";
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Stored rows per reading magnitude.
  std::map<std::string, int> RowsPerReading() {
    std::map<std::string, int> rows;
    for (const auto& r : db_->Rows("SELECT w, COUNT(*) FROM weight_log GROUP BY w")) rows[r[0]] = std::stoi(r[1]);
    return rows;
  }
};

TEST_F(FaultTest, DatabaseRestartUnderLoadLosesAndDoublesNoAcknowledgedReading) {
  modem_.emplace(Framing::kApi);
  ASSERT_TRUE(modem_->ok());
  ASSERT_NO_FATAL_FAILURE(Launch(modem_->port()));
  Terminals terminals(*modem_);
  int clock_misses = 0;
  // Clock requests need no database: they are answered throughout.
  auto clock = [&] {
    if (!terminals.Clock(20, Ms(1000))) ++clock_misses;
  };

  std::vector<uint16_t> acked;
  auto run = [&](uint16_t from, uint16_t to) {
    for (uint16_t id = from; id < to; ++id) {
      ASSERT_TRUE(terminals.Report(static_cast<uint8_t>(id % 10), id, Ms(60000), Ms(300), clock)) << "reading " << id;
      acked.push_back(id);
      if (id % 5 == 0) clock();
    }
  };
  ASSERT_NO_FATAL_FAILURE(run(1, 40));
  // The server goes away while readings keep coming, and returns 3 s later.
  std::thread outage([] {
    TestDbScript("stop");
    std::this_thread::sleep_for(Ms(3000));
    TestDbScript("start");
  });
  ASSERT_NO_FATAL_FAILURE(run(40, 120));
  outage.join();
  ASSERT_NO_FATAL_FAILURE(run(120, 160));

  db_.emplace();  // the old session ended with the server
  const auto rows = RowsPerReading();
  for (uint16_t id : acked)
    EXPECT_EQ(rows.count(std::to_string(id)) ? rows.at(std::to_string(id)) : 0, 1) << "reading " << id;
  EXPECT_EQ(rows.size(), acked.size());
  EXPECT_EQ(clock_misses, 0);
  // The outage was felt: readings waited for the server to come back.
  EXPECT_GT(terminals.repetitions(), 0);
  RecordProperty("repetitions", terminals.repetitions());
}

TEST_F(FaultTest, AcknowledgedFramesAreRecognisedAfterSigkillAgainAndAgain) {
  const int rounds = EnvInt("HAV_KILL_ROUNDS", 20);
  modem_.emplace(Framing::kApi);
  ASSERT_TRUE(modem_->ok());
  Terminals terminals(*modem_);
  std::mt19937 random(12345);
  std::vector<uint16_t> checked;  // acknowledged, then sent again after the kill
  uint16_t next_id = 1;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Launch(modem_->port()));
    // The readings of terminals 0-4 that the restarted service must know:
    // acknowledged, and nothing from those terminals after them.
    for (uint8_t addr = 0; addr < 5; ++addr) {
      ASSERT_TRUE(terminals.Report(addr, next_id, Ms(10000))) << "terminal " << int{addr};
      checked.push_back(next_id++);
    }
    // Load from terminals 10-19, cut by SIGKILL at a random moment, possibly
    // with a frame on its way.
    const auto until = SteadyClock::now() + Ms(std::uniform_int_distribution<int>(20, 200)(random));
    for (uint8_t addr = 10; SteadyClock::now() < until; addr = addr == 19 ? 10 : addr + 1) {
      ASSERT_TRUE(terminals.Report(addr, next_id++, Ms(10000)));
    }
    terminals.SendOnly(10, next_id++);
    service_->Signal(SIGKILL);
    ASSERT_TRUE(service_->WaitExit(Ms(5000))) << "SIGKILL did not end the service";
    ASSERT_NO_FATAL_FAILURE(Launch(modem_->port()));
    // Every terminal sends its last frame again, as it would after a lost reply.
    for (uint8_t addr : {0, 1, 2, 3, 4, 10}) ASSERT_TRUE(terminals.Repeat(addr, Ms(10000))) << int{addr};
    service_->Signal(SIGKILL);
    ASSERT_TRUE(service_->WaitExit(Ms(5000)));
  }
  const auto rows = RowsPerReading();
  for (uint16_t id : checked) {
    EXPECT_EQ(rows.count(std::to_string(id)) ? rows.at(std::to_string(id)) : 0, 1) << "reading " << id;
  }
  // The store opened every time: its only records are the first looks for
  // terminals it had not met yet.
  const std::string log = Log();
  EXPECT_EQ(Count(log, "rectailer"), Count(log, "rectailer Error: key not found")) << log;
  EXPECT_EQ(dir_.Read("console.err"), "");
}

TEST_F(FaultTest, SlowDatabaseIsWaitedForButAReplyPast30SecondsIsDropped) {
  // A stored function waiting 8 s on a lock: the reading is stored and
  // acknowledged. One waiting 31 s: stored too, but the acknowledgement would
  // come too late for the terminal, so it is dropped with an error record;
  // the terminal's repetition is then recognised and acknowledged.
  db_->Exec("INSERT INTO weight_delay VALUES (5, 8), (6, 31)");
  modem_.emplace(Framing::kApi);
  ASSERT_TRUE(modem_->ok());
  ASSERT_NO_FATAL_FAILURE(Launch(modem_->port()));
  Terminals terminals(*modem_);
  EXPECT_TRUE(terminals.Report(5, 501, Ms(20000), Ms(20000)));

  const std::string dropped = "ProcessBuf 为空或超过30秒\r\n";
  EXPECT_FALSE(terminals.Report(6, 601, Ms(29000), Ms(29000)));
  EXPECT_TRUE(WaitFor([&] { return HasLogLine(Log(), dropped); }, Ms(10000))) << Log();
  EXPECT_EQ(SpacedHex(modem_->Drain(Ms(300))), "") << "the late acknowledgement went out";
  db_->Exec("DELETE FROM weight_delay");
  EXPECT_TRUE(terminals.Repeat(6, Ms(5000)));
  EXPECT_EQ(RowsPerReading(), (std::map<std::string, int>{{"501", 1}, {"601", 1}}));
}

TEST_F(FaultTest, FarEndThatStopsReadingGetsEveryQueuedReplyWholeAndOnce) {
  // The modem stops taking bytes for 3 s while clock requests keep coming:
  // the replies fill the line's buffer, the writer waits, the queue fills and
  // sheds. Afterwards every reply that was queued arrives whole, once, with
  // nothing cut or spliced between them.
  modem_.emplace(Framing::kApi);
  ASSERT_TRUE(modem_->ok());
  ASSERT_NO_FATAL_FAILURE(Launch(modem_->port()));
  const auto stop_reading_until = SteadyClock::now() + Ms(3000);
  int sent = 0;
  for (uint8_t tailer = 0; SteadyClock::now() < stop_reading_until; ++tailer) {
    for (uint8_t addr = 0; addr < 30; ++addr, ++sent) modem_->Send(havsim::ClockRequest(addr, tailer));
    std::this_thread::sleep_for(Ms(5));
  }
  int received = 0;
  while (auto got = modem_->ReadFrame(Ms(1500))) {
    ASSERT_EQ(got->frame.size(), 10u) << SpacedHex(got->raw);
    ASSERT_EQ(got->frame[3], hav::code::kClockReply);
    ASSERT_TRUE(hav::ChecksumValid(got->frame)) << SpacedHex(got->frame);
    ASSERT_EQ(SpacedHex(got->raw), SpacedHex(modem_->OnWire(got->frame))) << "bytes before the frame";
    ++received;
  }
  // Each request that reached frame processing was answered; its reply was
  // either queued, and so must have arrived, or dropped with a record.
  const std::string log = Log();
  static const std::regex request(R"(\] I:\t7E 04 [0-9A-F]{2} F8 )");
  const auto processed = std::distance(std::sregex_iterator(log.begin(), log.end(), request), std::sregex_iterator());
  const auto shed = static_cast<long>(Count(log, "ProcessKeyPstr通道已满\r\n"));
  RecordProperty("sent", sent);
  RecordProperty("received", received);
  RecordProperty("shed", static_cast<int>(shed));
  EXPECT_EQ(received, processed - shed);
  EXPECT_GT(shed, 0) << "the writer never waited: the test did not fill the line";
  EXPECT_EQ(Count(log, "timed out"), 0u) << log;
}

TEST_F(FaultTest, PulledRadioAdapterIsOpenedAgainWhenItReturns) {
  namespace fs = std::filesystem;
  // The port name is a link, as udev gives a USB adapter; pulling the adapter
  // hangs the line up and removes the name, plugging it in brings both back.
  const std::string port = dir_.path() + "ttyRADIO";
  modem_.emplace(Framing::kApi);
  ASSERT_TRUE(modem_->ok());
  fs::create_symlink(modem_->port(), port);
  ASSERT_NO_FATAL_FAILURE(Launch(port));
  Terminals terminals(*modem_);
  ASSERT_TRUE(terminals.Clock(3, Ms(5000)));

  fs::remove(port);
  modem_.reset();
  // While the adapter is away the service tries it again once a second and
  // otherwise sleeps: a reader that spun on the hung-up line would show here.
  std::this_thread::sleep_for(Ms(500));
  const double cpu_from = CpuSeconds(service_->pid());
  std::this_thread::sleep_for(Ms(3000));
  const double cpu_share = (CpuSeconds(service_->pid()) - cpu_from) / 3.0;
  RecordProperty("cpu_share_while_gone_percent", static_cast<int>(cpu_share * 100));
  EXPECT_LT(cpu_share, 0.10);
  ASSERT_TRUE(service_->running());

  modem_.emplace(Framing::kApi);
  ASSERT_TRUE(modem_->ok());
  const auto back = SteadyClock::now();
  fs::create_symlink(modem_->port(), port);
  terminals.Use(*modem_);
  ASSERT_TRUE(WaitFor([&] { return terminals.Clock(3, Ms(200)); }, Ms(10000))) << "the link did not come back";
  const auto took = std::chrono::duration_cast<Ms>(SteadyClock::now() - back);
  RecordProperty("reopen_ms", static_cast<int>(took.count()));
}

}  // namespace
}  // namespace hav::e2e
