// The service log of a test read back: its lines without the
// "[YYYY/MM/DD hh:mm:ss] " stamp the log puts at the head of each record.
// Used by the fixtures of the workers that write the log.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace hav::testing {

// One entry a line of `text`, each with its line ending, the stamp at its head
// removed; a line without a stamp stays as it is.
inline std::vector<std::string> UnstampedLines(const std::string& text) {
  static const std::regex stamp(R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] )");
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t newline = text.find('\n', pos);
    const size_t end = newline == std::string::npos ? text.size() : newline + 1;
    out.push_back(std::regex_replace(text.substr(pos, end - pos), stamp, "", std::regex_constants::format_first_only));
    pos = end;
  }
  return out;
}

// The records of the log file at `path`, line by line, without their stamps.
inline std::vector<std::string> LogRecords(const std::string& path) { return UnstampedLines(ReadFileText(path)); }

// The whole log file at `path` without the stamps.
inline std::string UnstampedLog(const std::string& path) {
  std::string out;
  for (const std::string& line : LogRecords(path)) out += line;
  return out;
}

}  // namespace hav::testing
