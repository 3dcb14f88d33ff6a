#include "service/app.h"

#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>

#include "db/db_pool.h"
#include "db/query.h"
#include "db/setup.h"
#include "discovery/responder.h"
#include "link/frame_dispatch.h"
#include "link/serial_reader.h"
#include "log/console_echo.h"
#include "log/context.h"
#include "log/service_log.h"
#include "metrics/endpoint.h"
#include "metrics/health.h"
#include "metrics/status_page.h"
#include "metrics/status_report.h"
#include "mqtt/mqtt_bridge.h"
#include "mqtt/mqtt_options.h"
#include "outbound/send_worker.h"
#include "protocol/frame_processor.h"
#include "protocol/send_tailer.h"
#include "relay/broadcast_worker.h"
#include "reportdb/sql_report_db.h"
#include "serial/posix_serial_port.h"
#include "serial/serial_options.h"
#include "service/component_options.h"
#include "service/database_check.h"
#include "service/metered.h"
#include "service/program.h"
#include "service/quiet_trim.h"
#include "service/ready_notify.h"
#include "service/supervisor.h"
#include "service/watchdog.h"
#include "setting/settings_map.h"
#include "setting/setup.h"
#include "store/store_lock.h"
#include "store/tailer_store.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/net_interfaces.h"

namespace hav {
namespace {

// The log lives beside the executable; when that directory cannot be found
// the name is relative to the working directory.
std::string LogPath(const char* argv0) {
  auto dir = CurrentPathOf(argv0);
  return (dir.ok() ? dir.value() : std::string()) + "Plog.log";
}

// Everything that lives for the whole process, made on the main task before
// any other task starts.
struct Core {
  Core(Settings s, const char* argv0)
      : settings(std::move(s)),
        log(LogPath(argv0), settings.DatabaseSetting.Showline, ServiceLog::kRotateSize, &clock),
        echo(settings.DatabaseSetting.Showlog, out, clock),
        timing(settings.DatabaseSetting.ShowXormlog, err, clock),
        ctx{log, echo, clock},
        reader_options(ReaderOptionsOf(settings)),
        builder_options(FrameBuilderOptionsOf(settings)),
        broadcast_options(BroadcastOptionsOf(settings)) {}

