#include "util/clock.h"

#include <thread>

namespace hav {

void SystemClock::SleepFor(Duration d) { std::this_thread::sleep_for(d); }

}  // namespace hav
