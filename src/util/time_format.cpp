/*
 * Formats an instant as local date and time, to the second, with the date separator chosen by the
 * caller; LocalTm converts to the host zone through localtime_r.
 */
#include "util/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace hav {

struct tm LocalTm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm out {};
  localtime_r(&secs, &out);
  return out;
}

namespace {
std::string Render(std::chrono::system_clock::time_point t, char date_sep) {
  struct tm tm = LocalTm(t);
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments.
  return fmt::format("{:04d}{}{:02d}{}{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, date_sep, tm.tm_mon + 1,
                     date_sep, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace

std::string LogTime(std::chrono::system_clock::time_point t) { return Render(t, '/'); }
std::string ConsoleTime(std::chrono::system_clock::time_point t) { return Render(t, '-'); }

}  // namespace hav
