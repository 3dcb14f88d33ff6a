// What the fuzz targets share: a private temporary directory for the files a
// target opens (log, store), and a frame processor over a report database in
// memory, so frame processing runs whole with no server and no port.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "linkstate/link_state.h"
#include "log/console_echo.h"
#include "log/context.h"
#include "log/service_log.h"
#include "outbound/frame_builder.h"
#include "protocol/fake_report_db.h"
#include "protocol/frame_processor.h"
#include "protocol/send_tailer.h"
#include "setting/settings.h"
#include "store/tailer_store.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav::fuzz {

// One directory for the life of the fuzzing process; libFuzzer runs every
// input in the same process, so files are reused, not created per input.
inline const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hav-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ::abort();
    return tmpl;
  }();
  return dir;
}

inline std::string WorkFile(const std::string& name) { return WorkDir() + "/" + name; }

// The consoles write to /dev/null: an in-memory console would keep every echo
// of a run of millions of inputs.
inline FILE* DevNull() {
  static FILE* f = std::fopen("/dev/null", "w");
  return f;
}

// Frame processing as the service wires it, with its database in memory. The
// queues are drained after every input so a long run never fills them.
struct ProcessingEnv {
  explicit ProcessingEnv(bool use_api) : builder{.use_api = use_api} { store.SetPath(WorkFile("rectailer")); }

  Bytes Process(const Bytes& frame) {
    Bytes reply = processor.ProcessBuf(frame);
    while (broadcast.TryTake()) {
    }
    return reply;
  }

  FrameBuilderOptions builder;
  Mqtt mqtt;
  // A small rotation size keeps the log and its ten backups small.
  ServiceLog log{WorkFile("Plog.log"), false, 1 << 20};
  Console out{DevNull()}, err{DevNull()};
  FakeClock clock;
  ConsoleEcho echo{true, out, clock};  // the console echo paths run too
  ConsoleEcho timing{false, err, clock};
  Context ctx{log, echo, clock};
  TailerStore store{clock};
  SendTailerCounter counter{store, log};
  BroadcastQueue broadcast{kQueueCapacity};
  PendingCommand pending;
  testing::FakeReportDb db;
  FrameProcessor processor{ctx, timing, db, store, counter, broadcast, pending};
};

}  // namespace hav::fuzz
