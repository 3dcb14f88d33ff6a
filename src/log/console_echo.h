// ConsoleEcho: standard output of the service together with the Showlog
// setting. Copies of selected log records and frame dumps go through it and
// appear only when Showlog is set; lines printed whatever Showlog says (start
// and fault lines) go to out(). Built once where the service is wired and
// shared by every task; it is never changed afterwards, so it needs no lock
// of its own (the console has one).
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/clock.h"
#include "util/console.h"

namespace hav {

class ConsoleEcho {
 public:
  // `clock` gives the local time that starts the stamped lines.
  ConsoleEcho(bool showlog, Console& out, Clock& clock) : showlog_(showlog), out_(&out), clock_(&clock) {}

  bool on() const { return showlog_; }
  Console& out() const { return *out_; }
  // The local time as echoed lines start with it: "YYYY-MM-DD hh:mm:ss".
  std::string Now() const;

  // When on: the local time, a blank, the formatted text and "\n".
  template <class... Args>
  void Line(fmt::format_string<Args...> f, Args&&... args) const {
    if (!showlog_) return;
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{} ", Now());
    fmt::format_to(std::back_inserter(text), f, std::forward<Args>(args)...);
    text.push_back('\n');
    out_->Write(std::string_view(text.data(), text.size()));
  }
  // When on: the local time and the values, separated by single blanks.
  template <class... Ts>
  void StampedValues(const Ts&... values) const {
    if (showlog_) out_->Println(Now(), values...);
  }
  // When on: the values alone, separated by single blanks.
  template <class... Ts>
  void Values(const Ts&... values) const {
    if (showlog_) out_->Println(values...);
  }

 private:
  bool showlog_;
  Console* out_;
  Clock* clock_;
};

}  // namespace hav
