// Outbound path micro-benchmarks: wrapping a reply into an escaped transmit
// request, splitting a two-frame reply, and the whole build of one frame
// (checksum, "O:" record into a log file, wrapping).
//   cmake --build <dir> --target bench_outbound && <dir>/bench/bench_outbound
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "log/console_echo.h"
#include "log/service_log.h"
#include "outbound/frame_builder.h"
#include "outbound/send_worker.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav {
namespace {

const RadioAddress kDest = {0x00, 0x13, 0xA2, 0x00, 0x40, 0xA1, 0xB2, 0xC3};

void BM_XbeeMake(benchmark::State& state) {
  const Bytes frame = {0x7E, 0x04, 0x05, 0x10, 0x01, 0x67};
  for (auto _ : state) benchmark::DoNotOptimize(XbeeMake(frame, kDest, false));
}
BENCHMARK(BM_XbeeMake);

void BM_SplitReply(benchmark::State& state) {
  const Bytes reply = {0x7E, 0x04, 0x05, 0x10, 0x01, 0x00, 0x7E, 0x03, 0x05, 0x01, 0x00};
  for (auto _ : state) benchmark::DoNotOptimize(SplitReply(reply));
}
BENCHMARK(BM_SplitReply);

void BM_getOutbytesApi(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / "hav_bench_outbound.log";
  std::filesystem::remove(path);
  const FrameBuilderOptions builder{.use_api = true};
  ServiceLog log(path.string(), false);
  Console out;
  SystemClock clock;
  const ConsoleEcho echo(false, out, clock);
  Context ctx{log, echo, clock};
  SourceAddress last;
  const Bytes frame = {0x7E, 0x04, 0x05, 0x10, 0x01, 0x00};
  for (auto _ : state) benchmark::DoNotOptimize(getOutbytes(ctx, builder, last, frame, kDest));
  std::filesystem::remove(path);
}
BENCHMARK(BM_getOutbytesApi);

}  // namespace
}  // namespace hav
