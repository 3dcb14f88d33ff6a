/*
 * Formats the clock's wall time for console echo lines.
 */
#include "log/console_echo.h"

#include "util/time_format.h"

namespace hav {

std::string ConsoleEcho::Now() const { return ConsoleTime(clock_->WallNow()); }

}  // namespace hav
