// Local-time renderings used by the service's outputs.
#pragma once

#include <chrono>
#include <string>

namespace hav {

// "YYYY/MM/DD hh:mm:ss": service log stamps and fatal start-up messages.
std::string LogTime(std::chrono::system_clock::time_point t);
// "YYYY-MM-DD hh:mm:ss": console echo lines.
std::string ConsoleTime(std::chrono::system_clock::time_point t);
// Broken-down local time of t.
struct tm LocalTm(std::chrono::system_clock::time_point t);

}  // namespace hav