  Settings settings;
  unique_fd store_lock;  // held for the process's life: one service per store
  SystemClock clock;     // before the log, which paces its reopening by it
  Health health;         // before every component that reports to it
  ServiceLog log;
  Console out{stdout};
  Console err{stderr};
  const ConsoleEcho echo;    // Showlog: copies of records and frames on standard output
  const ConsoleEcho timing;  // ShowXormlog: timing lines of the report handlers on standard error
  Context ctx;
  const ReaderOptions reader_options;
  const FrameBuilderOptions builder_options;
  const BroadcastOptions broadcast_options;
  DbHandles db;
  std::unique_ptr<SqlHelpers> sql;
  std::unique_ptr<TailerStore> store;
  std::unique_ptr<SendTailerCounter> counter;
  std::unique_ptr<SqlReportDb> reports;
  std::unique_ptr<MeteredReportDb> metered_reports;
  // The queues and frame processing are shared by the radio link and the MQTT
  // bridge, so they exist before either starts.
  std::unique_ptr<LinkSupervisor> supervisor;
  std::unique_ptr<FrameProcessor> processor;
  PendingCommand pending;
  SourceAddress last_source;
  SystemInterfaces interfaces;
  std::unique_ptr<MetricsEndpoint> endpoint;
  std::unique_ptr<ProgressMonitor> monitor;
  std::unique_ptr<ServiceNotifier> notifier;
  std::jthread notify_thread;
  // Last, so it is gone before anything its tasks use.
  std::unique_ptr<Program> program;
};

// Why the supervisor opens the link again after a run's end; none when the
// service stops.
std::optional<LinkRestart> RestartReason(RunEnd end) {
  switch (end) {
    case RunEnd::kStopped: return std::nullopt;
    case RunEnd::kIdle: return LinkRestart::kIdle;
    case RunEnd::kReadError: return LinkRestart::kReadError;
    case RunEnd::kWriteFailed: return LinkRestart::kWriteFailed;
    case RunEnd::kFault: return LinkRestart::kFault;
  }
  return LinkRestart::kFault;
}

// The link supervisor's task: the radio link with its workers, until the
// task is asked to stop and the reader has taken its LinkStop token.
void RunLink(Core& c, StopSignal& link_stop, std::stop_token stop) {
  LinkSupervisor& supervisor = *c.supervisor;
  RadioPort radio;
  BusyAddresses busy;
  FrameDispatcher dispatcher(
      c.ctx, supervisor.send_queue(), busy,
      [&](Bytes frame) {
        // Dispatch claimed the frame: it has an address byte below 30.
        WorkProgress::Scope working(&c.health.dispatch, frame[2]);
        return c.processor->ProcessBuf(std::move(frame));
      },
      BusyAddresses::kAddresses, StartThread,
      [&](Bytes& frame) {
        WorkProgress::Scope working(&c.health.dispatch, frame[2]);
        return c.processor->AnswerAtOnce(frame);
      },
      [&m = c.health.metrics](DispatchLoss loss) {
        (loss == DispatchLoss::kAddressBusy ? m.lost_address_busy : m.lost_too_slow).Add();
      });
  MeteredCommandPoll commands(*c.reports, c.clock, c.health);
  SendWorker sender(c.ctx, c.builder_options, supervisor.send_queue(), radio, c.last_source, &c.health);
  BroadcastWorker broadcaster(c.ctx, c.broadcast_options, supervisor.broadcast_queue(), OpenSerialPort, c.interfaces);
  SerialReader reader(
      c.ctx, c.reader_options, radio, MeteredRadioOpener(OpenSerialPort, c.health), supervisor.send_queue(), link_stop,
      c.last_source, c.pending, commands,
      [&](Bytes frame, RadioAddress source) { dispatcher.Dispatch(std::move(frame), source); },
      [&] { c.store->CloseAll(); });
  supervisor.ProtectRun([&] { sender.Run(stop); },  // started again after a fault: watched all along
                        [&] { broadcaster.RunbroadBuf(stop); },
                        [&] {
                          c.health.metrics.link_runs.Add();
                          c.health.link.Beat();
                          TaskProgress::Renewing polling(&c.health.link);  // the command poll's calls beat the link
                          const RunEnd end = reader.OpenComm();
                          c.health.metrics.link_up.Set(0);
                          c.health.link.Beat();
                          if (auto why = RestartReason(end)) c.health.metrics.CountLinkRestart(*why);
                        },
                        [&] { return !stop.stop_requested(); });
}

// The MQTT bridge's task: frames from the broker go through the same frame
// processing as radio frames. Ends on the MqttStop token.
void RunMqtt(Core& c, StopSignal& mqtt_stop) {
  MqttBridge bridge(
      c.ctx, c.settings.MqttSetting, c.builder_options,
      [&](Bytes frame) {
        c.health.metrics.mqtt_in.Add();
        WorkProgress::Scope working(&c.health.mqtt_messages, 0);
        return c.processor->ProcessBuf(std::move(frame), FrameSource::kMqtt);
      },
      c.last_source, &c.health);
  bridge.Mq_Consumer(mqtt_stop);  // starts itself again after a fault
  c.health.bridge.Finish();       // ended on MqttStop: gone, not wedged
}

void RunDiscovery(Core& c, const std::string& name, int32_t port, std::stop_token stop) {
  DiscoveryResponder responder(c.log, c.interfaces, name, port);
  if (!responder.Start().ok()) return;  // the responder logged why
  responder.Serve(stop);
}

// Each thread that allocates gets a malloc arena of its own, up to eight per
// core; under load the dispatch workers' arenas held some 2 MiB of freed
// memory between them. Two arenas keep the peak resident size down; small
// blocks still come from each thread's own cache without taking a lock. One
// arena saves another 0.2-0.3 MiB at 30 busy terminals but costs 12-55 us of
// CPU per stored report, the dispatch threads queueing for its lock.
void LimitMallocArenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
#endif
}

void TrimHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// What the metrics say besides counters: start time, the port, the queues.
void DescribeForMetrics(Core& c) {
  ServiceMetrics& m = c.health.metrics;
  m.start_time_seconds = std::chrono::duration_cast<std::chrono::seconds>(c.clock.WallNow().time_since_epoch()).count();
  m.link_port = c.settings.CommSetting.PortName;
  m.mqtt_enabled = c.settings.MqttSetting.Enable;
  m.version = HAV_VERSION;
  m.send_queue_depth = [&c] { return c.supervisor->send_queue().Size(); };
  m.broadcast_queue_depth = [&c] { return c.supervisor->broadcast_queue().Size(); };
  m.send_queue_shed = [&c] { return c.supervisor->send_queue().Refused(); };
  m.broadcast_queue_shed = [&c] { return c.supervisor->broadcast_queue().Refused(); };
  m.db_connections_opened = [&c] { return c.db.pool->stats().opened; };
  m.db_connections_open = [&c] { return static_cast<size_t>(c.db.pool->stats().open); };
  m.db.HideInErrors(c.settings.DatabaseSetting.Password);
  m.db_server = [&c] { return c.db.pool->ServerInUse(); };
  m.silent_after_seconds = EffectiveSilentAfter(c.settings.MetricsSetting).count();
  m.wall_now_s = [&c] {
    return std::chrono::duration_cast<std::chrono::seconds>(c.clock.WallNow().time_since_epoch()).count();
  };
}

// The status page's view of the service at the moment of a request.
StatusView StatusNow(Core& c, const StatusWiring& wiring) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(c.clock.WallNow().time_since_epoch()).count();
  return MakeStatusView(c.health, wiring, now, c.log.RecentErrors());
}

