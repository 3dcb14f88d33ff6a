/*
 * Reads the service's own metrics endpoint and turns it into short text reports. FetchMetricsPage
 * sends a plain HTTP/1.0 GET /metrics over a nonblocking IPv4 socket, with one deadline bounding
 * connect, send and receive together. ParseExposition turns the body into a map from each sample
 * key, the name plus label set exactly as written, to its value, and StatusSummary reads that map
 * into a multi-line report. StatusLine instead builds one line straight from live ServiceMetrics.
 * Lookups of absent samples read 0, so a missing metric shows as zero or "never".
 */
#include "metrics/status_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "metrics/terminal_page.h"

namespace hav {
namespace {

using Steady = std::chrono::steady_clock;

// Owns a socket descriptor and closes it when the scope ends, so every early return in
// FetchMetricsPage releases it. A negative value means none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Rounds up to whole milliseconds, so a deadline 0.3 ms away still waits 1 ms instead of polling
// with 0. A deadline already past gives 0, and poll returns at once.
int MillisLeft(Steady::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` until the deadline; an error when it passes.
Status Await(int fd, short events, Steady::time_point deadline) {
  // Any ready event counts, including an error or hangup reported in revents; the send, recv or
  // SO_ERROR check that follows reports the actual failure.
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r > 0) return {};
    if (r == 0) return Status::Error("no answer in time");
    // After EINTR the loop polls again with the time left recomputed, so a signal does not stretch
    // the total wait.
    if (errno != EINTR) return Status::FromErrno(errno);
  }
}

// On a nonblocking socket, connect normally answers EINPROGRESS. Writability then means only that
// the attempt ended, and SO_ERROR tells whether it succeeded (0) or which errno it failed with.
Status ConnectBy(int fd, const sockaddr_in& addr, Steady::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno != EINPROGRESS) return Status::FromErrno(errno);
  if (Status st = Await(fd, POLLOUT, deadline); !st.ok()) return st;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err ? Status::FromErrno(err) : Status();
}

double Get(const std::map<std::string, double>& s, const std::string& key) {  // 0 when missing
  auto it = s.find(key);
  return it == s.end() ? 0 : it->second;
}

// The cast truncates toward zero.
uint64_t Count(const std::map<std::string, double>& s, const std::string& key) {
  return static_cast<uint64_t>(Get(s, key));
}

// Sum of every sample of a metric, whatever its labels.
double Total(const std::map<std::string, double>& s, const std::string& name) {
  double n = 0;
  for (const auto& [key, value] : s) {
    // Matches the bare name or the name followed by a label set, so "x_total" does not also pick
    // up "x_total_extra". Samples x{a="1"} of 3 and x{a="2"} of 4 total 7.
    if (key == name || key.starts_with(name + "{")) n += value;
  }
  return n;
}

uint64_t SumOf(const std::map<std::string, double>& s, const std::string& name) {
  return static_cast<uint64_t>(Total(s, name));
}

// The port label of the link_up sample, and its value.
std::pair<std::string, bool> LinkOf(const std::map<std::string, double>& s) {
  const std::string prefix = "havrolincom_link_up{port=\"";
  for (const auto& [key, value] : s) {
    if (key.starts_with(prefix) && key.size() >= prefix.size() + 2) {
      // Takes the first key starting with the prefix and drops its last two characters, the
      // closing quote and brace. The size check requires those two to be there.
      return {key.substr(prefix.size(), key.size() - prefix.size() - 2), value != 0};
    }
  }
  return {"", false};
}

// Gives the two coarsest units: 90061 s is "1 d 1 h", 3700 s is "1 h 1 min" and 75 s is "1 min 15
// s". A negative time counts as 0.
std::string Uptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60;
  if (d > 0) return fmt::format("{} d {} h", d, h);
  if (h > 0) return fmt::format("{} h {} min", h, m);
  return fmt::format("{} min {} s", m, seconds % 60);
}

std::string LocalStamp(int64_t t, const char* format = "%Y-%m-%d %H:%M:%S") {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // localtime_r writes into the caller's tm rather than shared static storage. The default format
  // needs 19 characters, within the 32-byte buffer.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// "12 s ago" for a Unix time; "never" for 0.
std::string Ago(int64_t then, int64_t now) { return then <= 0 ? "never" : Uptime(now - then) + " ago"; }

// A label value as the exposition format wrote it, unquoted.
std::string Unescape(std::string_view s) {
  std::string out;
  // A backslash takes the next character: n becomes a newline, and any other, such as a quote or
  // backslash, stands for itself. A lone trailing backslash is kept.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// The values of one label of a family whose samples have the value `want`
// ("task" of the stalled ones, say), in page order.
std::vector<std::string> LabelsWith(const std::map<std::string, double>& s, const std::string& name,
                                    const std::string& label, double want) {
  // Matches only keys that start with this label, and takes the text up to the closing quote and
  // brace, so it reads the value cleanly only when the label is the sample's sole one. Results
  // come in the map's sorted key order.
  const std::string prefix = name + "{" + label + "=\"";
  std::vector<std::string> out;
  for (const auto& [key, value] : s) {
    if (key.starts_with(prefix) && key.ends_with("\"}") && value == want) {
      out.push_back(Unescape(std::string_view(key).substr(prefix.size(), key.size() - prefix.size() - 2)));
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The first line is always written. The mean call time is the sum over the count in milliseconds,
// 0 when nothing was timed: 1.5 s over 300 calls gives 5.0 ms. The further lines are indented ten
// spaces, the width of "database: ".
std::string DatabaseLines(const std::map<std::string, double>& s, int64_t now) {
  const uint64_t calls = SumOf(s, "havrolincom_db_calls_total");
  const double sum = Total(s, "havrolincom_db_call_duration_seconds_sum");
  const double timed = Total(s, "havrolincom_db_call_duration_seconds_count");
  std::string out =
      fmt::format("database: {} call(s), {} error(s), {:.1f} ms per call; last success {}\n", GroupDigits(calls),
                  GroupDigits(SumOf(s, "havrolincom_db_errors_total")), timed > 0 ? sum * 1000 / timed : 0.0,
                  Ago(static_cast<int64_t>(Get(s, "havrolincom_db_last_success_seconds")), now));
  // Presence is checked as well, since a missing db_up would also read 0 and must not show an
  // outage.
  if (Get(s, "havrolincom_db_up") == 0 && s.count("havrolincom_db_up")) {
    const auto errors = LabelsWith(s, "havrolincom_db_last_error_info", "error", 1);
    out += fmt::format("          unreachable since {}: {}\n",
                       LocalStamp(static_cast<int64_t>(Get(s, "havrolincom_db_down_since_seconds"))),
                       errors.empty() ? "" : errors.front());
  }
  if (const auto servers = LabelsWith(s, "havrolincom_db_server_info", "server", 1); !servers.empty()) {
    out += "          server in use: " + servers.front() + "\n";
  }
  // The connection line appears only when the endpoint exports the opened counter.
  if (s.count("havrolincom_db_connections_opened_total")) {
    out += fmt::format("          {} connection(s) open, {} opened since start\n",
                       GroupDigits(static_cast<uint64_t>(Get(s, "havrolincom_db_connections_open"))),
                       GroupDigits(static_cast<uint64_t>(Get(s, "havrolincom_db_connections_opened_total"))));
  }
  return out;
}

}  // namespace

// host must be an IPv4 literal; no name lookup is done. HTTP/1.0 lets the server close the
// connection after its answer, so the body is everything received until EOF, with no
// Content-Length or chunked decoding.
Result<std::string> FetchMetricsPage(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  using R = Result<std::string>;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return R::Fail("not an IPv4 address: " + host);
  const auto deadline = Steady::now() + timeout;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return R::Fail(Status::FromErrno(errno));
  if (Status st = ConnectBy(fd.get(), addr, deadline); !st.ok()) return R::Fail(st);
  const std::string request = fmt::format("GET /metrics HTTP/1.0\r\nHost: {}:{}\r\n\r\n", host, port);
  for (size_t sent = 0; sent < request.size();) {
    if (Status st = Await(fd.get(), POLLOUT, deadline); !st.ok()) return R::Fail(st);
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE. EAGAIN and EINTR
    // loop back to Await.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return R::Fail(Status::FromErrno(errno));
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    // Every wait shares the one deadline, so a server that trickles data still fails once the
    // total time is spent.
    if (Status st = Await(fd.get(), POLLIN, deadline); !st.ok()) return R::Fail(st);
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return R::Fail(Status::FromErrno(errno));
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  // The status line is the text before the first CRLF. Any " 200" in it counts as success, and the
  // body after the blank line is returned unchanged.
  const size_t body = answer.find("\r\n\r\n");
  const size_t line_end = answer.find("\r\n");
  if (body == std::string::npos) return R::Fail("not an HTTP answer");
  const std::string status_line = answer.substr(0, line_end);
  if (status_line.find(" 200") == std::string::npos) return R::Fail("the endpoint answered " + status_line);
  return R{answer.substr(body + 4), Status()};
}

// Skips blank lines and lines starting with '#'. The key is everything before the last space, kept
// verbatim with its labels, so lookups must spell keys exactly as the endpoint writes them, as in
// havrolincom_queue_depth{queue="send"}. A line is dropped when no number can be read after that
// space. A repeated key keeps its last value.
std::map<std::string, double> ParseExposition(std::string_view page) {
  std::map<std::string, double> samples;
  while (!page.empty()) {
    const size_t eol = page.find('\n');
    std::string_view line = page.substr(0, eol);
    page = eol == std::string_view::npos ? std::string_view() : page.substr(eol + 1);
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) continue;
    const std::string value(line.substr(sp + 1));
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str()) continue;
    samples[std::string(line.substr(0, sp))] = v;
  }
  return samples;
}

std::string StatusSummary(std::string_view page, std::chrono::system_clock::time_point now) {
  const auto s = ParseExposition(page);
  const auto start = static_cast<int64_t>(Get(s, "havrolincom_start_time_seconds"));
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Uptime is measured from the start-time sample to the caller's `now`, not to the time the page
  // was fetched.
  std::string out = fmt::format("havrolincom is running since {} (up {})\n", LocalStamp(start), Uptime(now_s - start));

  const auto [port, up] = LinkOf(s);
  if (port.empty()) {
    out += "link:     off (no [comm] PortName)\n";
  } else {
    // Restarts after faults are the total over all reasons minus the idle ones: a total of 5 with
    // 2 idle prints "3 restart(s) after faults, 2 idle reopen(s)".
    const uint64_t restarts = SumOf(s, "havrolincom_link_restarts_total");
    const uint64_t idle = Count(s, "havrolincom_link_restarts_total{reason=\"idle\"}");
    out += fmt::format("link:     {} on {}, {} restart(s) after faults, {} idle reopen(s)\n", up ? "up" : "down", port,
                       restarts - idle, idle);
  }
  out += fmt::format("frames:   {} received, {} bad checksum(s), {} duplicate(s); last {}\n",
                     GroupDigits(SumOf(s, "havrolincom_frames_received_total")),
                     GroupDigits(Count(s, "havrolincom_bad_checksums_total")),
                     GroupDigits(Count(s, "havrolincom_duplicate_frames_total")),
                     Ago(static_cast<int64_t>(Get(s, "havrolincom_last_frame_received_seconds")), now_s));
  // Reads one kind label of the sent-frames counter by exact key; a kind the endpoint never wrote
  // reads 0.
  auto sent = [&](const char* kind) {
    return GroupDigits(Count(s, std::string("havrolincom_radio_frames_sent_total{kind=\"") + kind + "\"}"));
  };
  out += fmt::format("replies:  {} sent, {} write failure(s); last {}\n", sent("reply"),
                     GroupDigits(Count(s, "havrolincom_write_failures_total")),
                     Ago(static_cast<int64_t>(Get(s, "havrolincom_last_reply_sent_seconds")), now_s));
  out += fmt::format("          {} command(s), {} heartbeat(s) sent\n", sent("command"), sent("heartbeat"));
  auto lost = [&](const char* reason) {
    return GroupDigits(Count(s, std::string("havrolincom_frames_lost_total{reason=\"") + reason + "\"}"));
  };
  out += fmt::format("lost:     {} address busy, {} send queue full, {} broadcast queue full, {} too slow\n",
                     lost("address_busy"), lost("send_queue_full"), lost("broadcast_queue_full"), lost("too_slow"));
  out += DatabaseLines(s, now_s);
  // The capacity of 100 is fixed text here and is not read from the metrics.
  out += fmt::format("queues:   send {}, broadcast {} (of 100 each)\n",
                     Count(s, "havrolincom_queue_depth{queue=\"send\"}"),
                     Count(s, "havrolincom_queue_depth{queue=\"broadcast\"}"));
  out += fmt::format("store:    {} error(s)\n", GroupDigits(Count(s, "havrolincom_store_errors_total")));
  if (Count(s, "havrolincom_mqtt_enabled") == 0) {
    out += "mqtt:     off\n";
  } else {
    out += fmt::format("mqtt:     {}, {} in, {} out\n",
                       Count(s, "havrolincom_mqtt_connected") ? "connected" : "not connected",
                       GroupDigits(Count(s, "havrolincom_mqtt_messages_total{direction=\"in\"}")),
                       GroupDigits(Count(s, "havrolincom_mqtt_messages_total{direction=\"out\"}")));
  }
  out += TerminalsLine(s);
  // Tasks whose stalled gauge reads exactly 1.
  const auto stalled = LabelsWith(s, "havrolincom_task_stalled", "task", 1);
  out += stalled.empty() ? std::string("watchdog: every task makes progress\n")
                         : "watchdog: no progress in " + Join(stalled) + "\n";
  return out;
}

// Reads live ServiceMetrics rather than an exposition page, so it needs no network. Parts are
// joined with " · ", and a database outage shows its start as local time of day only.
std::string StatusLine(const ServiceMetrics& m) {
  std::string line = m.link_port.empty() ? std::string("no radio link")
                                         : fmt::format("link {} on {}", m.link_up.Get() ? "up" : "down", m.link_port);
  line += fmt::format(" · {} frames · ", GroupDigits(m.FramesTotal()));
  if (m.db.up()) {
    line += "database ok";
  } else {
    line +=
        fmt::format("database unreachable since {}: {}", LocalStamp(m.db.down_since(), "%H:%M:%S"), m.db.last_error());
  }
  if (m.mqtt_enabled) line += m.mqtt_connected.Get() ? " · MQTT connected" : " · MQTT not connected";
  std::string stalled;
  for (const WatchedTask& t : m.tasks) {
    // Names the stalled tasks in the order of m.tasks, joined with commas.
    if (t.stalled.Get()) stalled += (stalled.empty() ? "" : ", ") + t.name;
  }
  if (!stalled.empty()) line += " · no progress in " + stalled;
  return line;
}

}  // namespace hav
