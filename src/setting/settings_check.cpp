// The configuration check: keys no record knows and values their field
// cannot read, which the loader would otherwise skip without a word.
#include <cstdint>
#include <limits>

#include "setting/settings_map.h"
#include "setting/value_parse.h"

namespace hav {
namespace {

constexpr std::string_view kLowBitsUsed = "out of the 32-bit range; only the low 32 bits are used";

// Line breaks of multi-line values are shown as "\n" to keep one line per finding.
std::string OneLine(std::string_view value) {
  // Only "\n" is rewritten; a "\r" or any other character passes through unchanged.
  std::string out;
  for (char c : value) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const KnownKey* FindKnown(const std::vector<KnownKey>& keys, std::string_view name) {
  for (const KnownKey& k : keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace

// An empty value and text or list fields never yield a finding. An int is first read as 64-bit so
// that an out-of-range value like 4294967297 can be told apart from text that is no number.
std::string ValueProblem(FieldType type, std::string_view value) {
  if (value.empty()) return {};
  switch (type) {
    case FieldType::kText:
    case FieldType::kList: return {};
    case FieldType::kInt: {
      std::optional<int64_t> v = ParseInt64(value);
      if (!v) return "not an integer; ignored";
      if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
        return std::string(kLowBitsUsed);
      }
      return {};
    }
    // Both branches become const char*, and the empty one turns into an empty std::string, meaning
    // no problem.
    case FieldType::kInt64: return ParseInt64(value) ? "" : "not a 64-bit integer; ignored";
    case FieldType::kUint: {
      std::optional<uint64_t> v = ParseUint64(value);
      if (!v) return "not an unsigned integer; ignored";
      return *v > std::numeric_limits<uint32_t>::max() ? std::string(kLowBitsUsed) : "";
    }
    case FieldType::kBool: return ParseBool(value) ? "" : "not a bool; ignored";
    case FieldType::kSpan: return ParseSpan(value) ? "" : "not a time span; ignored";
  }
  return {};
}

std::vector<std::string> CheckSettings(const IniFile& file) {
  std::vector<std::string> lines;
  for (const IniSection& section : file.sections()) {
    // DEFAULT is skipped: its keys serve only as reference targets and are never checked.
    if (section.name() == IniFile::kDefaultSection) continue;
    const std::vector<KnownKey> known = KnownKeys(section.name());
    const std::string where = "[" + section.name() + "] ";
    for (const IniEntry& entry : section.entries()) {
      const KnownKey* key = FindKnown(known, entry.key);
      if (!key) {
        lines.push_back(where + entry.key + ": unknown key");
        continue;
      }
      // The value is judged after references are resolved, so "Port = %(p)s" is checked by what p
      // holds.
      const std::string value = file.Value(section.name(), entry.key).value_or("");
      const std::string problem = ValueProblem(key->type, value);
      // Findings follow section order, then key order within each section, one line per finding.
      if (!problem.empty()) lines.push_back(where + entry.key + " = " + OneLine(value) + ": " + problem);
    }
  }
  return lines;
}

}  // namespace hav
