// Row conversion over fixed result sets: the kind table, NULLs, duplicate
// column names and the error paths.
#include "db/row_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/db_test_support.h"
#include "util/local_time.h"

namespace hav {
namespace {

using testing::VectorResultSet;

// Values come out in their shortest round-tripping digits and never in exponent form. 1e21 is
// written in full, and 1e-7 as 0.0000001.
TEST(FormatFloatPlain, ShortestRoundTripWithoutExponent) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.5, "1.5"},
      {100, "100"},
      {1e21, "1000000000000000000000"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.1, "0.1"},
      {-123.4, "-123.4"},
      {0, "0"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {-32768, "-32768"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatPlain(c.v), c.want) << c.want;
}

// Each raw kind maps to a typed value and a text form. A float is widened to double, and times are
// written in RFC 3339 with the +08:00 offset of the XYZ-8 zone. A zero fraction is dropped, and a
// quarter second is written as .25.
TEST(ValueConversion, KindTable) {
  testing::UseZone("XYZ-8");
  Timestamp whole = LocalTimestamp({2022, 10, 7, 16, 6, 30, 0});
  Timestamp frac = LocalTimestamp({2022, 10, 7, 16, 6, 30, 250'000'000});
  struct Case {
    RawValue raw;
    ColumnValue typed;
    std::string text;
  } cases[] = {
      {int64_t{-42}, int64_t{-42}, "-42"},
      {int64_t{7}, int64_t{7}, "7"},
      {0.1f, static_cast<double>(0.1f), "0.10000000149011612"},
      {2.5, 2.5, "2.5"},
      {RawBytes{"abc"}, std::string("abc"), "abc"},
      {RawBytes{std::string(1, '\0')}, std::string(1, '\0'), "0"},
      {RawBytes{std::string("\0\0", 2)}, std::string("\0\0", 2), std::string("\0\0", 2)},
      {RawBytes{""}, std::string(""), ""},
      {RawBytes{"18446744073709551615"}, std::string("18446744073709551615"), "18446744073709551615"},
      {whole, whole, "2022-10-07T16:06:30+08:00"},
      {frac, frac, "2022-10-07T16:06:30.25+08:00"},
  };
  for (const Case& c : cases) {
    auto typed = reflect2object(c.raw);
    ASSERT_TRUE(typed.ok()) << c.text;
    EXPECT_EQ(typed.value(), c.typed) << c.text;
    auto text = value2String(c.raw);
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(text.value(), c.text);
  }
}

TEST(ValueConversion, UnsupportedKindIsAnError) {
  RawValue raw = RawUnsupported{"mysql field type 17"};
  // Both flavours put the same prefix before the unsupported kind's description.
  EXPECT_EQ(reflect2object(raw).status.message(), "Unsupported struct type mysql field type 17");
  EXPECT_EQ(value2String(raw).status.message(), "Unsupported struct type mysql field type 17");
}

TEST(RowConversion, NullsAndDuplicateColumns) {
  // Columns a, b, a: the later "a" wins unless it is NULL (typed flavour).
  VectorResultSet typed_rs({"a", "b", "a"},
                           {{int64_t{1}, std::monostate{}, std::monostate{}}, {int64_t{2}, RawBytes{"x"}, int64_t{3}}});
  // In the typed flavour a NULL is left out and never overwrites, so row 1 keeps a=1 and has no b.
  // In row 2 the later a, 3, replaces the earlier 2.
  auto typed = rows2mapObjects(typed_rs);
  ASSERT_TRUE(typed.ok());
  ASSERT_EQ(typed.value().size(), 2u);
  EXPECT_EQ(typed.value()[0], (RowMap{{"a", int64_t{1}}}));
  EXPECT_EQ(typed.value()[1], (RowMap{{"a", int64_t{3}}, {"b", std::string("x")}}));

  VectorResultSet text_rs({"a", "b", "a"}, {{int64_t{1}, std::monostate{}, std::monostate{}}});
  // The text flavour keeps NULLs as empty strings. The later NULL "a" therefore overwrites 1 with
  // "".
  auto text = rows2Strings(text_rs);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), (std::vector<RowTextMap>{{{"a", ""}, {"b", ""}}}));
}

TEST(RowConversion, NoRowsGiveEmptyListAndNoError) {
  VectorResultSet rs({"a"}, {});
  auto rows = rows2mapObjects(rs);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows.value().empty());
}

TEST(RowConversion, FailuresEndTheWholeReading) {
  // A bad value in row 2 drops row 1 as well.
  VectorResultSet bad_value({"a"}, {{int64_t{1}}, {RawUnsupported{"T"}}});
  EXPECT_EQ(rows2mapObjects(bad_value).status.message(), "Unsupported struct type T");
  VectorResultSet bad_text({"a"}, {{int64_t{1}}, {RawUnsupported{"T"}}});
  EXPECT_FALSE(rows2Strings(bad_text).ok());
  // A fetch that fails part-way is not mistaken for the end of the rows.
  VectorResultSet lost({"a"}, {{int64_t{1}}}, Status::Error("Lost connection"));
  EXPECT_EQ(rows2mapObjects(lost).status.message(), "Lost connection");
  VectorResultSet no_columns({"a"}, {{int64_t{1}}}, {}, Status::Error("no columns"));
  EXPECT_EQ(rows2Strings(no_columns).status.message(), "no columns");
}

TEST(ArgFromColumn, PassesValuesBackUnchanged) {
  // Each column kind comes back as the argument alternative of the same type and value, including
  // an unsigned one.
  EXPECT_EQ(ArgFromColumn(ColumnValue(int64_t{12})), SqlArg(int64_t{12}));
  EXPECT_EQ(ArgFromColumn(ColumnValue(std::string("12"))), SqlArg(std::string("12")));
  EXPECT_EQ(ArgFromColumn(ColumnValue(uint64_t{7})), SqlArg(uint64_t{7}));
}

}  // namespace
}  // namespace hav
