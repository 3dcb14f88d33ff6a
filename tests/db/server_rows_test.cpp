// Row conversion of values as the server delivers them, through both the text
// protocol (no arguments) and prepared statements (with arguments).
#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "db/mysql_statement.h"
#include "db/row_convert.h"

namespace hav {
namespace {

// Each test gets a table with one row holding a value of every column kind. The zone rule XYZ-8 is
// POSIX notation for eight hours east of UTC, which is why every date and date-time below ends in
// +08:00.
class ServerRowsTest : public testing::DbTest {
 protected:
  void SetUp() override {
    testing::DbTest::SetUp();
    // With no test server the base class has skipped the test and db_ is not usable, so nothing is
    // created.
    if (IsSkipped()) return;
    testing::UseZone("XYZ-8");
    db_->Exec(
        "create table kinds (ti TINYINT, si SMALLINT UNSIGNED, i INT, bi BIGINT, bu BIGINT UNSIGNED, fl FLOAT,"
        " db DOUBLE, de DECIMAL(10,2), vc VARCHAR(20), bl BLOB, d DATE, dt DATETIME, dt6 DATETIME(6), tm TIME,"
        " b1 BIT(1), yr YEAR, nu INT)");
    db_->Exec(
        "insert into kinds values (-5, 65535, 123456, -9000000000, 18446744073709551615, 0.1, 1e21, 12.50,"
        " '称重', REPEAT('x', 300), '2022-10-07', '2022-10-07 16:06:30', '2022-10-07 16:06:30.250000',"
        " '12:34:56', b'0', 2024, NULL)");
  }

  Result<std::vector<RowTextMap>> Texts(const SqlArgs& args) {
    auto c = pool_->Acquire();
    // With no arguments the query goes through the text protocol; with the argument 1 it becomes a
    // prepared statement whose condition 1 = 1 holds, so both forms return the same rows and only
    // the protocol differs.
    auto rs = RunQuery(*c.value(), args.empty() ? "select * from kinds" : "select * from kinds where ? = 1", args);
    // A failed query hands its status on instead of converting an empty result.
    if (!rs.ok()) return Result<std::vector<RowTextMap>>::Fail(rs.status);
    return rows2Strings(*rs.value());
  }
  Result<std::vector<RowMap>> Typed(const SqlArgs& args) {
    auto c = pool_->Acquire();
    auto rs = RunQuery(*c.value(), args.empty() ? "select * from kinds" : "select * from kinds where ? = 1", args);
    if (!rs.ok()) return Result<std::vector<RowMap>>::Fail(rs.status);
    return rows2mapObjects(*rs.value());
  }
};

TEST_F(ServerRowsTest, TextOfEveryKindInBothProtocols) {
  // Values that both protocols render alike. A DATE gains midnight and the zone offset,
  // DATETIME(6) keeps only its significant fraction (.250000 becomes .25), and NULL becomes an
  // empty string.
  RowTextMap common = {{"ti", "-5"},
                       {"si", "65535"},
                       {"i", "123456"},
                       {"bi", "-9000000000"},
                       {"bu", "18446744073709551615"},
                       {"de", "12.50"},
                       {"vc", "称重"},
                       {"bl", std::string(300, 'x')},
                       {"d", "2022-10-07T00:00:00+08:00"},
                       {"dt", "2022-10-07T16:06:30+08:00"},
                       {"dt6", "2022-10-07T16:06:30.25+08:00"},
                       {"tm", "12:34:56"},
                       {"b1", "0"},
                       {"yr", "2024"},
                       {"nu", ""}};
  RowTextMap text_protocol = common;
  // Only the floating columns differ: the text protocol keeps the server's own text, while the
  // prepared form prints the binary value, so 0.1f widened to double shows as 0.10000000149011612
  // and 1e21 is written out in full.
  text_protocol["fl"] = "0.1";  // the server's own text
  text_protocol["db"] = "1e21";
  RowTextMap prepared = common;
  prepared["fl"] = "0.10000000149011612";
  prepared["db"] = "1000000000000000000000";

  auto t = Texts({});
  ASSERT_TRUE(t.ok()) << t.status.message();
  EXPECT_EQ(t.value(), std::vector<RowTextMap>{text_protocol});
  auto p = Texts({int64_t{1}});
  ASSERT_TRUE(p.ok()) << p.status.message();
  EXPECT_EQ(p.value(), std::vector<RowTextMap>{prepared});
}

// In prepared rows integers are int64. The largest BIGINT UNSIGNED stays a string because it
// exceeds INT64_MAX, BIT(1) is its raw byte, and a NULL column is left out of the map.
TEST_F(ServerRowsTest, TypedValuesInBothProtocols) {
  auto p = Typed({int64_t{1}});
  ASSERT_TRUE(p.ok()) << p.status.message();
  const RowMap& row = p.value().at(0);
  EXPECT_EQ(row.at("ti"), ColumnValue(int64_t{-5}));
  EXPECT_EQ(row.at("si"), ColumnValue(int64_t{65535}));
  EXPECT_EQ(row.at("bu"), ColumnValue(std::string("18446744073709551615")));
  EXPECT_EQ(row.at("fl"), ColumnValue(static_cast<double>(0.1f)));
  EXPECT_EQ(row.at("b1"), ColumnValue(std::string(1, '\0')));
  EXPECT_EQ(row.at("yr"), ColumnValue(int64_t{2024}));
  EXPECT_FALSE(row.contains("nu"));
  EXPECT_EQ(std::get<Timestamp>(row.at("dt")).utc_offset_seconds, 8 * 3600);

  auto t = Typed({});
  ASSERT_TRUE(t.ok());
  // Through the text protocol an integer column stays the bytes the server sent.
  EXPECT_EQ(t.value().at(0).at("ti"), ColumnValue(std::string("-5")));  // bytes in the text protocol
  EXPECT_EQ(t.value().at(0).at("dt"), row.at("dt"));                    // dates are timestamps in both
}

// With 51 rows in the table, each result below is dropped after reading one row, and the next
// query on the same connection must still succeed without the connection being marked broken.
TEST_F(ServerRowsTest, UnreadRowsAreReleasedWithTheResult) {
  for (int i = 0; i < 50; ++i) db_->Exec("insert into kinds (i) values (1)");
  auto c = pool_->Acquire();
  for (const SqlArgs& args : {SqlArgs{}, SqlArgs{int64_t{1}}}) {
    auto rs = RunQuery(*c.value(), args.empty() ? "select * from kinds" : "select * from kinds where ? = 1", args);
    ASSERT_TRUE(rs.ok());
    ASSERT_TRUE(rs.value()->Next());
  }  // each result dropped after one row
  auto again = RunQuery(*c.value(), "select count(*) from kinds", {});
  ASSERT_TRUE(again.ok()) << again.status.message();
  EXPECT_FALSE(c.value()->broken());
}

}  // namespace
}  // namespace hav
