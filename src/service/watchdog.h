// The systemd watchdog and status line. When the unit sets WatchdogSec=,
// systemd passes WATCHDOG_USEC and expects "WATCHDOG=1" within that interval;
// the service sends it every half interval, but only while each long-lived
// task shows progress (metrics/progress.h), so a wedged task stops the pings
// and systemd restarts the service. The same thread keeps the "STATUS=" line
// current; both only when NOTIFY_SOCKET is set. The progress monitor's verdict
// goes on the metrics page in any case, so the thread runs without systemd too.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/progress.h"
#include "util/clock.h"

namespace hav {

class ServiceLog;

// How the notifier waits for its next duty. A wait that a stop request cuts
// short ends the notifier within the service's stop pause, not up to
// kStatusEvery later; WaitUnlessStopped is that wait in real time.
using DutyWait = std::function<void(Clock::Duration, std::stop_token)>;
void WaitUnlessStopped(Clock::Duration d, std::stop_token stop);

// Tells wedged tasks from healthy ones by their progress marks. A task is
// wedged when it has neither beaten nor waited for input for longer than the
// stall limit, or when one item of its work has been in progress that long.
// Ended tasks and free work slots are never wedged. Used on one thread.
class ProgressMonitor {
 public:
  ProgressMonitor(Clock& clock, Clock::Duration stall_limit) : clock_(clock), limit_(stall_limit) {}

  // `verdict`, when given, is set to 1 while the task is wedged, else 0.
  void Watch(std::string name, const TaskProgress& task, Gauge* verdict = nullptr);
  void Watch(std::string name, const WorkProgress& work, Gauge* verdict = nullptr);
  // Names of the wedged tasks as of now; empty when all are healthy.
  std::vector<std::string> Wedged();

 private:
  struct Task {
    std::string name;
    const TaskProgress* progress;
    Gauge* verdict;
    uint64_t beats;
    Clock::TimePoint since;
  };
  struct Work {
    std::string name;
    const WorkProgress* progress;
    Gauge* verdict;
    std::array<uint64_t, WorkProgress::kSlots> items{};
    std::array<Clock::TimePoint, WorkProgress::kSlots> since{};
  };
  Clock& clock_;
  const Clock::Duration limit_;
  std::vector<Task> tasks_;
  std::vector<Work> work_;
};

// What systemd asked for, from NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
struct NotifyEnv {
  std::string socket;                       // empty: not started by systemd
  std::optional<Clock::Duration> watchdog;  // the interval, when the watchdog is on
};
// `getenv` looks a variable up (nullptr when unset). A WATCHDOG_PID other than
// `pid` means the watchdog is meant for another process: off.
NotifyEnv ReadNotifyEnv(const std::function<const char*(const char*)>& getenv, long pid);

// A task counts as wedged after this long without progress, or after the
// watchdog interval when that is longer. Every wait in the watched loops ends
// well within it: the longest is a database call on a server that stopped
// answering, which the client gives up after its 60 s read time-out; a slow
// database is not a hung service.
inline constexpr std::chrono::seconds kMinStallLimit{120};

class ServiceNotifier {
 public:
  static constexpr std::chrono::seconds kStatusEvery{5};

  // `status_line` makes the text after "STATUS="; `log` (nullable) gets a
  // record when the pings stop and when they start again.
  ServiceNotifier(Clock& clock, NotifyEnv env, ProgressMonitor& monitor, std::function<std::string()> status_line,
                  ServiceLog* log = nullptr);

  // Does what is due now: "WATCHDOG=1" every half interval while no task is
  // wedged (with the watchdog on); every kStatusEvery the monitor's verdict
  // and, when systemd listens, "STATUS=..." if the text has changed.
  // Returns the time of the next duty.
  Clock::TimePoint Step();
  // Step, then `wait` until the next duty; until `stop`.
  void Run(std::stop_token stop, const DutyWait& wait);

 private:
  void Ping(Clock::TimePoint now);
  void Report(Clock::TimePoint now);
  Clock& clock_;
  const NotifyEnv env_;
  ProgressMonitor& monitor_;
  std::function<std::string()> status_line_;
  ServiceLog* log_;
  Clock::TimePoint next_ping_, next_status_;
  std::string last_status_;
  bool pinging_ = true;
};

}  // namespace hav