MetricsEndpoint::Views EndpointViews(Core& c) {
  StatusWiring wiring;
  wiring.db_host = c.settings.DatabaseSetting.Host;  // the address only: never the login
  if (c.settings.MqttSetting.Enable) {
    wiring.mqtt_broker = c.settings.MqttSetting.Host + ":" + std::to_string(c.settings.MqttSetting.Port);
  }
  wiring.silent_after_s =
      std::chrono::duration_cast<std::chrono::seconds>(c.settings.MetricsSetting.SilentAfter).count();
  return {
      [&m = c.health.metrics] { return RenderPrometheus(m); },
      [&c, wiring] { return RenderStatusHtml(StatusNow(c, wiring)); },
      [&c, wiring] { return RenderStatusJson(StatusNow(c, wiring)); },
  };
}

// The service runs on without its metrics when they cannot be served: the
// HTTP library is missing or the address is taken.
void StartMetricsEndpoint(Core& c) {
  const MetricsConfig& cfg = c.settings.MetricsSetting;
  if (!cfg.Enable) return;
  if (const auto problems = CheckMetricsSettings(cfg); !problems.empty()) {
    c.log.Error("{}", problems.front());  // `check` lists them all
    return;
  }
  auto started = MetricsEndpoint::Start(cfg.Listen, static_cast<uint16_t>(cfg.Port), EndpointViews(c));
  if (!started.ok()) {
    c.log.Error("{}", "metrics: " + started.status.message());
    return;
  }
  c.endpoint = std::move(started.value());
}

// The progress monitor, always: its verdicts are on the metrics page. Watchdog
// pings and the STATUS= line only when systemd started the service. Before
// the endpoint serves, which reads the list of watched tasks.
void StartNotifier(Core& c) {
  NotifyEnv env = ReadNotifyEnv([](const char* name) { return std::getenv(name); }, static_cast<long>(getpid()));
  Clock::Duration limit = kMinStallLimit;
  if (env.watchdog && *env.watchdog > limit) limit = *env.watchdog;
  c.monitor = std::make_unique<ProgressMonitor>(c.clock, limit);
  auto watch = [&c](const char* name, const auto& progress) {
    c.monitor->Watch(name, progress, &c.health.metrics.tasks.emplace_back(name).stalled);
  };
  if (!c.settings.CommSetting.PortName.empty()) {
    watch("link supervisor", c.health.link);
    watch("send worker", c.health.sender);
    watch("frame dispatch", c.health.dispatch);
  }
  if (c.settings.MqttSetting.Enable) {
    watch("MQTT bridge", c.health.bridge);
    watch("MQTT message handling", c.health.mqtt_messages);
  }
  auto line = [&m = c.health.metrics] { return StatusLine(m); };
  c.notifier = std::make_unique<ServiceNotifier>(c.clock, std::move(env), *c.monitor, std::move(line), &c.log);
  c.notify_thread = std::jthread([&c](std::stop_token stop) { c.notifier->Run(stop, WaitUnlessStopped); });
}

