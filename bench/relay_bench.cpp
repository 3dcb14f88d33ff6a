// Broadcast and relay worker micro-benchmarks: the coil decision and frame,
// and one whole frame through HandleOne (relay step on an in-memory port, UDP
// datagram to a loopback socket, which the benchmark drains).
//   cmake --build <dir> --target bench_relay && <dir>/bench/bench_relay
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "log/console_echo.h"
#include "log/service_log.h"
#include "relay/broadcast_worker.h"
#include "relay/coil_frame.h"
#include "setting/settings.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav {
namespace {

Bytes MarkedFrame() {
  Bytes f{0x7E, 0x16, 0x04, 0xA1, 0, 0, 0xCB, 0xAE, 0, 0, 0, 0, 0, 0, 0xC9, 0xD9, ' ', ' ', '1', '2', '3', '4', 0, 0};
  return f;
}

void BM_DecideAndSetCoil(benchmark::State& state) {
  const Bytes frame = MarkedFrame();
  for (auto _ : state) {
    auto d = DecideCoil(frame, 1000);
    benchmark::DoNotOptimize(SetCoil(1, d->coil, d->on));
  }
}
BENCHMARK(BM_DecideAndSetCoil);

// Stands in for the relay module's serial link: every read returns zero bytes and every write
// succeeds, so the relay step does no real I/O.
class NullPort : public SerialPort {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return {0, {}}; }
  Status Write(ByteSpan) override { return {}; }
  void Close() override {}
};

// Reports no interfaces and no addresses.
class NoInterfaces : public InterfaceSource {
 public:
  Result<std::vector<NetInterface>> List() override { return {{}, {}}; }
  Result<std::vector<InterfaceAddress>> Addresses(const std::string&) override { return {{}, {}}; }
};

void BM_HandleOneRelayAndUdp(benchmark::State& state) {
  // The receiving end of the broadcast: the kernel chooses a free loopback port, because sin_port
  // is zero at bind, and getsockname then reads that port back into sin.
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ::bind(rx, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&sin), &len);

  // Any log left by an earlier run is removed so each run starts without one, and it is removed
  // again at the end.
  auto path = std::filesystem::temp_directory_path() / "hav_bench_relay.log";
  std::filesystem::remove(path);
  BroadcastOptions options;
  options.ControlComm = 1;
  options.RelayDev = 1000;
  // getsockname gives the port in network order; the options take it in host order.
  options.Broadcast = ntohs(sin.sin_port);
  options.BroadcastAddr = "127.0.0.1";
  ServiceLog log(path.string(), false);
  Console out;
  SystemClock clock;
  const ConsoleEcho echo(false, out, clock);
  Context ctx{log, echo, clock};
  BroadcastQueue queue(kQueueCapacity);
  NoInterfaces interfaces;
  auto port = std::make_shared<NullPort>();
  BroadcastWorker worker(
      ctx, options, queue,
      [&](const SerialOptions&) {
        return Result<std::shared_ptr<SerialPort>>{port, {}};
      },
      interfaces);
  const Bytes frame = MarkedFrame();
  uint8_t buf[64];
  for (auto _ : state) {
    worker.HandleOne(frame);
    // Takes one datagram per iteration so the socket's receive buffer never fills; MSG_DONTWAIT
    // returns at once when none has arrived.
    benchmark::DoNotOptimize(::recv(rx, buf, sizeof buf, MSG_DONTWAIT));
  }
  ::close(rx);
  std::filesystem::remove(path);
}
BENCHMARK(BM_HandleOneRelayAndUdp);

}  // namespace
}  // namespace hav
