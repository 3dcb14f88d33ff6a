// Outbound path micro-benchmarks: wrapping a reply into an escaped transmit
// request, splitting a two-frame reply, and the whole build of one frame
// (decode, checksum, "O:" record into a log file, wrapping).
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

void BM_XbeeMake(benchmark::State& state) {
  const Bytes frame = {0x7E, 0x04, 0x05, 0x10, 0x01, 0x67};
  for (auto _ : state) benchmark::DoNotOptimize(XbeeMake(frame, "0013a20040a1b2c3", false));
}
BENCHMARK(BM_XbeeMake);

void BM_SplitReply(benchmark::State& state) {
  const std::string text = "7E04051001007E03050100";
  for (auto _ : state) benchmark::DoNotOptimize(SplitReply(text));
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
  for (auto _ : state) benchmark::DoNotOptimize(getOutbytes(ctx, builder, last, "7e0405100100", "0013a20040a1b2c3"));
  std::filesystem::remove(path);
}
BENCHMARK(BM_getOutbytesApi);

}  // namespace
}  // namespace hav
