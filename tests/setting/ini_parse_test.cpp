/*
 * Tests ParseIni and reference replacement through one probe, ValueIn, which turns any outcome (a
 * value, a missing key or an error) into a string, so each case is a single comparison. A named
 * table of one-key texts pins how keys, delimiters, comments, quotes, continuations, line ends and
 * section headers are read. Separate tests cover the DEFAULT section, repeated keys, error
 * messages, and %(name)s replacement with its round and size limits. A seeded random test then
 * also sends every text that parses through MapSections and CheckSettings.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "setting/ini_file.h"
#include "setting/settings_map.h"

namespace hav {
namespace {

// Value of key in section after parsing text, or "<absent>" / "<error: ...>".
std::string ValueIn(const std::string& text, const std::string& section, const std::string& key) {
  // A failed parse becomes a string instead of an assertion, so error cases and value cases can
  // share one table of expected strings.
  Result<IniFile> file = ParseIni(text);
  if (!file.ok()) return "<error: " + file.status.message() + ">";
  // value_or turns both a missing section and a missing key into "<absent>", as the two
  // case-sensitivity rows show.
  return file.value().Value(section, key).value_or("<absent>");
}

struct FormCase {
  const char* name;
  const char* text;  // the file, key "k" in section "s"
  const char* want;
};

class ValueForms : public testing::TestWithParam<FormCase> {};

// The rows show that a trailing backslash joins the next line with that line's leading blanks
// dropped ("a \" then " b" gives "a b"), and the joined value keeps #, ; and quotes. A single-line
// value is cut at # or ; before one pair of plain quotes is removed, so "a#b" keeps only its
// opening quote. Backquoted and triple-quoted text keeps # and ; and may span lines.
TEST_P(ValueForms, ReadAsWritten) { EXPECT_EQ(ValueIn(GetParam().text, "s", "k"), GetParam().want); }

// Each instance is named after FormCase::name, so names must be unique, valid identifiers, and a
// failing row is reported by that name.
INSTANTIATE_TEST_SUITE_P(
    Ini, ValueForms,
    testing::Values(
        FormCase{"EqualsDelimiter", "[s]\nk = v\n", "v"}, FormCase{"ColonDelimiter", "[s]\nk: v\n", "v"},
        FormCase{"KeyEndsAtFirstDelimiter", "[s]\nk = a=b:c\n", "a=b:c"},
        FormCase{"ColonBeforeEquals", "[s]\nk:x=1\n", "x=1"},
        FormCase{"SurroundingBlanksTrimmed", "[s]\n   k   =  \t v w \t \n", "v w"},
        FormCase{"EmptyValue", "[s]\nk =\n", ""}, FormCase{"BlankValue", "[s]\nk =    \n", ""},
        FormCase{"LaterKeyWins", "[s]\nk = 1\nk = 2\n", "2"},
        FormCase{"InlineHashComment", "[s]\nk = abc # note\n", "abc"},
        FormCase{"InlineSemicolonComment", "[s]\nk = abc;def\n", "abc"},
        FormCase{"CommentOnlyValue", "[s]\nk = # nothing\n", ""},
        FormCase{"DoubleQuotesRemoved", "[s]\nk = \" a b \"\n", " a b "},
        FormCase{"SingleQuotesRemoved", "[s]\nk = 'x'\n", "x"},
        FormCase{"InnerQuoteKeepsQuotes", "[s]\nk = \"a\"b\"\n", "\"a\"b\""},
        FormCase{"LoneQuoteKept", "[s]\nk = \"\n", "\""}, FormCase{"MixedQuotesKept", "[s]\nk = 'x\"\n", "'x\""},
        FormCase{"OnlyOnePairRemoved", "[s]\nk = \"'x'\"\n", "'x'"},
        FormCase{"QuotedHashStillComment", "[s]\nk = \"a#b\"\n", "\"a"},
        FormCase{"BackquotedKeepsHash", "[s]\nk = `pa#ss;word`\n", "pa#ss;word"},
        FormCase{"BackquoteToLastBackquote", "[s]\nk = `a`b` tail\n", "a`b"},
        FormCase{"TripleQuoteKeepsEverything", "[s]\nk = \"\"\" a # b \"\"\"\n", " a # b "},
        FormCase{"BackquoteMultiLine", "[s]\nk = `line1\n  line2 ; x\nend` ignored\nj = 2\n",
                 "line1\n  line2 ; x\nend"},
        FormCase{"TripleQuoteMultiLine", "[s]\nk = \"\"\"one\n[not a section]\n\"\"\"\n", "one\n[not a section]\n"},
        FormCase{"Continuation", "[s]\nk = ab\\\n   cd  \n", "abcd"},
        FormCase{"ContinuationRepeats", "[s]\nk = a \\\n b\\\n c\\\n d\n", "a bcd"},
        FormCase{"ContinuationStopsAtEmptyLine", "[s]\nk = a\\\n\nj = 1\n", "a"},
        FormCase{"ContinuationStopsAtEndOfFile", "[s]\nk = a\\", "a"},
        FormCase{"ContinuationKeepsCommentsAndQuotes", "[s]\nk = \"x # y\\\n;z\"\n", "\"x # y;z\""},
        FormCase{"ContinuationTakesAnyLine", "[s]\nk = a\\\n[t]\n", "a[t]"},
        FormCase{"CrLfLineEnds", "[s]\r\nk = v\r\nj = w\r\n", "v"},
        FormCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF[s]\nk = v\n", "v"},
        FormCase{"QuotedKeyHoldsDelimiters", "[s]\n\"a=b:c\" = v\nk = %(a=b:c)s\n", "v"},
        FormCase{"BackquotedKey", "[s]\n`k` = v\n", "v"}, FormCase{"TripleQuotedKey", "[s]\n\"\"\"k\"\"\" : v\n", "v"},
        FormCase{"SectionToLastBracket", "[s]x]\nk = in\n[s]\nk = out\n", "out"},
        FormCase{"SectionNameTrimmed", "[ s ]\nk = v\n", "v"},
        FormCase{"SectionsMerge", "[s]\nk = 1\n[t]\nk = 2\n[s]\nj = 3\n", "1"},
        FormCase{"CommentLines", "[s]\n# k = 1\n  ; k = 2\nk = 3\n", "3"},
        FormCase{"KeysAreCaseSensitive", "[s]\nK = 1\n", "<absent>"},
        FormCase{"SectionsAreCaseSensitive", "[S]\nk = 1\n", "<absent>"}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Value never falls back from a named section to DEFAULT; only %(name)s references do that.
TEST(Ini, KeysBeforeFirstSectionGoToDefault) {
  EXPECT_EQ(ValueIn("k = top\n[s]\nj = 1\n", "DEFAULT", "k"), "top");
  EXPECT_EQ(ValueIn("[DEFAULT]\nk = named\n", "DEFAULT", "k"), "named");
  EXPECT_EQ(ValueIn("k = top\n[s]\n", "s", "k"), "<absent>");  // no inheritance by mapping
}

// Assigning a key again overwrites its value in place: two entries remain and a stays first.
TEST(Ini, RepeatedKeyKeepsItsFirstPlace) {
  Result<IniFile> file = ParseIni("[s]\na = 1\nb = 2\na = 3\n");
  ASSERT_TRUE(file.ok());
  const auto& entries = file.value().FindSection("s")->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "a");
  EXPECT_EQ(entries[0].value, "3");
}

struct ErrorCase {
  const char* text;
  const char* message;
};

// Each message is a reason plus the offending line, with its outer blanks and carriage return
// removed. For a value quote left open, the message names the line where the quote opened.
TEST(Ini, SyntaxErrorsNameTheLine) {
  const ErrorCase cases[] = {
      {"[comm\nPortName = x\n", "unclosed section: [comm"},
      {"[s]\n  PortName /dev/ttyUSB0  \r\n", "key-value delimiter not found: PortName /dev/ttyUSB0"},
      {"[s]\n = value\n", "empty key name: = value"},
      {"[s]\n:value\n", "empty key name: :value"},
      {"[s]\n\"\" = value\n", "empty key name: \"\" = value"},
      {"[s]\n\"open = value\n", "missing closing key quote: \"open = value"},
      {"[s]\n\"k\" junk = value\n", "key-value delimiter not found: \"k\" junk = value"},
      {"[s]\nk = `never closed\nmore\n", "missing closing value quote: k = `never closed"},
      {"[ ]\n", "empty section name: [ ]"},
      {"[s]\nok = 1\nbad line\nk = `x`\n", "key-value delimiter not found: bad line"},
  };
  for (const ErrorCase& c : cases) {
    Result<IniFile> file = ParseIni(c.text);
    EXPECT_FALSE(file.ok()) << c.text;
    EXPECT_EQ(file.status.message(), c.message);
  }
}

TEST(Ini, EmptyAndCommentOnlyTextsParse) {
  for (const char* text : {"", "\n\n", "# only\n; comments\n", "   \t\n"}) {
    Result<IniFile> file = ParseIni(text);
    ASSERT_TRUE(file.ok()) << text;
    // A parsed file holds one section even when the text has no key or header.
    EXPECT_EQ(file.value().sections().size(), 1u);
  }
}

TEST(IniReferences, ResolveInSectionThenDefault) {
  const std::string text =
      "root = /opt/hav\n"
      "name = default-name\n"
      "[s]\n"
      "name = own\n"
      "dir = %(root)s/data\n"
      "both = %(name)s+%(root)s\n"
      "self = %(self)s!\n"
      "name2 = %(name)s\n"
      "nested = %(dir)s/x\n"
      "missing = %(nowhere)s and %(root)s\n"
      "twice = %(root)s%(root)s\n"
      "notref = %(root) s %() s %root)s\n";
  EXPECT_EQ(ValueIn(text, "s", "dir"), "/opt/hav/data");
  EXPECT_EQ(ValueIn(text, "s", "both"), "own+/opt/hav");
  EXPECT_EQ(ValueIn(text, "s", "nested"), "/opt/hav/data/x");
  // One unresolved reference leaves the whole value as written, including the %(root)s that
  // resolves in other values.
  EXPECT_EQ(ValueIn(text, "s", "missing"), "%(nowhere)s and %(root)s");
  EXPECT_EQ(ValueIn(text, "s", "twice"), "/opt/hav/opt/hav");
  EXPECT_EQ(ValueIn(text, "s", "notref"), "%(root) s %() s %root)s");
  // A key naming itself takes the default section's key of that name.
  EXPECT_EQ(ValueIn("self = base\n[s]\nself = %(self)s!\n", "s", "self"), "base!");
  // With none there, the reference stays.
  EXPECT_EQ(ValueIn(text, "s", "self"), "%(self)s!");
}

TEST(IniReferences, ReplacementStopsAfter99Rounds) {
  // Each round adds one "+": 99 rounds leave the reference once more.
  const std::string value = ValueIn("loop = +%(loop)s\n[s]\nk = %(loop)s\n", "s", "k");
  // Round 1 gives +%(loop)s, so round 99 leaves 99 plus signs before the reference, spelled here
  // as 98 plus the literal +%(loop)s.
  EXPECT_EQ(value, std::string(98, '+') + "+%(loop)s");
}

TEST(IniReferences, DoublingReferencesStopAtASizeLimitInsteadOfExhaustingMemory) {
  // a and b each expand to two copies of the other, so the text doubles every round. Only a size
  // cap keeps the result within 1 MiB, and the capped value still holds a reference.
  const std::string value = ValueIn("[s]\na = %(b)s%(b)s\nb = %(a)s%(a)s\nk = %(a)s\n", "s", "k");
  EXPECT_LE(value.size(), size_t{1} << 20);
  EXPECT_NE(value.find("%("), std::string::npos);
}

// Random texts made of the syntax's own characters: every text either parses
// or gives an error, and everything built on a parsed file stays in bounds.
TEST(Ini, RandomSyntaxSoupNeverBreaksTheReaderOrTheMapper) {
  static constexpr std::string_view kAlphabet = "[]=:\"`'#;\\%()skK \t\n\r0x_1-comserverPortName";
  // A fixed seed replays the same 4000 texts on every run, so a failure reproduces.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<size_t> length(0, 160);
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += kAlphabet[pick(rng)];
    Result<IniFile> file = ParseIni(text);
    if (!file.ok()) {
      EXPECT_FALSE(file.status.message().empty());
      continue;
    }
    ++parsed;
    for (const IniSection& section : file.value().sections()) {
      for (const IniEntry& entry : section.entries()) {
        EXPECT_TRUE(file.value().Value(section.name(), entry.key).has_value());
      }
    }
    Settings settings;
    // The results are not inspected; mapping and checking only have to return for any parsed file.
    MapSections(file.value(), settings);
    CheckSettings(file.value());
  }
  // Requiring more than 100 successes keeps the test from passing when nearly every random text is
  // rejected.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace hav
