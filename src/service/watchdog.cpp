/*
 * Decides whether the service's tasks still make progress and tells the service manager.
 * ProgressMonitor compares each watched counter with the value it last saw. ServiceNotifier's loop
 * sends watchdog pings only while nothing is wedged, and sends a status line whenever it changes.
 * ReadNotifyEnv takes the socket and the watchdog interval from the environment, and Run waits
 * between steps until its stop token is set.
 */
#include "service/watchdog.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "log/service_log.h"
#include "service/ready_notify.h"

namespace hav {
namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

void WaitUnlessStopped(Clock::Duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  // The predicate never becomes true, so this returns only on timeout or on a stop request.
  woken.wait_for(lock, stop, d, [] { return false; });
}

void ProgressMonitor::Watch(std::string name, const TaskProgress& task, Gauge* verdict) {
  // Starts from the current beat count and time, so a task gets a whole limit before its first
  // verdict.
  tasks_.push_back(Task{std::move(name), &task, verdict, task.beats(), clock_.Now()});
}

void ProgressMonitor::Watch(std::string name, const WorkProgress& work, Gauge* verdict) {
  Work w{std::move(name), &work, verdict};
  w.since.fill(clock_.Now());
  work_.push_back(std::move(w));
}

std::vector<std::string> ProgressMonitor::Wedged() {
  const auto now = clock_.Now();
  std::vector<std::string> wedged;
  for (Task& t : tasks_) {
    const uint64_t beats = t.progress->beats();
    // Waiting for input restarts the clock, so the wait's end gets a whole
    // stall limit to reach the next beat.
    if (beats != t.beats || t.progress->waiting()) {
      t.beats = beats;
      t.since = now;
    }
    // A finished task is never reported, however long ago its last beat was.
    const bool stuck = !t.progress->finished() && now - t.since > limit_;
    if (stuck) wedged.push_back(t.name);
    if (t.verdict) t.verdict->Set(stuck ? 1 : 0);
  }
  for (Work& w : work_) {
    bool stuck = false;
    for (size_t i = 0; i < WorkProgress::kSlots; ++i) {
      const uint64_t item = w.progress->Item(i);
      // A slot reading 0 counts as idle and keeps its clock reset. One slot holding the same
      // nonzero item past the limit marks the whole work as stuck.
      if (item == 0 || item != w.items[i]) {
        w.items[i] = item;
        w.since[i] = now;
      } else if (now - w.since[i] > limit_) {
        stuck = true;
      }
    }
    if (stuck) wedged.push_back(w.name);
    if (w.verdict) w.verdict->Set(stuck ? 1 : 0);
  }
  return wedged;
}

NotifyEnv ReadNotifyEnv(const std::function<const char*(const char*)>& getenv, long pid) {
  NotifyEnv env;
  const char* socket = getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return env;
  env.socket = socket;
  const char* usec = getenv("WATCHDOG_USEC");
  if (usec == nullptr) return env;
  // A non-empty WATCHDOG_PID must equal this pid exactly, or no watchdog is used; the socket name
  // is still returned.
  if (const char* for_pid = getenv("WATCHDOG_PID"); for_pid && *for_pid) {
    char* end = nullptr;
    const long p = std::strtol(for_pid, &end, 10);
    if (*end != '\0' || p != pid) return env;
  }
  char* end = nullptr;
  const unsigned long long us = std::strtoull(usec, &end, 10);
  // An empty value, trailing text or zero all mean no watchdog; for example, "30000000" gives 30
  // s.
  if (end == usec || *end != '\0' || us == 0) return env;
  env.watchdog = std::chrono::microseconds(us);
  return env;
}

ServiceNotifier::ServiceNotifier(Clock& clock, NotifyEnv env, ProgressMonitor& monitor,
                                 std::function<std::string()> status_line, ServiceLog* log)
    : clock_(clock), env_(std::move(env)), monitor_(monitor), status_line_(std::move(status_line)), log_(log) {
  next_ping_ = next_status_ = clock_.Now();
}

void ServiceNotifier::Ping(Clock::TimePoint now) {
  const std::vector<std::string> wedged = monitor_.Wedged();
  if (wedged.empty()) {
    NotifySocket(env_.socket, "WATCHDOG=1", false);
    if (!pinging_ && log_) log_->Info("{}", "watchdog: every task makes progress again; pings resumed");
    pinging_ = true;
  } else if (pinging_) {
    if (log_) log_->Error("{}", "watchdog: no progress in " + JoinNames(wedged) + "; pings stopped");
    pinging_ = false;
  }
  // Pings are planned every half interval, every 15 s for 30 s, and the plan holds while wedged
  // too.
  next_ping_ = now + *env_.watchdog / 2;
}

void ServiceNotifier::Report(Clock::TimePoint now) {
  monitor_.Wedged();  // the verdicts, for the metrics page
  if (status_line_ && !env_.socket.empty()) {
    std::string line = status_line_();
    // Only a changed line is sent, so an unchanged status costs no datagram.
    if (line != last_status_) {
      NotifySocket(env_.socket, "STATUS=" + line, false);
      last_status_ = std::move(line);
    }
  }
  next_status_ = now + kStatusEvery;
}

Clock::TimePoint ServiceNotifier::Step() {
  const auto now = clock_.Now();
  if (env_.watchdog && now >= next_ping_) Ping(now);
  if (now >= next_status_) Report(now);
  Clock::TimePoint next = next_status_;
  // Returns the sooner of the two deadlines, so Run never sleeps past a ping that is due.
  if (env_.watchdog && next_ping_ < next) next = next_ping_;
  return next;
}

void ServiceNotifier::Run(std::stop_token stop, const DutyWait& wait) {
  while (!stop.stop_requested()) {
    const auto next = Step();
    const auto now = clock_.Now();
    if (next > now) wait(next - now, stop);
  }
}

}  // namespace hav
