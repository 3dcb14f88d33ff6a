// The line syntax of the INI reader: comments, section headers, key lines and
// the three value forms (quoted multi-line, "\" continuation, plain).
#include <string>
#include <string_view>

#include "setting/ini_file.h"
#include "setting/value_parse.h"

namespace hav {
namespace {

// Hands out lines without their "\n" and without a "\r" before it, so files
// with CRLF line ends read like LF files.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}
  bool AtEnd() const { return done_; }
  std::string_view Next() {
    const size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(nl + 1);
      // A text ending in "\n" yields no extra empty last line: "a\nb\n" gives "a", then "b", then
      // AtEnd.
      done_ = rest_.empty();
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
  // Declared after rest_, so it is initialised from the already-set text; an empty text yields no
  // lines at all.
  bool done_ = rest_.empty();
};

Status LineError(std::string_view what, std::string_view line) {
  return Status::Error(std::string(what) + ": " + std::string(TrimSpace(line)));
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Result<std::string> SectionName(std::string_view line) {
  // The last "]" closes the header: "[a]b]" names "a]b", and any text after it, as in "[x] note",
  // is ignored.
  const size_t close = line.rfind(']');
  if (close == std::string_view::npos) return Result<std::string>::Fail(LineError("unclosed section", line));
  std::string_view name = TrimSpace(line.substr(1, close - 1));
  if (name.empty()) return Result<std::string>::Fail(LineError("empty section name", line));
  return {std::string(name), {}};
}

struct KeyName {
  std::string name;
  size_t value_start = 0;  // just after the delimiter
};

Result<KeyName> QuotedKeyName(std::string_view line, std::string_view quote) {
  // The closing quote is searched for after the opening one, so a triple quote never closes on its
  // own opening characters.
  const size_t close = line.find(quote, quote.size());
  if (close == std::string_view::npos) return Result<KeyName>::Fail(LineError("missing closing key quote", line));
  std::string_view name = TrimSpace(line.substr(quote.size(), close - quote.size()));
  // Only blanks may stand between the closing quote and the delimiter.
  size_t delim = close + quote.size();
  while (delim < line.size() && IsIniSpace(line[delim])) ++delim;
  // Only blanks may follow the closing quote: "\"a b\" = 1" is accepted, "\"a\"x=1" is not.
  if (delim == line.size() || (line[delim] != '=' && line[delim] != ':')) {
    return Result<KeyName>::Fail(LineError("key-value delimiter not found", line));
  }
  // Runs after the delimiter test, so an empty quoted key with no delimiter reports the delimiter
  // error.
  if (name.empty()) return Result<KeyName>::Fail(LineError("empty key name", line));
  return {KeyName{std::string(name), delim + 1}, {}};
}

// The line starts with its first non-blank character.
Result<KeyName> ReadKeyName(std::string_view line) {
  if (StartsWith(line, "\"\"\"")) return QuotedKeyName(line, "\"\"\"");
  if (StartsWith(line, "\"")) return QuotedKeyName(line, "\"");
  if (StartsWith(line, "`")) return QuotedKeyName(line, "`");
  // An unquoted key ends at the first "=" or ":", so "a:b=c" gives key "a" and value "b=c".
  const size_t delim = line.find_first_of("=:");
  if (delim == std::string_view::npos) return Result<KeyName>::Fail(LineError("key-value delimiter not found", line));
  std::string_view name = TrimSpace(line.substr(0, delim));
  if (name.empty()) return Result<KeyName>::Fail(LineError("empty key name", line));
  return {KeyName{std::string(name), delim + 1}, {}};
}

// From the opening quote to the last matching quote, possibly lines later;
// the text is kept as it stands, line breaks included.
Result<std::string> ReadQuotedValue(std::string_view value, std::string_view quote, std::string_view key_line,
                                    LineCursor& lines) {
  std::string_view body = value.substr(quote.size());
  // The last quote on the line closes the value, and the text after it is dropped: """a""" b
  // """c""" gives a""" b """c.
  const size_t close = body.rfind(quote);
  if (close != std::string_view::npos) return {std::string(body.substr(0, close)), {}};
  std::string out(body);
  // Later lines are appended untrimmed after a "\n". If the text ends before a closing quote, the
  // error names the key line.
  while (!lines.AtEnd()) {
    out += '\n';
    std::string_view next = lines.Next();
    const size_t end = next.rfind(quote);
    if (end != std::string_view::npos) {
      out.append(next.substr(0, end));
      return {std::move(out), {}};
    }
    out.append(next);
  }
  return Result<std::string>::Fail(LineError("missing closing value quote", key_line));
}

// head is the trimmed first line without its "\"; following lines are
// trimmed and appended while the joined text ends in "\".
std::string ReadContinuedValue(std::string_view head, LineCursor& lines) {
  std::string out(head);
  while (!lines.AtEnd()) {
    std::string_view next = TrimSpace(lines.Next());
    if (next.empty()) break;
    out.append(next);
    // The blank before a "\" is kept, while later lines are trimmed. Lines "k = a \", "  b \", "c"
    // give "a b c".
    if (out.back() != '\\') break;
    out.pop_back();
  }
  return out;
}

bool EnclosedIn(std::string_view s, char quote) {
  // Exactly one quote at each end and none inside, so "\"a\"b\"" keeps its quotes.
  return s.size() >= 2 && s.front() == quote && s.back() == quote && s.find(quote, 1) == s.size() - 1;
}

std::string PlainValue(std::string_view value) {
  // A "#" or ";" cuts the value even inside quotes: "\"a#b\"" becomes "\"a", which is then not
  // enclosed and stays as it is.
  value = TrimSpace(value.substr(0, value.find_first_of("#;")));
  if (EnclosedIn(value, '"') || EnclosedIn(value, '\'')) value = value.substr(1, value.size() - 2);
  return std::string(value);
}

Result<std::string> ReadValue(std::string_view raw, std::string_view key_line, LineCursor& lines) {
  // Only the left is trimmed before the openers are tested, so a multi-line value keeps the rest
  // of its first line. A single double quote is not an opener and goes to PlainValue.
  std::string_view value = TrimLeftSpace(raw);
  if (StartsWith(value, "\"\"\"")) return ReadQuotedValue(value, "\"\"\"", key_line, lines);
  if (StartsWith(value, "`")) return ReadQuotedValue(value, "`", key_line, lines);
  value = TrimSpace(value);
  // The continuation test comes before comment cutting, so in "a ; x \" the "; x" stays in the
  // value.
  if (!value.empty() && value.back() == '\\') {
    value.remove_suffix(1);
    return {ReadContinuedValue(value, lines), {}};
  }
  return {PlainValue(value), {}};
}

Status ReadKeyLine(std::string_view line, LineCursor& lines, IniSection& section) {
  Result<KeyName> key = ReadKeyName(line);
  if (!key.ok()) return key.status;
  Result<std::string> value = ReadValue(line.substr(key.value().value_start), line, lines);
  if (!value.ok()) return value.status;
  section.Set(std::move(key.value().name), std::move(value.value()));
  return {};
}

std::string_view SkipByteOrderMark(std::string_view text) {
  // Only a byte order mark at the very start is skipped.
  return StartsWith(text, "\xEF\xBB\xBF") ? text.substr(3) : text;
}

}  // namespace

Result<IniFile> ParseIni(std::string_view text) {
  Result<IniFile> out;
  IniFile& file = out.value();
  // The IniFile constructor already made DEFAULT, so this returns its index, and keys before the
  // first header land there.
  size_t current = file.AddSection(IniFile::kDefaultSection);
  LineCursor lines(SkipByteOrderMark(text));
  while (!lines.AtEnd()) {
    // Only the left is trimmed: a comment mark must be the first non-blank character, and key
    // lines keep their trailing text for ReadValue.
    std::string_view line = TrimLeftSpace(lines.Next());
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      Result<std::string> name = SectionName(line);
      if (!name.ok()) return Result<IniFile>::Fail(name.status);
      current = file.AddSection(name.value());
      continue;
    }
    // ReadKeyLine may take further lines from the cursor for multi-line values, so the loop
    // resumes after them.
    Status st = ReadKeyLine(line, lines, file.section(current));
    if (!st.ok()) return Result<IniFile>::Fail(st);
  }
  return out;
}

}  // namespace hav
