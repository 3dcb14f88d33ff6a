// Cost of processing one terminal frame (database faked, store real) and of
// the store's single operations.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "log/console_echo.h"
#include "log/service_log.h"
#include "protocol/device_frame.h"
#include "protocol/frame_processor.h"
#include "protocol/send_tailer.h"
#include "store/tailer_store.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav {
namespace {

// A report database stub: storing and deleting do nothing, and NewButton returns one fixed command
// string.
class NullReportDb : public ReportDb {
 public:
  Status StoreWeights(uint8_t, std::span<const WeightReading>) override { return {}; }
  Status StoreWeight(uint8_t, const WeightReading&) override { return {}; }
  Result<std::optional<std::string>> NewButton(const KeyReport&) override { return {std::string("7e0505110100"), {}}; }
  Status DeleteCommand(const std::string&) override { return {}; }
};

// Builds a processor over a real tailer store in a fresh temporary directory. The log, context,
// counter and processor live on the heap because each one needs dir, or an object made before it,
// in the constructor body.
struct Rig {
  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hav-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory.
    dir = ::mkdtemp(tmpl.data());
    log = std::make_unique<ServiceLog>(dir + "/Plog.log", false);
    ctx = std::make_unique<Context>(Context{*log, echo, clock});
    store.SetPath(dir + "/rectailer");
    counter = std::make_unique<SendTailerCounter>(store, *log);
    processor = std::make_unique<FrameProcessor>(*ctx, timing, db, store, *counter, broadcast, pending);
  }
  ~Rig() {
    // Store files are closed before their directory is removed. The error_code form keeps a failed
    // removal from throwing out of the destructor.
    store.CloseAll();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<ServiceLog> log;
  Console out, err;
  SystemClock clock;
  const ConsoleEcho echo{false, out, clock}, timing{false, err, clock};
  std::unique_ptr<Context> ctx;
  TailerStore store{clock};
  std::unique_ptr<SendTailerCounter> counter;
  BroadcastQueue broadcast{kQueueCapacity};
  PendingCommand pending;
  NullReportDb db;
  std::unique_ptr<FrameProcessor> processor;
};

// Lays out 7E, length, 05, code, payload, tailer, checksum. The length byte is 4 plus the payload
// size, so 21 payload bytes give a 27-byte frame with length 0x19. The zeroed last byte is dropped
// so ComplementSum covers only the bytes before it, and the sum is then appended.
Bytes Frame(uint8_t code, Bytes payload, uint8_t tailer) {
  Bytes f(payload.size() + 6);
  f[0] = 0x7E;
  f[1] = static_cast<uint8_t>(4 + payload.size());
  f[2] = 0x05;
  f[3] = code;
  std::copy(payload.begin(), payload.end(), f.begin() + 4);
  f[4 + payload.size()] = tailer;
  f.pop_back();
  f.push_back(ComplementSum(f));
  return f;
}

// A new weight report of three records each time (the tailer changes).
void BM_ProcessBufWeightReport(benchmark::State& state) {
  Rig rig;
  const Bytes record = {0x60, 0xDE, 0xA5, 0x1E, 0x04, 0xD2, 0x20};
  Bytes payload;
  for (int i = 0; i < 3; ++i) payload.insert(payload.end(), record.begin(), record.end());
  uint8_t tailer = 0;
  // tailer is a uint8_t, so after 255 it wraps to 0 and the values repeat every 256 iterations.
  for (auto _ : state) benchmark::DoNotOptimize(rig.processor->ProcessBuf(Frame(0xF0, payload, ++tailer)));
}
BENCHMARK(BM_ProcessBufWeightReport);

void BM_ProcessBufClockRequest(benchmark::State& state) {
  Rig rig;
  const Bytes frame = Frame(0xF8, {0x00}, 0x01);
  for (auto _ : state) benchmark::DoNotOptimize(rig.processor->ProcessBuf(frame));
}
BENCHMARK(BM_ProcessBufClockRequest);

void BM_ProcessBufBadChecksum(benchmark::State& state) {
  Rig rig;
  Bytes frame = Frame(0xF0, {}, 0x01);
  // Flipping the low bit of the checksum byte makes the frame fail the check. The payload is
  // empty, so the frame is six bytes long.
  frame.back() ^= 1;
  for (auto _ : state) benchmark::DoNotOptimize(rig.processor->ProcessBuf(frame));
}
BENCHMARK(BM_ProcessBufBadChecksum);

void BM_StoreSet(benchmark::State& state) {
  Rig rig;
  uint8_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rig.store.Set(Bytes{0x05}, Bytes{++v, 0xF0}));
}
BENCHMARK(BM_StoreSet);

void BM_StoreGet(benchmark::State& state) {
  Rig rig;
  rig.store.Set(Bytes{0x05}, Bytes{0x01, 0xF0});
  for (auto _ : state) benchmark::DoNotOptimize(rig.store.Get(Bytes{0x05}));
}
BENCHMARK(BM_StoreGet);

// Open on first use after CloseAll (the reader closes the store every run).
void BM_StoreReopenAndGet(benchmark::State& state) {
  Rig rig;
  // Thirty address keys plus the counter key give the reopened store data to read.
  for (uint8_t k = 0; k < 30; ++k) rig.store.Set(Bytes{k}, Bytes{k, 0xF0});
  rig.store.Set(SendTailerCounter::kKey, Bytes{0x01});
  for (auto _ : state) {
    rig.store.CloseAll();
    benchmark::DoNotOptimize(rig.store.Get(Bytes{0x05}));
  }
}
BENCHMARK(BM_StoreReopenAndGet);

}  // namespace
}  // namespace hav
