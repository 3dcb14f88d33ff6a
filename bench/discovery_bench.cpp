// Discovery responder micro-benchmarks: recognising a query in the 20-byte
// buffer and choosing the address to offer among a few interfaces.
//   cmake --build <dir> --target bench_discovery && <dir>/bench/bench_discovery
#include <benchmark/benchmark.h>

#include <string>

#include "discovery/address_choice.h"

namespace hav {
namespace {

void BM_IsQuery(benchmark::State& state) {
  std::string buf(kQueryBufferSize, '\0');
  buf.replace(0, 11, "havrolincom");
  for (auto _ : state) benchmark::DoNotOptimize(IsQuery(buf, "HavrolinCOM"));
}
BENCHMARK(BM_IsQuery);

void BM_ChooseOfferAddress(benchmark::State& state) {
  const std::vector<InterfaceView> ifs = {
      {true, {MakeV4Address({127, 0, 0, 1})}},
      {true, {MakeV4Address({192, 168, 1, 5}), MakeV4Address({192, 168, 2, 9})}},
      {true, {MakeV4Address({10, 0, 0, 7})}},
  };
  for (auto _ : state) benchmark::DoNotOptimize(ChooseOfferAddress(ifs, {192, 168, 2, 77}));
}
BENCHMARK(BM_ChooseOfferAddress);

}  // namespace
}  // namespace hav
