/*
 * Builds test frames with valid checksums and pins every protocol test to one local zone. It also
 * gives ProtocolTest its fixed clock, its store path and direct access to the per-address records.
 */
#include "protocol/protocol_fixture.h"

#include <cstdlib>
#include <ctime>

#include "protocol/device_frame.h"
#include "support/local_time.h"
#include "support/log_records.h"

namespace hav::testing {
namespace {

// Every protocol test runs in one fixed zone with summer time, written as a
// POSIX rule so no zone database is needed.
const bool kZoneSet = [] {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return true;
}();

}  // namespace

Bytes MakeFrame(uint8_t address, uint8_t code, const Bytes& payload, uint8_t tailer) {
  // L counts every byte after itself: address, code, payload, tailer and checksum. An empty
  // payload gives L=4 and a six-byte frame.
  Bytes f = {0x7E, static_cast<uint8_t>(4 + payload.size()), address, code};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(tailer);
  f.push_back(0);
  return WithChecksum(std::move(f));
}

Bytes WithChecksum(Bytes frame) {
  // The checksum covers every byte before it, the leading 0x7E included, so the frame must not be
  // empty.
  frame.back() = ComplementSum(ByteSpan(frame).first(frame.size() - 1));
  return frame;
}

Bytes KeyPayload() { return {0x60, 0xDE, 0xA5, 0x1E, 0x04, 0xD2, 0x00, 0x0A, 0x20, 0x0D, 0x0E, 0x0F}; }

Bytes WeightRecordBytes(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t hi, uint8_t lo, uint8_t flags) {
  return {b0, b1, b2, b3, hi, lo, flags};
}

// Referencing kZoneSet keeps the zone setup in the program, so it has run before the local time is
// computed.
std::chrono::system_clock::time_point FixedWallTime() {
  (void)kZoneSet;
  return std::chrono::system_clock::from_time_t(LocalTime(2024, 3, 15, 10, 20, 30));
}

ProtocolTest::ProtocolTest() {
  clock.SetWall(FixedWallTime());
  store.SetPath(dir.File("rectailer"));
}

std::string ProtocolTest::LogText() const { return UnstampedLog(log->path()); }

std::optional<Bytes> ProtocolTest::Record(uint8_t address) {
  auto r = store.Get(Bytes{address});
  // A missing key also fails Get, so an absent record and an unreadable one both read as nullopt.
  if (!r.ok()) return std::nullopt;
  return r.value();
}

void ProtocolTest::SetRecord(uint8_t address, Bytes record) { ASSERT_TRUE(store.Set(Bytes{address}, record).ok()); }

}  // namespace hav::testing