// One service per store and radio port: a second copy (started by hand beside
// the unit, say) ends here, before it touches the log, the store or the
// port. A port that is absent now is checked when a reader run opens it.
Result<unique_fd> ClaimStoreAndPort(const Settings& s) {
  Result<unique_fd> lock = LockStore(s.ExeDir + "rectailer");
  if (!lock.ok() || s.CommSetting.PortName.empty()) return lock;
  if (Status st = CheckPortFree(s.CommSetting.PortName); !st.ok()) return Result<unique_fd>::Fail(st);
  return lock;
}

// Frames received so far, from the radio and the broker. Not database calls
// nor frames sent: the command poll and the periodic sends go on while no
// terminal speaks.
uint64_t FramesReceived(const ServiceMetrics& m) {
  uint64_t n = m.mqtt_in.Get();
  for (const Counter& code : m.frames) n += code.Get();
  return n;
}

// Waits for a stop signal; meanwhile, once a period, gives the heap freed
// after a burst back to the system (see QuietTrim).
void WaitForStopSignal(Core& c, const sigset_t& stop_signals) {
  constexpr timespec kTrimPeriod{30, 0};
  const ServiceMetrics& m = c.health.metrics;
  QuietTrim trim;
  for (;;) {
    if (sigtimedwait(&stop_signals, nullptr, &kTrimPeriod) > 0) return;
    if (errno != EAGAIN && errno != EINTR) {  // cannot wait with a limit: wait without
      int sig = 0;
      sigwait(&stop_signals, &sig);
      return;
    }
    if (trim.Tick(FramesReceived(m))) TrimHeap();
  }
}

}  // namespace

ServiceEnd RunService(const char* argv0, const sigset_t& stop_signals) {
  LimitMallocArenas();  // before any other thread starts
  Console err(stderr);
  Result<Settings> settings = Setup("", err);
  if (!settings.ok()) return {1};
  Result<unique_fd> claimed = ClaimStoreAndPort(settings.value());
  if (!claimed.ok()) {
    err.Write(FatalLine(claimed.status.message(), WallClockNow()));
    return {1};
  }
  DbLibraryInit();
  auto core = std::make_unique<Core>(std::move(settings.value()), argv0);
  Core& c = *core;
  c.store_lock = std::move(claimed.value());
  c.db.on_server_move = [&log = c.log](const std::string& text, bool away) {
    if (away) {
      log.Error("{}", text);
    } else {
      log.Info("{}", text);
    }
  };
  if (!Setup(c.settings.DatabaseSetting, c.db, c.clock, c.err).ok()) return {1};
  // A server failing TLS fails every statement alike: one record per reason.
  c.db.pool->OnTlsFailure([&log = c.log](const std::string& why) { log.Error("database: {}", why); });
  c.sql = std::make_unique<SqlHelpers>(*c.db.pool, c.out);
  // A report of many readings is one call per reading: the watchdog's limit
  // bounds each call, not the whole frame (or command poll).
  c.sql->OnStatement(RenewThreadMark);
  c.store = std::make_unique<TailerStore>(c.clock, &c.log, &c.health);
  c.store->SetPath(c.settings.ExeDir + "rectailer");
  c.counter = std::make_unique<SendTailerCounter>(*c.store, c.log);
  c.reports = std::make_unique<SqlReportDb>(*c.sql, c.log, *c.counter);
  c.metered_reports = std::make_unique<MeteredReportDb>(*c.reports, c.clock, c.health);
  c.supervisor = std::make_unique<LinkSupervisor>(c.clock);
  c.processor = std::make_unique<FrameProcessor>(c.ctx, c.timing, *c.metered_reports, *c.store, *c.counter,
                                                 c.supervisor->broadcast_queue(), c.pending, &c.health);
  DescribeForMetrics(c);

  ProgramTasks tasks{
      [&c](std::stop_token stop) { RunLink(c, c.program->LinkStop(), stop); },
      [&c](std::stop_token) { RunMqtt(c, c.program->MqttStop()); },
      [&c](std::stop_token stop, std::string name, int32_t port) { RunDiscovery(c, name, port, stop); },
  };
  c.program = std::make_unique<Program>(c.settings, c.clock, std::move(tasks));
  c.program->Start();
  NotifyServiceManager("READY=1");  // does nothing when not started by systemd
  StartNotifier(c);
  StartMetricsEndpoint(c);

  WaitForStopSignal(c, stop_signals);
  NotifyServiceManager("STOPPING=1");
  c.program->Stop();
  c.store->CloseAll();     // synced, whatever a task left behind may still do
  c.db.pool->CloseIdle();  // a goodbye to the server on each, even if the process then ends at once
  if (c.program->TasksLeft() > 0) {
    // A task still inside a call uses the core until the process ends.
    core.release();
    return {0, true};
  }
  return {0, false};
}

