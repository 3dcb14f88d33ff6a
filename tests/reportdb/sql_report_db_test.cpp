// The report database and the pending-command queue against a real MariaDB:
// the statements, the argument types and the rows they leave. Each test gets
// a private database loaded from tests/fixtures/schema.sql. Skipped when
// HAV_DB_HOST is unset (see scripts/test-db.sh env).
#include "reportdb/sql_report_db.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "db/db_pool.h"
#include "db/query.h"
#include "protocol/device_frame.h"
#include "protocol/protocol_fixture.h"
#include "util/local_time.h"

namespace hav::testing {
namespace {

// Returns "" for an unset variable, so callers can test it with `*Env(...)` and pass it to
// formatting without checking for null. An unset HAV_DB_NAME gives an empty name prefix.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs statements as they stand (DDL, stored functions) on one connection.
Status RunRaw(DbPool& pool, const std::string& sql) {
  // Each call takes a connection of its own from the pool. If none can be had, the pool's status
  // is returned unchanged.
  auto conn = pool.Acquire();
  if (!conn.ok()) return conn.status;
  // The length is passed explicitly, so the text is sent as it stands and is not parameterised. A
  // nonzero result means the server refused it, and the connection's Fail() turns that into the
  // returned Status.
  if (mysql_real_query((*conn.value()).handle(), sql.data(), sql.size()) != 0) return (*conn.value()).Fail();
  return {};
}

// The schema file's statements, honouring its DELIMITER lines.
std::vector<std::string> SchemaStatements() {
  // HAV_SOURCE_DIR comes from the build. If the file cannot be opened, the loop reads nothing and
  // the test database gets no tables.
  std::ifstream in(std::string(HAV_SOURCE_DIR) + "/tests/fixtures/schema.sql");
  std::vector<std::string> out;
  std::string delim = ";", line, current;
  while (std::getline(in, line)) {
    // A line such as "DELIMITER $$" makes "$$" the terminator, so a stored function's inner ";"
    // stays in one statement. The DELIMITER line itself is never sent.
    if (line.rfind("DELIMITER ", 0) == 0) {
      delim = line.substr(10);
      continue;
    }
    // Blank and "--" lines are dropped only between statements. Inside a statement they stay in
    // its text.
    if (current.empty() && (line.empty() || line.rfind("--", 0) == 0)) continue;
    current += line + "\n";
    // A statement ends when its text, with trailing whitespace ignored, ends in the delimiter. For
    // "select 1;\n", end is 8 and the ";" at 8 matches, giving "select 1". The size test keeps
    // `end + 1 - delim.size()` from wrapping below zero.
    auto end = current.find_last_not_of(" \t\r\n");
    if (end != std::string::npos && end + 1 >= delim.size() &&
        current.compare(end + 1 - delim.size(), delim.size(), delim) == 0) {
      out.push_back(current.substr(0, end + 1 - delim.size()));
      current.clear();
    }
  }
  // Text after the last delimiter, with no terminator of its own, is not returned.
  return out;
}

// Reuses ProtocolTest's clock, console, log, counter, store and pending command. It builds a
// FrameProcessor whose report database is a SqlReportDb on a live server.
class SqlReportDbTest : public ProtocolTest {
 protected:
  void SetUp() override {
    // An empty HAV_DB_HOST also skips, because Env gives "" for both unset and empty.
    if (!*Env("HAV_DB_HOST")) GTEST_SKIP() << "HAV_DB_HOST unset: no test database";
    DbLibraryInit();
    // The process id plus a per-process counter gives every test its own database, e.g.
    // "<HAV_DB_NAME>_protocol_<pid>_0" and then "_1", even when test processes run side by side.
    static std::atomic<int> serial{0};
    db_name_ = fmt::format("{}_protocol_{}_{}", Env("HAV_DB_NAME"), ::getpid(), serial++);
    auto base = MakeDbConfig(Env("HAV_DB_USER"), Env("HAV_DB_PASSWORD"), Env("HAV_DB_HOST"), Env("HAV_DB_NAME"));
    ASSERT_TRUE(base.ok()) << base.status.message();
    // admin_ connects to the base database and is used only to create and drop the private one.
    admin_ = std::make_unique<DbPool>(base.value(), clock);
    ASSERT_TRUE(RunRaw(*admin_, "CREATE DATABASE `" + db_name_ + "`").ok());
    DbConfig cfg = base.value();
    cfg.database = db_name_;
    // The same settings with only the database swapped, so every later statement of the test runs
    // in the private database.
    pool_ = std::make_unique<DbPool>(cfg, clock);
    for (const std::string& s : SchemaStatements()) {
      Status st = RunRaw(*pool_, s);
      ASSERT_TRUE(st.ok()) << st.message() << "\n" << s;
    }
    // The objects are built each on the one before. TearDown resets them in the opposite order,
    // each before the object it was built on.
    helpers_ = std::make_unique<SqlHelpers>(*pool_, out);
    sql_db_ = std::make_unique<SqlReportDb>(*helpers_, *log, counter);
    real_ = std::make_unique<FrameProcessor>(ctx, timing, *sql_db_, store, counter, broadcast, pending);
  }
  void TearDown() override {
    real_.reset();
    sql_db_.reset();
    helpers_.reset();
    pool_.reset();
    // admin_ is null when SetUp skipped before making it. IF EXISTS covers a SetUp that failed
    // before CREATE DATABASE, and the result is not checked.
    if (admin_) RunRaw(*admin_, "DROP DATABASE IF EXISTS `" + db_name_ + "`");
  }

  // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test goes on
  // after a failed statement.
  void Exec(const std::string& sql) {
    Status s = RunRaw(*pool_, sql);
    ASSERT_TRUE(s.ok()) << s.message() << ": " << sql;
  }
  // One text per row, the row's values joined by "|".
  std::vector<std::string> Rows(const std::string& table, const std::string& columns) {
    // MySQL's concat_ws skips NULL values, so a NULL column vanishes from the text. "order by 1"
    // sorts by the joined text, which puts "10|…" before "2|…".
    auto r =
        helpers_->QueryByListv2Sqlx("select concat_ws('|', " + columns + ") as r from " + table + " order by 1", 0, 0);
    EXPECT_TRUE(r.ok()) << r.status.message();
    std::vector<std::string> out;
    // std::get throws if the joined value comes back as anything other than text.
    for (const RowMap& row : r.value().rows) out.push_back(std::get<std::string>(row.at("r")));
    return out;
  }
  // Hex of the reply bytes; "" means the processor sent no reply.
  std::string ProcessReal(const Bytes& frame) { return EncodeHex(real_->ProcessBuf(frame)); }

  std::string db_name_;
  std::unique_ptr<DbPool> admin_, pool_;
  std::unique_ptr<SqlHelpers> helpers_;
  std::unique_ptr<SqlReportDb> sql_db_;
  std::unique_ptr<FrameProcessor> real_;
};

// Three records with the same first four time bytes, differing only in `lo`. The rows below store
// them as w 0.1, 0.2 and 0.3.
Bytes ThreeRecords() {
  Bytes p;
  for (uint8_t lo : {0x01, 0x02, 0x03}) {
    Bytes r = WeightRecordBytes(0x60, 0xDE, 0xA5, 0x1E, 0x00, lo, 0x20);
    p.insert(p.end(), r.begin(), r.end());
  }
  return p;
}

// Address 0x1D is stored as 29, and the rows come back in insertion order by id.
TEST_F(SqlReportDbTest, WeightReportRowsCarryAddressLocalTimeAndValue) {
  EXPECT_EQ(ProcessReal(MakeFrame(0x1D, 0xF0, ThreeRecords(), 0x0F)), "7e041d100f00");
  EXPECT_EQ(Rows("weight_log", "id, addr, t, w"),
            (std::vector<std::string>{"1|29|2024-03-15 10:20:30|0.1", "2|29|2024-03-15 10:20:30|0.2",
                                      "3|29|2024-03-15 10:20:30|0.3"}));
}

// A reading time past 2038-01-19 goes to the server as its DATETIME and comes
// back as the same local instant (on the 32-bit target too).
TEST_F(SqlReportDbTest, ReadingTimeAfter2038IsStoredAndReadBackAsSent) {
  const Bytes record = WeightRecordBytes(0xA0, 0xBA, 0xC8, 0xB8);  // 2040-02-29 12:34:56
  EXPECT_EQ(ProcessReal(MakeFrame(0x1D, 0xF0, record, 0x0F)), "7e041d100f00");
  EXPECT_EQ(Rows("weight_log", "addr, t, w"), (std::vector<std::string>{"29|2040-02-29 12:34:56|123.4"}));
  // The bound Timestamp is 2038-01-19 04:14:08 local time, so only the 2040 row can match `t > ?`.
  auto r = helpers_->QueryByListv2Sqlx("select t from weight_log where t > ?", 0, 0,
                                       {LocalTimestamp(CivilTime{2038, 1, 19, 4, 14, 8, 0})});
  ASSERT_TRUE(r.ok()) << r.status.message();
  ASSERT_EQ(r.value().rows.size(), 1u);
  EXPECT_EQ(FormatRfc3339(std::get<Timestamp>(r.value().rows[0].at("t"))), "2040-02-29T12:34:56+01:00");
}

// One failed record rolls the whole report back; the retransmission is new
// and stores the report exactly once.
TEST_F(SqlReportDbTest, FailedReportLeavesNothingAndIsStoredOnceOnRetransmission) {
  // This weight_fail row is what the test relies on to make the second record's call fail. The
  // whole report must then leave no weight_log rows, no reply and no Record for address 5.
  Exec("insert into weight_fail (addr, w) values (NULL, 0.2)");
  const Bytes frame = MakeFrame(5, 0xE0, ThreeRecords(), 0x44);
  EXPECT_EQ(ProcessReal(frame), "");
  EXPECT_TRUE(Rows("weight_log", "addr, w").empty());
  EXPECT_NE(LogText().find("\nProcTimeWeight refused \r\n"), std::string::npos);
  EXPECT_EQ(Record(5), std::nullopt);

  Exec("delete from weight_fail");
  EXPECT_EQ(ProcessReal(frame), EncodeHex(AckReply(5, 0x44)));
  // An identical frame after success gets the same acknowledgement, but the row list below still
  // holds only three rows.
  EXPECT_EQ(ProcessReal(frame), EncodeHex(AckReply(5, 0x44)));  // reply lost, sent again
  EXPECT_EQ(Rows("weight_log", "addr, w"), (std::vector<std::string>{"5|0.1", "5|0.2", "5|0.3"}));
}

TEST_F(SqlReportDbTest, KeyReportArgumentsInOrderAndTypes) {
  // The button_reply text with NULL addr is what both calls must return as the reply.
  Exec("insert into button_reply (addr, reply) values (NULL, '7e0505110100')");
  const Bytes frame = MakeFrame(5, 0xE1, KeyPayload(), 0x21);
  EXPECT_EQ(ProcessReal(frame), "7e0505110100");
  EXPECT_EQ(ProcessReal(frame), "7e0505110100");  // repeated: stored again with code E1
  // Code 241 is 0xF1 and 225 is 0xE1, so the two rows carry different codes for the same frame.
  EXPECT_EQ(Rows("button_log", "id, x, addr, t, code, b15, v1, v2, b13, b14"),
            (std::vector<std::string>{"1|0|5|2024-03-15 10:20:30|241|15|123.4|1|13|14",
                                      "2|0|5|2024-03-15 10:20:30|225|15|123.4|1|13|14"}));
  // The rows show that each of the two key reports also leaves one weight_log row.
  EXPECT_EQ(Rows("weight_log", "addr, t, w"),
            (std::vector<std::string>{"5|2024-03-15 10:20:30|1", "5|2024-03-15 10:20:30|1"}));
}

// With no button_reply row, the report is still stored in button_log but gets no reply.
TEST_F(SqlReportDbTest, KeyReportWithNullOrFailedReplyIsNotAnswered) {
  const Bytes frame = MakeFrame(6, 0xF3, KeyPayload(), 0x22);
  EXPECT_EQ(ProcessReal(frame), "");  // no button_reply row: NULL
  EXPECT_EQ(Rows("button_log", "addr, code").size(), 1u);
  Exec("insert into button_fail (addr) values (6)");
  // Called directly, not through ProcessBuf, so the failure's status text can be checked.
  auto r = real_->processKey1(frame);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status.message(), "ProcNewButton refused");
  EXPECT_EQ(Record(6), std::nullopt);
}

// Takes are counted per row: each take raises SendTimes, getSendTailer reports the count, and the
// fifth take deletes the row. This matches kCountTake and kDropAfterFifthTake.
TEST_F(SqlReportDbTest, PendingCommandTakenFiveTimesThenGone) {
  Exec("insert into commop (Cont, SendTimes) values ('7e05050b0000cc', 0)");
  CommandPoll& source = *sql_db_;
  for (int take = 1; take <= 5; ++take) {
    SCOPED_TRACE(take);
    EXPECT_EQ(source.getcommop(), "7e05050b0000cc");
    EXPECT_EQ(source.getSendTailer(), take);
    EXPECT_EQ(Rows("commop", "Cont, SendTimes"),
              take < 5 ? std::vector<std::string>{fmt::format("7e05050b0000cc|{}", take)} : std::vector<std::string>{});
  }
  // A sixth poll finds the table empty and returns "".
  EXPECT_EQ(source.getcommop(), "");
}

// The whole exchange as the serial reader drives it: take, stamp the tailer
// into a copy, take again while unacknowledged, then the acknowledgement.
TEST_F(SqlReportDbTest, PendingCommandCycleEndsWithTheAcknowledgement) {
  Exec("insert into commop (Cont) values ('7E05050B0000CC')");
  CommandPoll& source = *sql_db_;
  // The stored text goes to pending, and a decoded copy gets the tailer's low four bits in the low
  // nibble of the byte at index cmd[1]. For "7E05050B0000CC", cmd[1] is 5, byte 5 is 0x00, and
  // take 1 gives "7e05050b0001cc".
  auto poll = [&] {
    pending.Set(source.getcommop());
    if (pending.Get().empty()) return std::string();
    const uint8_t tail = source.getSendTailer() & 0x0F;
    Bytes cmd = *DecodeHex(pending.Get());
    cmd[cmd[1]] = static_cast<uint8_t>((cmd[cmd[1]] & 0xF0) | tail);
    return EncodeHex(cmd);
  };
  EXPECT_EQ(poll(), "7e05050b0001cc");
  EXPECT_EQ(poll(), "7e05050b0002cc");
  // Only the returned copy is stamped and lower-cased by EncodeHex, while pending keeps the stored
  // text.
  EXPECT_EQ(pending.Get(), "7E05050B0000CC");  // the text as stored, unpatched
  EXPECT_EQ(Rows("commop", "Cont, SendTimes"), std::vector<std::string>{"7E05050B0000CC|2"});
  // This acknowledgement from address 5 deletes the commop row matching pending and clears
  // pending, with no reply sent.
  EXPECT_EQ(ProcessReal(MakeFrame(0x05, 0xA4, {}, 0x02)), "");
  EXPECT_TRUE(Rows("commop", "Cont").empty());
  EXPECT_EQ(pending.Get(), "");
  EXPECT_EQ(poll(), "");
}

TEST_F(SqlReportDbTest, NullOrMissingCommandYieldsNothing) {
  CommandPoll& source = *sql_db_;
  EXPECT_EQ(source.getcommop(), "");
  // A NULL Cont yields "" and, as the next line shows, leaves SendTimes at 0.
  Exec("insert into commop (Cont, SendTimes) values (NULL, 0)");
  EXPECT_EQ(source.getcommop(), "");
  // ifnull is needed because concat_ws would drop the NULL and give just "0".
  EXPECT_EQ(Rows("commop", "ifnull(Cont, 'null'), SendTimes"), std::vector<std::string>{"null|0"});
}

// A Cont that reads as a date cannot be a command: the poll gets none, as
// for an empty queue, but an error record says why the queue seems stuck.
TEST_F(SqlReportDbTest, CommandThatIsNotTextGivesAnErrorRecord) {
  // With Cont as DATETIME, the taken value is not text. The poll yields "" and logs exactly
  // kCommandNotText, without counting the take.
  Exec("alter table commop modify Cont DATETIME NULL");
  Exec("insert into commop (Cont, SendTimes) values ('2024-03-15 10:20:30', 0)");
  CommandPoll& source = *sql_db_;
  EXPECT_EQ(source.getcommop(), "");
  EXPECT_EQ(LogText(), std::string(kCommandNotText) + " \r\n");
  EXPECT_EQ(Rows("commop", "SendTimes"), std::vector<std::string>{"0"});
}

TEST_F(SqlReportDbTest, AcknowledgementDeletesEveryRowWithTheText) {
  // kDeleteCommand matches on Cont, so both rows with the pending text go at once. The third row
  // stays, with SendTimes 0.
  Exec("insert into commop (Cont) values ('7e05250b0000cc'), ('7e05250b0000cc'), ('7e05060b0000cc')");
  pending.Set(sql_db_->getcommop());
  EXPECT_EQ(pending.Get(), "7e05250b0000cc");
  EXPECT_EQ(ProcessReal(MakeFrame(5, 0xA4, {}, 0x01)), "");
  EXPECT_EQ(pending.Get(), "");
  EXPECT_EQ(Rows("commop", "Cont, SendTimes"), std::vector<std::string>{"7e05060b0000cc|0"});
}

// With commop dropped the delete fails. pending keeps the command, and the console gets "__error:
// " followed by the server's message.
TEST_F(SqlReportDbTest, FailedDeletionKeepsPendingCommandAndPrintsError) {
  pending.Set("7e05050b0000cc");
  Exec("drop table commop");
  EXPECT_EQ(ProcessReal(MakeFrame(5, 0xA4, {}, 0x01)), "");
  EXPECT_EQ(pending.Get(), "7e05050b0000cc");
  const std::string printed = out.Captured();
  EXPECT_NE(printed.find("__error: Table '" + db_name_ + ".commop' doesn't exist\n"), std::string::npos) << printed;
  // The poll's SELECT fails too: one error record.
  EXPECT_EQ(sql_db_->getcommop(), "");
  // The log record is the server's message followed by " \r\n".
  EXPECT_NE(LogText().find("Table '" + db_name_ + ".commop' doesn't exist \r\n"), std::string::npos);
}

}  // namespace
}  // namespace hav::testing
