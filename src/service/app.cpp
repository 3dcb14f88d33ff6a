#include "service/app.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <memory>
#include <stop_token>

#include "db/db_pool.h"
#include "db/query.h"
#include "db/setup.h"
#include "discovery/responder.h"
#include "link/frame_dispatch.h"
#include "link/serial_reader.h"
#include "log/service_log.h"
#include "mqtt/mqtt_bridge.h"
#include "mqtt/mqtt_options.h"
#include "outbound/send_worker.h"
#include "protocol/frame_processor.h"
#include "protocol/send_tailer.h"
#include "relay/broadcast_worker.h"
#include "reportdb/sql_report_db.h"
#include "serial/posix_serial_port.h"
#include "serial/serial_options.h"
#include "service/program.h"
#include "service/ready_notify.h"
#include "service/supervisor.h"
#include "setting/settings_map.h"
#include "setting/setup.h"
#include "store/tailer_store.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/context.h"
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
        ctx{settings, log, out, err, clock} {}

  Settings settings;
  SystemClock clock;  // before the log, which paces its reopening by it
  ServiceLog log;
  Console out{stdout};
  Console err{stderr};
  Context ctx;
  DbHandles db;
  std::unique_ptr<SqlHelpers> sql;
  std::unique_ptr<TailerStore> store;
  std::unique_ptr<SendTailerCounter> counter;
  std::unique_ptr<SqlReportDb> reports;
  // The queues and frame processing are shared by the radio link and the MQTT
  // bridge, so they exist before either starts.
  std::unique_ptr<LinkSupervisor> supervisor;
  std::unique_ptr<FrameProcessor> processor;
  PendingCommand pending;
  SourceAddress last_source;
  SystemInterfaces interfaces;
  // Last, so it is gone before anything its tasks use.
  std::unique_ptr<Program> program;
};

// The link supervisor's task: the radio link with its workers, until the
// task is asked to stop and the reader has taken its LinkStop token.
void RunLink(Core& c, StopSignal& link_stop, std::stop_token stop) {
  LinkSupervisor& supervisor = *c.supervisor;
  RadioPort radio;
  BusyAddresses busy;
  FrameDispatcher dispatcher(c.ctx, supervisor.send_queue(), busy,
                             [&](Bytes frame) { return c.processor->ProcessBuf(std::move(frame)); });
  SendWorker sender(c.ctx, supervisor.send_queue(), radio, c.last_source);
  BroadcastWorker broadcaster(c.ctx, supervisor.broadcast_queue(), OpenSerialPort, c.interfaces);
  SerialReader reader(
      c.ctx, radio, OpenSerialPort, supervisor.send_queue(), link_stop, c.last_source, c.pending, *c.reports,
      [&](Bytes frame, std::string dest) { dispatcher.Dispatch(std::move(frame), std::move(dest)); },
      [&] { c.store->CloseAll(); });
  supervisor.ProtectRun([&] { sender.RunsendBuf(stop); }, [&] { broadcaster.RunbroadBuf(stop); },
                        [&] { reader.OpenComm(); }, [&] { return !stop.stop_requested(); });
}

// The MQTT bridge's task: frames from the broker go through the same frame
// processing as radio frames. Ends on the MqttStop token.
void RunMqtt(Core& c, StopSignal& mqtt_stop) {
  MqttBridge bridge(c.ctx, [&](Bytes frame) { return c.processor->ProcessBuf(std::move(frame)); },
                    c.last_source);
  bridge.Mq_Consumer(mqtt_stop);
}

void RunDiscovery(Core& c, const std::string& name, int32_t port, std::stop_token stop) {
  DiscoveryResponder responder(c.log, c.interfaces, name, port);
  if (!responder.Start().ok()) return;  // the responder logged why
  responder.Serve(stop);
}

// Each thread that allocates gets a malloc arena of its own, up to eight per
// core; under load the dispatch workers' arenas held some 2 MiB of freed
// memory between them. Two arenas keep the peak resident size down; small
// blocks still come from each thread's own cache without taking a lock.
void LimitMallocArenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace

ServiceEnd RunService(const char* argv0, const sigset_t& stop_signals) {
  LimitMallocArenas();  // before any other thread starts
  Console err(stderr);
  Result<Settings> settings = Setup("", err);
  if (!settings.ok()) return {1};
  DbLibraryInit();
  auto core = std::make_unique<Core>(std::move(settings.value()), argv0);
  Core& c = *core;
  if (!Setup(c.settings.DatabaseSetting, c.db, c.clock, c.err).ok()) return {1};
  c.sql = std::make_unique<SqlHelpers>(*c.db.pool, c.out);
  c.store = std::make_unique<TailerStore>(c.clock, &c.log);
  c.store->SetPath(c.settings.ExeDir + "rectailer");
  c.counter = std::make_unique<SendTailerCounter>(*c.store, c.log);
  c.reports = std::make_unique<SqlReportDb>(*c.sql, c.log, *c.counter);
  c.supervisor = std::make_unique<LinkSupervisor>(c.clock);
  c.processor = std::make_unique<FrameProcessor>(c.ctx, *c.reports, *c.store, *c.counter,
                                                 c.supervisor->broadcast_queue(), c.pending);

  ProgramTasks tasks{
      [&c](std::stop_token stop) { RunLink(c, c.program->LinkStop(), stop); },
      [&c](std::stop_token) { RunMqtt(c, c.program->MqttStop()); },
      [&c](std::stop_token stop, std::string name, int32_t port) { RunDiscovery(c, name, port, stop); },
  };
  c.program = std::make_unique<Program>(c.settings, c.clock, std::move(tasks));
  c.program->Start();
  NotifyServiceManager("READY=1");  // does nothing when not started by systemd

  int sig = 0;
  sigwait(&stop_signals, &sig);
  NotifyServiceManager("STOPPING=1");
  c.program->Stop();
  c.store->CloseAll();  // synced, whatever a task left behind may still do
  if (c.program->TasksLeft() > 0) {
    // A task still inside a call uses the core until the process ends.
    core.release();
    return {0, true};
  }
  return {0, false};
}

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

  DbLibraryInit();
  SystemClock clock;
  Console out(stdout), err(stderr);
  DbHandles db;
  if (Status st = SetupStatus(s.DatabaseSetting, db, clock); !st.ok()) {
    std::printf("[database] %s\n", st.message().c_str());
    return 1;
  }
  auto conn = db.pool->Acquire();
  if (!conn.ok()) {
    std::printf("[database] %s: %s\n", s.DatabaseSetting.Host.c_str(), conn.status.message().c_str());
    ++problems;
  } else {
    std::printf("[database] %s: login accepted\n", s.DatabaseSetting.Host.c_str());
  }
  std::printf(problems ? "%d problem(s) found\n" : "configuration is clean\n", problems);
  return problems ? 1 : 0;
}

}  // namespace hav
