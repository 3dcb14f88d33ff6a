// The status page's data: one consistent picture of the running service (the
// link, the database, the MQTT bridge, the watched tasks, each terminal and
// the latest error records), taken from Health and the wiring values at one
// instant, and its JSON form (GET /status.json). No secret ever enters it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/health.h"

namespace hav {

// What the status page shows besides Health, fixed at start-up. Addresses
// only: a password or a whole connection string never belongs here.
struct StatusWiring {
  std::string db_host;      // as configured: host, optionally ":port"
  std::string mqtt_broker;  // "host:port"; empty when the bridge is off
  int64_t silent_after_s = 0;
};

struct StatusTask {
  std::string name;
  bool stalled = false;
};

struct StatusTerminal {
  TerminalRow row;
  bool silent = false;  // the last frame is older than the silent limit
};

struct StatusView {
  int64_t now = 0;  // Unix time the view was taken
  std::string version;
  int64_t start_time = 0;
  std::string link_port;  // empty: no radio link runs
  bool link_up = false;
  uint64_t link_restarts = 0;  // all reasons but the idle reopen
  int64_t last_frame_received = 0, last_reply_sent = 0;
  uint64_t frames_received = 0, bad_checksums = 0;
  std::string db_host;
  bool db_up = true;
  int64_t db_last_success = 0, db_down_since = 0;
  std::string db_error;  // of the latest failed call while down
  bool mqtt_enabled = false, mqtt_connected = false;
  std::string mqtt_broker;
  std::vector<StatusTask> tasks;
  int64_t silent_after_s = 0;
  std::vector<StatusTerminal> terminals;
  std::vector<std::string> errors;  // latest log error records, oldest first
};

StatusView MakeStatusView(const Health& h, const StatusWiring& w, int64_t now_s, std::vector<std::string> errors);

// The view as one JSON object (UTF-8).
std::string RenderStatusJson(const StatusView& v);

// Text made safe inside an HTML element or a quoted attribute: & < > " '.
std::string HtmlEscape(std::string_view s);
// Text as the inside of a JSON string: quotes, backslash and control
// characters escaped, other bytes (UTF-8) as they are.
std::string JsonEscape(std::string_view s);

// "never", "12 s ago", "5 min ago", "3 h ago", "2 d ago": the age of Unix time
// `t` at `now`.
std::string Age(int64_t t, int64_t now);

}  // namespace hav
