/*
 * Drives the simulated terminals. Tick retransmits or gives up on unanswered frames and starts new
 * ones when the line is free; OnBytes matches what the service writes back against each terminal's
 * one pending frame, or acknowledges it as a command; NextWake tells the caller when Tick next has
 * work. An answered or lost frame moves to done, so later duplicates count as late, and all
 * counters go to stats_.
 */
#include "sim/engine.h"

#include <algorithm>
#include <cmath>

namespace havsim {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

// Codes from F0 up are repeated 0x10 lower, for example F3 as E3; lower codes stay as they are.
uint8_t RetransmitCode(uint8_t c) { return c >= 0xF0 ? static_cast<uint8_t>(c - 0x10) : c; }

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kWeight: return "weight";
    case Kind::kKey: return "key";
    case Kind::kClock: return "clock";
    case Kind::kBroadcast: return "broadcast";
  }
  return "?";
}

// Nearest-rank percentile on a sorted copy: with 10 samples, p 95 gives rank ceil(9.5) = 10, the
// largest; p 0 clamps to rank 1, the smallest.
double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

std::chrono::nanoseconds AirTime(size_t bytes, uint32_t baud, int bits_per_byte) {
  if (baud == 0) return std::chrono::nanoseconds(0);
  const auto bits = static_cast<uint64_t>(bytes) * static_cast<uint64_t>(std::max(bits_per_byte, 1));
  // Rounded up: a paced line never carries more than its speed.
  return std::chrono::nanoseconds((bits * 1'000'000'000ULL + baud - 1) / baud);
}

RadioAddress Engine::SourceOf(int terminal) {
  // 13, 7E and 11 make every address exercise the escaping of both sides.
  return {0x00, 0x13, 0xA2, 0x00, 0x40, 0x7E, 0x11, static_cast<uint8_t>(terminal)};
}

// rng_ is seeded from opt_.seed after the move, which holds only while opt_ is declared before
// rng_; each terminal's address byte is its index and its first tailer comes from the seeded
// generator, so a seed repeats a run.
Engine::Engine(EngineOptions options) : opt_(std::move(options)), rng_(opt_.seed) {
  opt_.terminals = std::clamp(opt_.terminals, 1, 30);
  for (int i = 0; i < opt_.terminals; ++i) {
    terms_.push_back(
        {static_cast<uint8_t>(i), SourceOf(i), static_cast<uint8_t>(rng_()), std::nullopt, {}, std::nullopt});
  }
}

// The first call fixes start_ and the first send slot. With retries 2 a frame goes out three times
// and the third timeout marks it lost.
std::vector<Bytes> Engine::Tick(Time now, std::time_t wall) {
  if (!started_) {
    started_ = true;
    start_ = next_slot_ = now;
  }
  std::vector<Bytes> out;
  for (Terminal& t : terms_) {
    if (!t.pending || now - t.pending->last_sent < opt_.timeout) continue;
    if (t.pending->sends <= opt_.retries) {
      if (!LineFree(now)) continue;  // goes out once the line is free
      Retransmit(t, now, out);
    } else {
      ++stats_.lost;
      t.done = std::move(t.pending);
      t.pending.reset();
      t.idle_at = now;
    }
  }
  // Without a rate, every idle terminal starts a frame as long as the line is free and sending is
  // allowed.
  if (opt_.rate <= 0) {
    for (Terminal* t = IdleTerminal(now); t && LineFree(now) && SendingAllowed(now); t = IdleTerminal(now)) {
      StartFrame(*t, now, wall, out);
    }
    return out;
  }
  const auto interval = duration_cast<Time::duration>(duration<double>(1.0 / opt_.rate));
  next_slot_ = std::max(next_slot_, now - interval);  // no burst after a stall
  // Since next_slot_ is at most one interval behind now, at most two slots are due in one call.
  while (next_slot_ <= now && LineFree(now) && SendingAllowed(now)) {
    Terminal* t = IdleTerminal(now);
    if (!t) break;
    StartFrame(*t, now, wall, out);
    next_slot_ += interval;
  }
  return out;
}

// stopped_ latches: once the frame count or the duration is reached, no new frame starts again; a
// limit of zero means none.
bool Engine::SendingAllowed(Time now) {
  if (opt_.max_frames > 0 && stats_.frames_sent >= opt_.max_frames) stopped_ = true;
  if (opt_.duration.count() > 0 && now - start_ >= opt_.duration) stopped_ = true;
  return !stopped_;
}

// The search starts after the last terminal chosen, so idle terminals take turns: with three
// terminals, round_robin_ 2 and terminal 2 busy, terminal 0 is returned and round_robin_ becomes
// 1.
Engine::Terminal* Engine::IdleTerminal(Time now) {
  for (size_t i = 0; i < terms_.size(); ++i) {
    Terminal& t = terms_[(round_robin_ + i) % terms_.size()];
    if (!t.pending && now >= t.idle_at) {
      round_robin_ = (round_robin_ + i + 1) % terms_.size();
      return &t;
    }
  }
  return nullptr;
}

bool Engine::Finished(Time) const {
  if (!started_ || !stopped_) return false;
  return std::none_of(terms_.begin(), terms_.end(), [](const Terminal& t) { return t.pending.has_value(); });
}

// Takes the earliest of 100 ms ahead, retry deadlines, idle times, the send slot and the end of
// the duration; a paced line then delays it to line_free_, and it is never before now.
Engine::Time Engine::NextWake(Time now) const {
  Time wake = now + std::chrono::milliseconds(100);
  for (const Terminal& t : terms_) {
    if (t.pending) {
      wake = std::min(wake, t.pending->last_sent + opt_.timeout);
    } else if (!stopped_ && opt_.rate <= 0) {
      wake = std::min(wake, t.idle_at);
    }
  }
  if (!stopped_ && opt_.rate > 0) wake = std::min(wake, next_slot_);
  // A paced line holds everything back until it is free.
  if (opt_.line_baud > 0) wake = std::max(wake, line_free_);
  if (!stopped_ && opt_.duration.count() > 0) wake = std::min(wake, start_ + opt_.duration);
  return std::max(wake, now);
}

Kind Engine::PickKind() {
  int total = 0;
  for (const auto& [kind, weight] : opt_.mix) total += weight;
  if (total <= 0) return Kind::kClock;
  // With weights weight 3 and key 1, pick 0 to 2 chooses weight and 3 chooses key.
  int pick = static_cast<int>(rng_() % static_cast<unsigned>(total));
  for (const auto& [kind, weight] : opt_.mix) {
    if (pick < weight) return kind;
    pick -= weight;
  }
  return opt_.mix.back().first;
}

// The tailer byte advances per frame and wraps from FF to 00; flags set decimal places 0 to 2 in
// bits 6-5 and the sign bit about one time in eight.
Bytes Engine::MakeFrame(Terminal& t, Kind kind, std::time_t wall) {
  const uint8_t tailer = t.next_tailer++;
  auto r8 = [this] { return static_cast<uint8_t>(rng_()); };
  auto flags = [this] { return static_cast<uint8_t>((rng_() % 3) << 5 | (rng_() % 8 == 0 ? 0x80 : 0)); };
  switch (kind) {
    case Kind::kWeight: {
      std::vector<WeightRecord> records(1 + rng_() % 3);
      for (size_t i = 0; i < records.size(); ++i) {
        records[i] = {wall - static_cast<std::time_t>(records.size() - 1 - i), static_cast<uint16_t>(rng_() % 10000),
                      flags()};
      }
      return WeightReport(t.addr, tailer, records);
    }
    case Kind::kKey:
      return KeyReport(t.addr, tailer,
                       {wall, static_cast<uint16_t>(rng_() % 10000), static_cast<uint16_t>(rng_() % 10000), flags(),
                        r8(), r8(), r8()});
    case Kind::kClock: return ClockRequest(t.addr, tailer);
    case Kind::kBroadcast: return BroadcastFrame(t.addr, tailer, r8(), r8());
  }
  return {};
}

// Broadcasts expect no reply, so they leave no pending frame and, without a rate, hold the
// terminal back by gap; other kinds keep the frame and its tailer for matching replies and
// retries.
void Engine::StartFrame(Terminal& t, Time now, std::time_t wall, std::vector<Bytes>& out) {
  const Kind kind = PickKind();
  Bytes frame = MakeFrame(t, kind, wall);
  if (stats_.frames_sent == 0) stats_.first_sent = now;
  ++stats_.frames_sent;
  ++stats_.per_kind[static_cast<int>(kind)];
  if (kind == Kind::kBroadcast) {
    t.idle_at = opt_.rate <= 0 ? now + opt_.gap : now;
  } else {
    t.pending = Pending{kind, frame, *FrameView(frame).Tailer(), now, wall, 1};
  }
  Transmit(t, std::move(frame), now, out);
}

// The stored frame is copied so it keeps its original code for later repeats; the checksum is
// filled again because the code byte changed, and last_sent moves so latency counts from this
// send.
void Engine::Retransmit(Terminal& t, Time now, std::vector<Bytes>& out) {
  Pending& p = *t.pending;
  ++p.sends;
  ++stats_.retransmissions;
  p.last_sent = now;
  // Terminals repeat a frame under its E-code with the same tailer byte, so
  // that the service answers again without storing the report twice.
  Bytes frame = p.frame;
  frame[3] = RetransmitCode(frame[3]);
  FillChecksum(frame);
  Transmit(t, std::move(frame), now, out);
}

// Busy time adds from the later of now and the current end, so back-to-back writes queue up; bytes
// are counted even on an unpaced line.
void Engine::OccupyLine(size_t bytes, Time now) {
  stats_.bytes_sent += bytes;
  if (opt_.line_baud == 0) return;
  line_free_ =
      std::max(line_free_, now) + duration_cast<Time::duration>(AirTime(bytes, opt_.line_baud, opt_.bits_per_byte));
}

void Engine::Transmit(Terminal& t, Bytes frame, Time now, std::vector<Bytes>& out) {
  // Corruption is drawn per send, retransmissions included, and changes the last byte of the
  // device frame before any API wrapping.
  if (opt_.corrupt > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < opt_.corrupt) {
    frame.back() ^= 0x5A;
    ++stats_.corrupted;
  }
  out.push_back(opt_.api ? EncodeApiFrame(ReceivePacketData(t.source, static_cast<uint16_t>(0x1000 + t.addr), frame))
                         : std::move(frame));
  // Written whole at the start of its line time: the service has the frame at
  // once (where a real line would hand over its last byte), and the reply
  // latency counts from the write.
  OccupyLine(out.back().size(), now);
}

// Plain frames carry no radio address, so they reach OnDeviceFrame without a destination. In API
// framing, bad or non-request frames are only recorded, and a transmit status, sent only when
// enabled and the frame id is nonzero, goes out ahead of any reply.
std::vector<Bytes> Engine::OnBytes(ByteSpan bytes, Time now, std::time_t wall) {
  std::vector<Bytes> out;
  if (!opt_.api) {
    for (const Bytes& f : plain_.Feed(bytes)) OnDeviceFrame(f, nullptr, now, wall, out);
    return out;
  }
  for (const ApiFrame& f : api_.Feed(bytes)) {
    if (!f.checksum_ok) {
      Problem("API checksum", f.data);
      continue;
    }
    auto tr = ParseTransmitRequest(f.data);
    if (!tr) {
      Problem("not a transmit request", f.data);
      continue;
    }
    if (tr->dest16 != 0xFFFE) Problem("16-bit destination is not FFFE", f.data);
    if (opt_.tx_status && tr->frame_id != 0) out.push_back(EncodeApiFrame(TransmitStatusData(tr->frame_id)));
    OnDeviceFrame(tr->payload, &tr->dest, now, wall, out);
  }
  return out;
}

void Engine::OnDeviceFrame(ByteSpan frame, const RadioAddress* dest, Time now, std::time_t wall,
                           std::vector<Bytes>& out) {
  if (frame.size() < 4 || frame[0] != kStartByte) return Problem("not a device frame", frame);
  if (!ChecksumValid(frame)) return Problem("bad checksum", frame);
  if (frame[3] == code::kHeartbeat) {
    ++stats_.heartbeats;
    return;
  }
  // A unicast frame selects the terminal by radio address and must carry that terminal's address
  // byte; otherwise the address byte is used as a terminal index.
  const bool unicast = dest && *dest != kRadioBroadcast;
  Terminal* t = nullptr;
  if (unicast) {
    auto it = std::find_if(terms_.begin(), terms_.end(), [&](const Terminal& x) { return x.source == *dest; });
    if (it == terms_.end()) return Problem("unknown destination address", frame);
    if (frame[2] != it->addr) return Problem("address does not match destination", frame);
    t = &*it;
  } else if (frame[2] < terms_.size()) {
    t = &terms_[frame[2]];
  }
  const bool reply_code = frame[3] == code::kAck || frame[3] == code::kClockReply;
  if (opt_.api && !unicast && reply_code) return Problem("reply sent to the broadcast address", frame);
  // In API framing only frames addressed to a terminal can be its replies.
  if (t && (unicast || !opt_.api) && TryReply(*t, frame, now, wall)) return;
  if (reply_code) {
    ++stats_.unexpected;
    return;
  }
  OnCommand(frame, now, out);
}

// Returns true when the frame was taken as a reply, late or faulty, and false to pass it on as a
// command; accept counts a weight report with length byte 18 as (18 - 4) / 7 = 2 records.
bool Engine::TryReply(Terminal& t, ByteSpan frame, Time now, std::time_t wall) {
  auto accept = [&] {
    const double ms = duration<double, std::milli>(now - t.pending->last_sent).count();
    stats_.latencies_ms.push_back(ms);
    stats_.kind_latencies_ms[static_cast<int>(t.pending->kind)].push_back(ms);
    ++stats_.replies;
    stats_.last_reply = now;
    // 7E L addr F0, 7 bytes per reading, the tailer at index L.
    if (t.pending->kind == Kind::kWeight) stats_.weight_records += (t.pending->frame[1] - 4u) / 7u;
    t.done = std::move(t.pending);
    t.pending.reset();
    t.idle_at = now;
    return true;
  };
  auto late_for = [&](Kind kind, std::optional<uint8_t> tailer) {
    return t.done && t.done->kind == kind && (!tailer || *tailer == t.done->tailer);
  };
  const uint8_t c = frame[3];
  // While a key report is pending, any frame routed here is taken as its reply, whatever its code.
  if (t.pending && t.pending->kind == Kind::kKey) return accept();  // the database's reply, any frame
  if (c == code::kAck) {
    // Only a six-byte acknowledgement carries a tailer; a missing one never matches the pending
    // tailer but counts as late when a weight report is done.
    const std::optional<uint8_t> tailer = frame.size() == 6 ? std::optional<uint8_t>(frame[4]) : std::nullopt;
    if (t.pending && t.pending->kind == Kind::kWeight) {
      if (tailer == t.pending->tailer) return accept();
      if (!late_for(Kind::kWeight, tailer))
        Problem("acknowledgement with a wrong tailer byte or length", frame);
      else
        ++stats_.late_replies;
      return true;
    }
    if (late_for(Kind::kWeight, tailer))
      ++stats_.late_replies;
    else
      ++stats_.unexpected;
    return true;
  }
  if (c == code::kClockReply) {
    if (t.pending && t.pending->kind == Kind::kClock) {
      if (frame.size() != 10) {
        Problem("clock reply of wrong length", frame);
        return true;
      }
      std::time_t told = UnpackDateTime(ByteSpan(frame).subspan(4, 4));
      // The clock told must fall between one second before the request's wall time and one second
      // after now; an off clock is recorded but still accepted.
      if (told < t.pending->wall_sent - 1 || told > wall + 1) Problem("clock more than a second off", frame);
      return accept();
    }
    if (late_for(Kind::kClock, std::nullopt))
      ++stats_.late_replies;
    else
      ++stats_.unexpected;
    return true;
  }
  return false;
}

// Counts every command; the ack goes to the terminal named by the low five bits of the address
// byte, echoes the command's tailer or 0 without one, and occupies the line like a report.
void Engine::OnCommand(ByteSpan frame, Time now, std::vector<Bytes>& out) {
  ++stats_.commands;
  const uint8_t target = frame[2] & 0x1F;
  if (!opt_.ack_commands || target >= terms_.size()) return;
  const Terminal& t = terms_[target];
  Bytes ack = CommandAck(t.addr, FrameView(frame).Tailer().value_or(0));
  out.push_back(opt_.api ? EncodeApiFrame(ReceivePacketData(t.source, static_cast<uint16_t>(0x1000 + t.addr), ack))
                         : std::move(ack));
  OccupyLine(out.back().size(), now);
  ++stats_.acks_sent;
}

void Engine::Problem(std::string what, ByteSpan frame) {
  ++stats_.mismatches;
  if (stats_.problems.size() < 20) stats_.problems.push_back(what + ": " + hav::SpacedHex(frame));
}

}  // namespace havsim
