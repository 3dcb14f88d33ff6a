/*
 * Holds the parsed INI data and turns raw values into resolved ones. An IniFile keeps its sections
 * in a vector searched by name, and each IniSection keeps its entries in order of first appearance
 * plus a map from key to entry index. Value finds the raw text and passes it to ResolveReferences,
 * which keeps substituting the leftmost %(name)s reference from the same section or DEFAULT.
 * LoadIniFile reads the whole file into memory and hands the text to ParseIni.
 */
#include "setting/ini_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace hav {

const std::string* IniSection::Find(std::string_view key) const {
  // The std::less<> comparator lets a string_view be looked up without building a std::string.
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

void IniSection::Set(std::string key, std::string value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].value = std::move(value);
    return;
  }
  // The map must be filled before push_back: entries_.size() is then the new entry's index, and
  // key is copied here before it is moved into the entry.
  index_.emplace(key, entries_.size());
  entries_.push_back(IniEntry{std::move(key), std::move(value)});
}

size_t IniFile::AddSection(std::string_view name) {
  // A repeated section header returns the existing index, so the keys of both blocks merge into
  // one section.
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].name() == name) return i;
  }
  sections_.emplace_back(std::string(name));
  return sections_.size() - 1;
}

const IniSection* IniFile::FindSection(std::string_view name) const {
  for (const IniSection& s : sections_) {
    // The pointer aims into sections_, so a later AddSection that grows the vector makes it
    // dangle.
    if (s.name() == name) return &s;
  }
  return nullptr;
}

std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
  const IniSection* sec = FindSection(section);
  const std::string* raw = sec ? sec->Find(key) : nullptr;
  if (!raw) return std::nullopt;
  return ResolveReferences(*this, *sec, key, *raw);
}

namespace {

constexpr int kMaxReferenceRounds = 99;
// A reference that names itself through DEFAULT, or two that name each other
// twice, grow the value in every round; past this size expansion stops.
constexpr size_t kMaxResolvedSize = size_t{1} << 20;

struct Reference {
  std::string_view token;  // "%(name)s"
  std::string_view name;
};

// The leftmost "%(" name ")s", the name being one or more characters up to
// the first ")".
std::optional<Reference> FindReference(std::string_view text) {
  // A "%(" with an empty name or no "s" after its ")" is skipped and the search goes on; "%()s
  // %(a)s" yields "%(a)s". No ")" after a start means no later start can close either.
  for (size_t start = text.find("%("); start != std::string_view::npos; start = text.find("%(", start + 1)) {
    const size_t close = text.find(')', start + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > start + 2 && close + 1 < text.size() && text[close + 1] == 's') {
      return Reference{text.substr(start, close + 2 - start), text.substr(start + 2, close - start - 2)};
    }
  }
  return std::nullopt;
}

size_t CountOccurrences(std::string_view text, std::string_view token) {
  size_t n = 0;
  // Counts non-overlapping matches, the same ones ReplaceAll replaces.
  for (size_t p = text.find(token); p != std::string_view::npos; p = text.find(token, p + token.size())) ++n;
  return n;
}

std::string ReplaceAll(std::string_view text, std::string_view token, std::string_view with) {
  std::string out;
  size_t from = 0;
  // The search resumes after each insertion, so references inside the inserted text are left for
  // the next round.
  for (size_t p = text.find(token); p != std::string_view::npos; p = text.find(token, from)) {
    out.append(text.substr(from, p - from)).append(with);
    from = p + token.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string ResolveReferences(const IniFile& file, const IniSection& section, std::string_view key, std::string value) {
  const IniSection* defaults = file.FindSection(IniFile::kDefaultSection);
  for (int round = 0; round < kMaxReferenceRounds; ++round) {
    std::optional<Reference> ref = FindReference(value);
    if (!ref) break;
    // In DEFAULT itself the self-exclusion fails, because the fallback below finds the key again;
    // that is the growth the size cap stops.
    const std::string* target = ref->name != key ? section.Find(ref->name) : nullptr;
    if (!target && defaults) target = defaults->Find(ref->name);
    // An unknown name ends all expansion: in "%(x)s/%(a)s" with x defined nowhere, %(a)s stays
    // unresolved too.
    if (!target) break;
    const size_t count = CountOccurrences(value, ref->token);
    // Predicts the size after replacing every occurrence, and only when the replacement is longer
    // than the token.
    if (target->size() > ref->token.size() &&
        value.size() + count * (target->size() - ref->token.size()) > kMaxResolvedSize) {
      break;
    }
    value = ReplaceAll(value, ref->token, *target);
  }
  return value;
}

Result<IniFile> LoadIniFile(const std::string& path) {
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, Closer> f(std::fopen(path.c_str(), "rb"));
  // errno is read straight after fopen, before any other call can change it.
  if (!f) return Result<IniFile>::Fail("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get())) return Result<IniFile>::Fail("read " + path + ": " + std::strerror(errno));
  return ParseIni(text);
}

}  // namespace hav
