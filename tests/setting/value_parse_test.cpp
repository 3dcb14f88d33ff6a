/*
 * Checks the text parsers for settings: signed and unsigned integers with bases and digit
 * separators, boolean words, durations with units, spans that may be a bare count, and
 * comma-separated lists. Each parser gives an empty optional for rejected text rather than a
 * partial value, so every case compares the whole result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "setting/value_parse.h"

namespace hav {
namespace {

using std::chrono::nanoseconds;

TEST(ParseInt64, AcceptsSignsBasesAndUnderscores) {
  // A leading 0 alone selects octal, so "017" is 1*8+7 = 15 and "0_7" is 7, and an underscore may
  // directly follow a base prefix as in "0x_ff".
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000_000", 1000000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"00", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : good) {
    EXPECT_EQ(ParseInt64(text), std::optional<int64_t>(want)) << text;
  }
  // The range is asymmetric: INT64_MIN parses with its minus sign, but its magnitude alone does
  // not, "0x8000000000000000" is refused rather than wrapping to a negative, and "08" fails
  // because 8 is no octal digit.
  const char* bad[] = {"",
                       "-",
                       "+-1",
                       "1.5",
                       "08",
                       "0b2",
                       "0x",
                       "0xg",
                       "_1",
                       "1_",
                       "1__2",
                       " 1",
                       "1 ",
                       "5s",
                       "1e3",
                       "++1",
                       "0o8",
                       "9223372036854775808",
                       "-9223372036854775809",
                       "0x8000000000000000"};
  for (const char* text : bad) EXPECT_EQ(ParseInt64(text), std::nullopt) << text;
}

TEST(ParseUint64, TakesNoSignAndTheFullUnsignedRange) {
  EXPECT_EQ(ParseUint64("9600"), std::optional<uint64_t>(9600));
  EXPECT_EQ(ParseUint64("0xFFFFFFFFFFFFFFFF"), std::optional<uint64_t>(UINT64_MAX));
  EXPECT_EQ(ParseUint64("+1"), std::nullopt);
  EXPECT_EQ(ParseUint64("-1"), std::nullopt);
  EXPECT_EQ(ParseUint64("18446744073709551616"), std::nullopt);
}

TEST(ParseBool, OnlyTheListedWords) {
  // Each word counts in only three spellings (lower, upper and capitalised), and single letters
  // are taken as t/T and f/F but only lowercase y and n.
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    EXPECT_EQ(ParseBool(w), std::optional<bool>(true)) << w;
  }
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    EXPECT_EQ(ParseBool(w), std::optional<bool>(false)) << w;
  }
  for (const char* w : {"", "enabled", "Y", "N", "tRUE", "yES", "oN", "2", " yes"}) {
    EXPECT_EQ(ParseBool(w), std::nullopt) << w;
  }
}

TEST(ParseDuration, SpansWithUnits) {
  using namespace std::chrono_literals;
  // Units chain as in "1h2m3s4ms", a fraction scales its unit (1.5h is 90min), and two
  // byte-escaped spellings of the micro unit both give 3us.
  const std::pair<const char*, nanoseconds> good[] = {
      {"0", 0ns},
      {"5s", 5s},
      {"1m30s", 90s},
      {"100ms", 100ms},
      {"1.5h", 90min},
      {"-2m", -2min},
      {"+3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"2562047h", 2562047h},
  };
  for (const auto& [text, want] : good) {
    EXPECT_EQ(ParseDuration(text), std::optional<nanoseconds>(want)) << text;
  }
  // A bare number needs a unit unless it is "0". 2562047h is about 9.22337e18 ns and fits signed
  // 64-bit nanoseconds, while 2562048h passes INT64_MAX.
  for (const char* text : {"", "5", "s", ".s", "5 s", "5x", "5sec", "1.5", "-", "2562048h", "9223372036854775808ns"}) {
    EXPECT_EQ(ParseDuration(text), std::nullopt) << text;
  }
}

TEST(ParseSpan, PlainIntegerIsACountOtherwiseASpan) {
  std::optional<SpanValue> plain = ParseSpan("60");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->plain_count);
  // The count is read through span.count(), and plain_count is what tells a bare number from a
  // span.
  EXPECT_EQ(plain->span.count(), 60);
  std::optional<SpanValue> span = ParseSpan("1m");
  ASSERT_TRUE(span);
  EXPECT_FALSE(span->plain_count);
  EXPECT_EQ(span->span, std::chrono::minutes(1));
  EXPECT_FALSE(ParseSpan("soon"));
}

TEST(SplitList, CommaSeparatedTrimmedItems) {
  EXPECT_EQ(SplitList(".jpg, .png ,.gif"), (std::vector<std::string>{".jpg", ".png", ".gif"}));
  EXPECT_EQ(SplitList("one"), (std::vector<std::string>{"one"}));
  // Empty items from doubled or trailing commas are dropped rather than returned as empty strings.
  EXPECT_EQ(SplitList("a,,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitList("").empty());
}

}  // namespace
}  // namespace hav
