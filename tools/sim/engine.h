// The terminals of the simulator and their schedule, without any I/O: Tick
// says what to send now (new reports, retransmissions), OnBytes takes what the
// service wrote and checks every reply; the caller moves the bytes and the
// time. Used by havsim's main loop and by the simulator's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/api_codec.h"
#include "sim/device_frame.h"

namespace havsim {

enum class Kind { kWeight, kKey, kClock, kBroadcast };
const char* KindName(Kind k);

struct EngineOptions {
  int terminals = 1;                      // addresses 0 .. terminals-1, at most 30
  bool api = false;                       // API framing (receive packets / transmit requests)
  double rate = 0;                        // new frames per second over all terminals; 0 = as replies come back
  uint64_t max_frames = 0;                // new frames in all; 0 = no limit
  std::chrono::milliseconds duration{0};  // sending time; 0 = no limit
  std::vector<std::pair<Kind, int>> mix{{Kind::kWeight, 1}, {Kind::kKey, 1}, {Kind::kClock, 1}};
  double corrupt = 0;                       // fraction of transmissions with a wrong checksum
  std::chrono::milliseconds timeout{1000};  // reply time before a retransmission
  int retries = 3;                          // retransmissions before a frame counts as lost
  std::chrono::milliseconds gap{20};        // rate 0: pause after a frame that gets no reply
  bool ack_commands = true;                 // answer commands with 0xA4
  bool tx_status = false;                   // API: answer each transmit request with 0x8B
  uint32_t line_baud = 0;                   // pace transmissions to a serial line of this speed; 0 = no pacing
  int bits_per_byte = 10;                   // line time of a byte in bits (start + 8 data + stop)
  uint32_t seed = 1;
};

// Time a serial line at `baud` takes to carry `bytes` bytes of `bits_per_byte` bits each.
std::chrono::nanoseconds AirTime(size_t bytes, uint32_t baud, int bits_per_byte);

struct EngineStats {
  uint64_t frames_sent = 0;  // new frames (first transmissions)
  uint64_t retransmissions = 0;
  uint64_t corrupted = 0;     // transmissions sent with a wrong checksum
  uint64_t replies = 0;       // replies accepted
  uint64_t mismatches = 0;    // replies or frames that broke a check
  uint64_t lost = 0;          // frames given up after the last retransmission
  uint64_t late_replies = 0;  // second reply to a frame already answered
  uint64_t unexpected = 0;    // frames for no outstanding frame, not commands
  uint64_t heartbeats = 0;
  uint64_t commands = 0;
  uint64_t acks_sent = 0;
  uint64_t per_kind[4] = {};                                         // new frames by kind
  uint64_t weight_records = 0;                                       // readings in the weight reports answered
  std::chrono::steady_clock::time_point first_sent{}, last_reply{};  // span of the traffic
  std::vector<double> latencies_ms;                                  // last transmission to accepted reply
  std::vector<double> kind_latencies_ms[4];                          // the same, by the kind of the frame answered
  uint64_t bytes_sent = 0;            // wire bytes written (frames, retransmissions, acknowledgements)
  std::vector<std::string> problems;  // the first few mismatches, described
};

// Percentile (0..100) of the samples, nearest rank; 0 for none.
double Percentile(std::vector<double> samples, double p);

class Engine {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit Engine(EngineOptions options);

  // Wire bytes to write now. `wall` is the local wall time in seconds.
  std::vector<Bytes> Tick(Time now, std::time_t wall);
  // Takes bytes the service wrote; returns wire bytes to write in answer.
  std::vector<Bytes> OnBytes(ByteSpan bytes, Time now, std::time_t wall);
  // No new frames from now on (duration, frame count or interrupt).
  void StopSending() { stopped_ = true; }
  // Sending stopped and nothing outstanding any more.
  bool Finished(Time now) const;
  // When Tick has something to do next.
  Time NextWake(Time now) const;

  const EngineStats& stats() const { return stats_; }
  const EngineOptions& options() const { return opt_; }
  static RadioAddress SourceOf(int terminal);

 private:
  struct Pending {
    Kind kind;
    Bytes frame;  // as first sent, checksum good
    uint8_t tailer;
    Time last_sent;
    std::time_t wall_sent;
    int sends;
  };
  struct Terminal {
    uint8_t addr;
    RadioAddress source;
    uint8_t next_tailer;
    std::optional<Pending> pending;
    Time idle_at{};
    std::optional<Pending> done;  // the last frame answered or given up
  };

  void StartFrame(Terminal& t, Time now, std::time_t wall, std::vector<Bytes>& out);
  void Retransmit(Terminal& t, Time now, std::vector<Bytes>& out);
  void Transmit(Terminal& t, Bytes frame, Time now, std::vector<Bytes>& out);
  Bytes MakeFrame(Terminal& t, Kind kind, std::time_t wall);
  Kind PickKind();
  Terminal* IdleTerminal(Time now);
  bool SendingAllowed(Time now);
  void OnDeviceFrame(ByteSpan frame, const RadioAddress* dest, Time now, std::time_t wall, std::vector<Bytes>& out);
  bool TryReply(Terminal& t, ByteSpan frame, Time now, std::time_t wall);
  void OnCommand(ByteSpan frame, Time now, std::vector<Bytes>& out);
  void Problem(std::string what, ByteSpan frame);

  EngineOptions opt_;
  std::vector<Terminal> terms_;
  std::mt19937 rng_;
  EngineStats stats_;
  PlainFrameReader plain_;
  ApiFrameReader api_;
  bool LineFree(Time now) const { return opt_.line_baud == 0 || now >= line_free_; }
  void OccupyLine(size_t bytes, Time now);

  bool started_ = false, stopped_ = false;
  Time start_{}, next_slot_{};
  Time line_free_{};  // paced line: when the last transmission has left it
  size_t round_robin_ = 0;
};

}  // namespace havsim
