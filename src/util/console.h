// Standard output and standard error of the service. Each call writes one
// whole line (or text) under a lock, so lines of concurrent tasks never mix.
// Tests construct a Console over a temporary FILE* or capture it in memory.
#pragma once

#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace hav {

class Console {
 public:
  explicit Console(FILE* f) : file_(f) {}
  // In-memory console for tests.
  Console() = default;

  // Writes the text as it is (callers add the line break).
  void Write(std::string_view text);
  // One line from a format ("{}" placeholders) and values, then "\n".
  template <class... Args>
  void Line(fmt::format_string<Args...> f, Args&&... args);
  // Values separated by single blanks, then "\n".
  template <class... Ts>
  void Println(const Ts&... values);

  // Everything written so far (in-memory console only).
  std::string Captured() const;

 private:
  mutable std::mutex mu_;
  FILE* file_ = nullptr;
  std::string captured_;
};

std::string ToText(std::string_view s);
std::string ToText(const std::string& s);
std::string ToText(const char* s);
template <class T>
std::string ToText(const T& v) {
  return std::to_string(v);
}

template <class... Args>
void Console::Line(fmt::format_string<Args...> f, Args&&... args) {
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), f, std::forward<Args>(args)...);
  text.push_back('\n');
  Write(std::string_view(text.data(), text.size()));
}

template <class... Ts>
void Console::Println(const Ts&... values) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), line += ToText(values), first = false), ...);
  line += '\n';
  Write(line);
}

}  // namespace hav
