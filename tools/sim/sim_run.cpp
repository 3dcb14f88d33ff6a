/*
 * Drives an Engine over a SimLink in one loop, then turns its statistics into a text summary and
 * an optional JSON file. Each pass stops new frames once an interrupt has been counted and calls
 * Tick once the start delay has passed. It then reads the line until the engine's next wake, for
 * at most 100 ms, and feeds what arrived to OnBytes. Every byte vector the engine returns is
 * written in full before the loop goes on. A second interrupt, a line failure or Finished ends the
 * loop, and the summary is written in every case.
 */
#include "sim/sim_run.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

namespace havsim {
namespace {

using Clock = std::chrono::steady_clock;

// From the first frame sent to the last reply accepted: the time the traffic
// took, without the start delay and the wait for stragglers.
double ActiveSeconds(const EngineStats& s) {
  // With no reply, last_reply is still its default value, so the span is reported as 0.
  if (s.replies == 0) return 0;
  return std::chrono::duration<double>(s.last_reply - s.first_sent).count();
}

// Only quotes and backslashes are escaped; every other character is copied unchanged.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// p50/p99 and count of each kind that gets replies, as JSON members.
std::string KindLatencyJson(const EngineStats& s) {
  // Members after the first get a leading comma, e.g.
  // "weight":{"n":3,"p50":1.200,"p99":4.000},"key":{...}. Broadcast is not listed.
  std::string out;
  for (Kind k : {Kind::kWeight, Kind::kKey, Kind::kClock}) {
    const auto& v = s.kind_latencies_ms[static_cast<int>(k)];
    out += fmt::format("{}\"{}\":{{\"n\":{},\"p50\":{:.3f},\"p99\":{:.3f}}}", out.empty() ? "" : ",", KindName(k),
                       v.size(), Percentile(v, 50), Percentile(v, 99));
  }
  return out;
}

}  // namespace

std::string SummaryText(const EngineStats& s, double seconds) {
  std::string out = fmt::format(
      "frames sent: {} (weight {}, key {}, clock {}, broadcast {})\n"
      "replies: {}\nmismatches: {}\nretransmissions: {}\ncorrupted: {}\nlost: {}\n"
      "late replies: {}\nunexpected: {}\nheartbeats: {}\ncommands: {} (acknowledged {})\n"
      "weight readings acknowledged: {}\n"
      "latency p50: {:.3f} ms, p99: {:.3f} ms\nelapsed: {:.3f} s (traffic {:.3f} s)\nbytes sent: {}\n",
      s.frames_sent, s.per_kind[0], s.per_kind[1], s.per_kind[2], s.per_kind[3], s.replies, s.mismatches,
      s.retransmissions, s.corrupted, s.lost, s.late_replies, s.unexpected, s.heartbeats, s.commands, s.acks_sent,
      s.weight_records, Percentile(s.latencies_ms, 50), Percentile(s.latencies_ms, 99), seconds, ActiveSeconds(s),
      s.bytes_sent);
  // Kinds with no samples are left out of the text. The JSON still lists them, with n 0 and
  // percentiles 0.
  for (Kind k : {Kind::kWeight, Kind::kKey, Kind::kClock}) {
    const auto& v = s.kind_latencies_ms[static_cast<int>(k)];
    if (!v.empty()) {
      out += fmt::format("latency {}: p50 {:.3f} ms, p99 {:.3f} ms ({} replies)\n", KindName(k), Percentile(v, 50),
                         Percentile(v, 99), v.size());
    }
  }
  for (const std::string& p : s.problems) out += "mismatch: " + p + "\n";
  return out;
}

std::string SummaryJson(const EngineStats& s, const EngineOptions& o, double seconds) {
  std::string problems;
  // The problems are joined with commas into the body of a JSON array.
  for (const std::string& p : s.problems) problems += (problems.empty() ? "" : ",") + JsonString(p);
  return fmt::format(
      "{{\"framing\":\"{}\",\"terminals\":{},\"frames_sent\":{},\"replies\":{},\"mismatches\":{},"
      "\"retransmissions\":{},\"corrupted\":{},\"lost\":{},\"late_replies\":{},\"unexpected\":{},"
      "\"heartbeats\":{},\"commands\":{},\"acks_sent\":{},\"weight_records\":{},"
      "\"latency_ms\":{{\"p50\":{:.3f},\"p99\":{:.3f}}},\"elapsed_s\":{:.3f},\"active_s\":{:.3f},"
      "\"bytes_sent\":{},\"per_kind\":{{\"weight\":{},\"key\":{},\"clock\":{},\"broadcast\":{}}},"
      "\"kind_latency_ms\":{{{}}},\"problems\":[{}]}}\n",
      o.api ? "api" : "plain", o.terminals, s.frames_sent, s.replies, s.mismatches, s.retransmissions, s.corrupted,
      s.lost, s.late_replies, s.unexpected, s.heartbeats, s.commands, s.acks_sent, s.weight_records,
      Percentile(s.latencies_ms, 50), Percentile(s.latencies_ms, 99), seconds, ActiveSeconds(s), s.bytes_sent,
      s.per_kind[0], s.per_kind[1], s.per_kind[2], s.per_kind[3], KindLatencyJson(s), problems);
}

int RunOnLink(const SimOptions& options, SimLink& link, std::ostream& out, const std::atomic<int>& interrupts) {
  Engine engine(options.engine);
  // Stops at the first failed write, so the frames after it are not sent. Each frame has 5000 ms
  // to drain.
  auto send = [&](const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) {
      if (hav::Status st = link.WriteAll(f, 5000); !st.ok()) return st;
    }
    return hav::Status();
  };
  const auto begin = Clock::now();
  const auto first_frame = begin + std::chrono::milliseconds(options.start_delay_ms);
  hav::Status failure;
  // One interrupt only stops new frames, so outstanding ones can still be answered or time out. A
  // second interrupt ends the run at once.
  while (failure.ok() && interrupts.load() < 2) {
    auto now = Clock::now();
    if (interrupts.load() > 0) engine.StopSending();
    if (now >= first_frame) {
      // Before the start delay ends, the loop only reads; bytes that arrive are still passed to
      // OnBytes.
      failure = send(engine.Tick(now, std::time(nullptr)));
      // Finished is checked only after this step's Tick output has been written.
      if (!failure.ok() || engine.Finished(now)) break;
    }
    auto wake = now < first_frame ? first_frame : engine.NextWake(now);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    // The clamp makes interrupts get noticed at least every 100 ms. A wake already past gives 0,
    // so poll returns at once. A wake 350 ms away means a 100 ms read, after which the loop runs
    // again.
    auto got = link.ReadSome(static_cast<int>(std::clamp<long long>(wait, 0, 100)));
    if (!got.ok()) {
      failure = got.status;
      break;
    }
    // The time is taken again because the read may have waited up to 100 ms, and the engine should
    // see when the bytes arrived.
    if (!got.value().empty()) failure = send(engine.OnBytes(got.value(), Clock::now(), std::time(nullptr)));
  }
  // This time includes the start delay and the wait for late replies; ActiveSeconds leaves them
  // out.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  out << SummaryText(engine.stats(), seconds);
  if (!options.summary_json.empty()) {
    std::ofstream json(options.summary_json);
    json << SummaryJson(engine.stats(), engine.options(), seconds);
  }
  // A line failure takes precedence: the exit status is 2 even when there were mismatches.
  if (!failure.ok()) {
    out << "line error: " << failure.message() << "\n";
    return 2;
  }
  return engine.stats().mismatches > 0 || engine.stats().lost > 0 ? 1 : 0;
}

}  // namespace havsim
