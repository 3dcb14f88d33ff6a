/*
 * Writes console text under the mutex, either to the FILE* and flushed at once, or appended to the
 * in-memory capture when no file was given.
 */
#include "util/console.h"

namespace hav {

void Console::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  if (file_) {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  } else {
    captured_.append(text);
  }
}

std::string Console::Captured() const {
  std::lock_guard lock(mu_);
  return captured_;
}

std::string ToText(std::string_view s) { return std::string(s); }
std::string ToText(const std::string& s) { return s; }
std::string ToText(const char* s) { return s; }

}  // namespace hav
