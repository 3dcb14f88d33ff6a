// Radio link micro-benchmarks: frame assembly throughput in both framings, and
// frame dispatch on the worker pool against a new thread per frame.
//   cmake --build <dir> --target bench_link && <dir>/bench/bench_link
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "link/frame_assembly.h"
#include "link/frame_dispatch.h"
#include "log/console_echo.h"
#include "log/service_log.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav {
namespace {

// A weight report as terminals send it: 7E, length, address, F0, 3 records of 7 bytes, tailer, checksum.
Bytes WeightFrame(uint8_t address) {
  Bytes f = {0x7E, 0x19, address, 0xF0};
  for (int i = 0; i < 21; ++i) f.push_back(static_cast<uint8_t>(0x30 + i));
  f.push_back(0x05);
  f.push_back(0x00);
  return f;
}

// The same frames wrapped in escaped API receive packets, with noise between.
Bytes ApiStream(int frames) {
  Bytes out;
  for (int n = 0; n < frames; ++n) {
    Bytes inner = WeightFrame(static_cast<uint8_t>(n % 30));
    Bytes packet = {
        0x00, static_cast<uint8_t>(12 + inner.size()), 0x90, 0x00, 0x13, 0xA2, 0x00, 0x40, 0xB5, 0x12, 0x7D, 0xFF, 0xFE,
        0x01};
    packet.insert(packet.end(), inner.begin(), inner.end());
    packet.push_back(0x42);
    out.push_back(0x7E);
    for (size_t i = 0; i < packet.size(); ++i) {
      uint8_t b = packet[i];
      if (i > 0 && (b == 0x7E || b == 0x7D || b == 0x11 || b == 0x13)) {
        out.push_back(0x7D);
        b ^= 0x20;
      }
      out.push_back(b);
    }
  }
  return out;
}

Bytes PlainStream(int frames) {
  Bytes out;
  for (int n = 0; n < frames; ++n) {
    Bytes f = WeightFrame(static_cast<uint8_t>(n % 30));
    out.insert(out.end(), f.begin(), f.end());
    out.push_back(0x00);  // noise between frames
  }
  return out;
}

void BM_AssemblePlain(benchmark::State& state) {
  const Bytes stream = PlainStream(1000);
  FrameAssembly s;
  size_t frames = 0;
  for (auto _ : state) {
    for (uint8_t b : stream)
      if (processChar(b, s)) ++frames;
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_AssemblePlain);

void BM_AssembleApi(benchmark::State& state) {
  const Bytes stream = ApiStream(1000);
  FrameAssembly s;
  EscapeFlag escape{false};
  SourceAddress last;
  size_t frames = 0;
  for (auto _ : state) {
    for (uint8_t b : stream)
      if (processCharApi(b, s, escape, last)) ++frames;
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_AssembleApi);

// Shared state for the dispatch benchmarks. ProcessBuf spins for range(0)
// microseconds, standing in for the database round trip.
struct DispatchBench {
  SystemClock clock;
  Console out{stdout};
  ServiceLog log{"/dev/null", false};
  const ConsoleEcho echo{false, out, clock};
  Context ctx{log, echo, clock};
  SendQueue queue{100000};
  BusyAddresses busy;
  std::chrono::microseconds work;
  FrameDispatcher dispatcher{ctx, queue, busy, [this](Bytes f) {
                               const auto until = std::chrono::steady_clock::now() + work;
                               while (std::chrono::steady_clock::now() < until) {
                               }
                               return f;
                             }};
  explicit DispatchBench(int64_t us) : work(us) {}
};

// One burst: a frame from each of the 30 addresses, all processed.
constexpr int kBurst = 30;
constexpr RadioAddress kSource = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xB5, 0x12, 0x34};

void BM_DispatchPool(benchmark::State& state) {
  DispatchBench b(state.range(0));
  for (auto _ : state) {
    for (int a = 0; a < kBurst; ++a) b.dispatcher.Dispatch(WeightFrame(static_cast<uint8_t>(a)), kSource);
    b.dispatcher.WaitIdle();
    while (b.queue.TryTake()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_DispatchPool)->Arg(0)->Arg(200)->UseRealTime();

void BM_DispatchThreadPerFrame(benchmark::State& state) {
  DispatchBench b(state.range(0));
  std::vector<std::thread> threads;
  threads.reserve(kBurst);
  for (auto _ : state) {
    for (int a = 0; a < kBurst; ++a) {
      threads.emplace_back([&b, a] { b.dispatcher.dispatchFrame(WeightFrame(static_cast<uint8_t>(a)), kSource); });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    while (b.queue.TryTake()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_DispatchThreadPerFrame)->Arg(0)->Arg(200)->UseRealTime();

// Hand-off cost of a single frame as the reader sees it: Dispatch returns once
// the frame is on its way; the thread variant pays the thread start.
void BM_HandOffPool(benchmark::State& state) {
  DispatchBench b(0);
  uint8_t a = 0;
  for (auto _ : state) {
    b.dispatcher.Dispatch(WeightFrame(a), kSource);
    a = static_cast<uint8_t>((a + 1) % kBurst);
    if (a == 0) {
      state.PauseTiming();
      b.dispatcher.WaitIdle();
      while (b.queue.TryTake()) {
      }
      state.ResumeTiming();
    }
  }
  b.dispatcher.WaitIdle();
}
BENCHMARK(BM_HandOffPool)->UseRealTime();

void BM_HandOffThread(benchmark::State& state) {
  DispatchBench b(0);
  std::vector<std::thread> threads;
  uint8_t a = 0;
  for (auto _ : state) {
    threads.emplace_back([&b, a] { b.dispatcher.dispatchFrame(WeightFrame(a), kSource); });
    a = static_cast<uint8_t>((a + 1) % kBurst);
    if (a == 0) {
      state.PauseTiming();
      for (auto& t : threads) t.join();
      threads.clear();
      while (b.queue.TryTake()) {
      }
      state.ResumeTiming();
    }
  }
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_HandOffThread)->UseRealTime();

}  // namespace
}  // namespace hav
