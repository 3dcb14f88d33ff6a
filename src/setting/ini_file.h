// INI reader for conf/app.ini: sections, keys, the value forms and %(name)s
// references, over a text with no file or process access of its own (plus a
// small file loader). Used by the settings loader and the configuration check.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace hav {

// One key as written: the value after its form (quotes, continuation, inline
// comment) was applied, references not yet resolved.
struct IniEntry {
  std::string key;
  std::string value;
};

class IniSection {
 public:
  explicit IniSection(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Keys in the order of their first appearance.
  const std::vector<IniEntry>& entries() const { return entries_; }
  // The value as written, or nullptr when the key is absent.
  const std::string* Find(std::string_view key) const;
  // A repeated key keeps its place and takes the later value.
  void Set(std::string key, std::string value);

 private:
  std::string name_;
  std::vector<IniEntry> entries_;
  std::map<std::string, size_t, std::less<>> index_;
};

class IniFile {
 public:
  // Keys before the first section header belong here; nothing maps onto it.
  static constexpr std::string_view kDefaultSection = "DEFAULT";

  IniFile() { sections_.emplace_back(std::string(kDefaultSection)); }

  // Index of the named section, created empty when new.
  size_t AddSection(std::string_view name);
  IniSection& section(size_t index) { return sections_[index]; }
  const IniSection* FindSection(std::string_view name) const;
  const std::vector<IniSection>& sections() const { return sections_; }

  // The key's value with references resolved, or nullopt when the section or
  // the key is absent.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

 private:
  std::vector<IniSection> sections_;
};

// Reads the whole syntax; the first error ends the reading. Error texts:
// "unclosed section: %s", "empty section name: %s",
// "key-value delimiter not found: %s", "empty key name: %s",
// "missing closing key quote: %s", "missing closing value quote: %s",
// with %s the offending line without surrounding white space.
Result<IniFile> ParseIni(std::string_view text);

// Reads and parses a file; "open <path>: <reason>" when it cannot be read.
Result<IniFile> LoadIniFile(const std::string& path);

// Replaces %(name)s references in value, which belongs to key in section:
// the same section first (not the key itself), then DEFAULT; at most 99
// rounds, stopping at a name found nowhere.
std::string ResolveReferences(const IniFile& file, const IniSection& section, std::string_view key, std::string value);

}  // namespace hav