namespace {

// The login on the database server; with several servers listed, on each of
// them, so that a spare with a wrong password shows now rather than when the
// first server fails. Returns the number of problems found.
int CheckDatabaseLogin(const Database& settings, DbPool& pool, Clock& clock) {
  auto cfg = MakeDbConfig(settings.User, settings.Password, settings.Host, settings.Name);
  if (cfg.ok() && !cfg.value().fallbacks.empty()) {
    int problems = 0;
    for (const DbServer& server : cfg.value().Servers()) {
      auto conn = Connection::Open(cfg.value(), server, clock.Now());
      std::printf("[database] %s: %s\n", server.Address().c_str(),
                  conn.ok() ? "login accepted" : conn.status.message().c_str());
      problems += conn.ok() ? 0 : 1;
    }
    return problems;
  }
  auto conn = pool.Acquire();
  if (!conn.ok()) {
    std::printf("[database] %s: %s\n", settings.Host.c_str(), conn.status.message().c_str());
    return 1;
  }
  std::printf("[database] %s: login accepted\n", settings.Host.c_str());
  return 0;
}

}  // namespace

int RunCheck(const char* argv0) {
  auto finder = [argv0] { return CurrentPathOf(argv0); };
  auto report = CheckConfigFile("", finder);
  if (!report.ok()) {
    std::printf("%s\n", report.status.message().c_str());
    return 1;
  }
  int problems = 0;
  for (const auto& line : report.value()) {
    std::printf("%s\n", line.c_str());
    ++problems;
  }
  auto loaded = LoadSettings("", finder);
  if (!loaded.ok()) {
    std::printf("%s\n", loaded.status.message().c_str());
    return 1;
  }
  const Settings& s = loaded.value();
  auto check_port = [&](const char* section, const SerialOptions& o) {
    if (o.PortName.empty()) return;
    if (Status st = ValidateSerialOptions(o); !st.ok()) {
      std::printf("[%s] %s: %s\n", section, o.PortName.c_str(), st.message().c_str());
      ++problems;
    }
  };
  check_port("comm", s.CommSetting);
  if (s.ServerSetting.ControlComm > 0) check_port("Controlcomm", s.ControlCommSetting);
  for (const std::string& line : CheckMqttSettings(s.MqttSetting)) {
    std::printf("%s\n", line.c_str());
    ++problems;
  }
  for (const std::string& line : CheckDatabaseTlsFiles(s.DatabaseSetting)) {
    std::printf("%s\n", line.c_str());
    ++problems;
  }
  for (const std::string& line : CheckMetricsSettings(s.MetricsSetting)) {
    std::printf("%s\n", line.c_str());
    ++problems;
  }
  if (const std::string note = SilentAfterNote(s.MetricsSetting); !note.empty()) {
    std::printf("%s\n", note.c_str());
    ++problems;
  }

  DbLibraryInit();
  SystemClock clock;
  Console out(stdout), err(stderr);
  DbHandles db;
  if (Status st = SetupStatus(s.DatabaseSetting, db, clock); !st.ok()) {
    std::printf("[database] %s\n", st.message().c_str());
    return 1;
  }
  problems += CheckDatabaseLogin(s.DatabaseSetting, *db.pool, clock);
  std::printf(problems ? "%d problem(s) found\n" : "configuration is clean\n", problems);
  return problems ? 1 : 0;
}

}  // namespace hav
