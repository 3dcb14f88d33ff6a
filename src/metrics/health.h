// What the service knows about its own health: the metrics and the progress
// marks of each long-lived task. One per process, made by the composition
// root and handed (as a nullable pointer) to the components that report.
#pragma once

#include "metrics/metrics.h"
#include "metrics/progress.h"
#include "metrics/terminals.h"

namespace hav {

struct Health {
  Health() { metrics.terminals = &terminals; }
  ServiceMetrics metrics;
  TaskProgress link;           // link supervisor with its serial reader runs
  TaskProgress sender;         // send worker
  WorkProgress dispatch;       // frame dispatch, one slot per terminal address
  TaskProgress bridge;         // MQTT bridge task
  WorkProgress mqtt_messages;  // MQTT messages being processed
  TerminalStats terminals;     // each terminal's counts, by address and source
};

}  // namespace hav
