// Round trip of a clock request through the MQTT bridge and a real broker:
// publish on SubTopic, the bridge processes it (FrameProcessor with the
// on-disk tailer store, no database) and publishes the reply on PubTopic.
// Needs the private broker: bash scripts/test-mqtt.sh start && eval "$(bash scripts/test-mqtt.sh env)"
//   cmake --build <dir> --target bench_mqtt && <dir>/bench/bench_mqtt
// Reports the round-trip time's p50 and p99 in microseconds.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "log/console_echo.h"
#include "log/service_log.h"
#include "mqtt/mqtt_bridge.h"
#include "protocol/frame_processor.h"
#include "protocol/report_db.h"
#include "protocol/send_tailer.h"
#include "setting/settings.h"
#include "store/tailer_store.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav {
namespace {

// A database stub whose every method returns a default-constructed Status or Result, so the
// measured round trip does no database work.
class NoReportDb final : public ReportDb {
 public:
  Status StoreWeights(uint8_t, std::span<const WeightReading>) override { return {}; }
  Status StoreWeight(uint8_t, const WeightReading&) override { return {}; }
  Result<std::optional<std::string>> NewButton(const KeyReport&) override { return {}; }
  Status DeleteCommand(const std::string&) override { return {}; }
};

// The terminal's side: publishes requests, counts replies.
class Terminal {
 public:
  // Registers this object as the callback's user data, subscribes to bench/out and starts the
  // client's network thread. The three steps are evaluated in order, so a failed connect skips the
  // rest, and ok() reports whether all of them succeeded.
  explicit Terminal(int port) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    // Runs on the network thread. It only counts replies under the mutex and wakes any waiter; the
    // payload is not looked at.
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message*) {
      auto* t = static_cast<Terminal*>(self);
      std::lock_guard lock(t->mu_);
      ++t->replies_;
      t->cv_.notify_all();
    });
    ok_ = mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
          mosquitto_subscribe(m_, nullptr, "bench/out", 1) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
  }
  ~Terminal() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  bool ok() const { return ok_; }
  void Send(const Bytes& frame) {
    mosquitto_publish(m_, nullptr, "bench/in", static_cast<int>(frame.size()), frame.data(), 1, false);
  }
  // replies_ is cumulative, so the caller passes the running total it expects. Returns false if
  // the count has not reached n within limit.
  bool WaitReplies(long n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return replies_ >= n; });
  }

 private:
  mosquitto* m_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  long replies_ = 0;
};

void BM_MqttClockRoundTrip(benchmark::State& state) {
  const char* port_env = std::getenv("HAV_MQTT_PORT");
  if (!port_env) {
    state.SkipWithError("HAV_MQTT_PORT is not set (scripts/test-mqtt.sh env)");
    return;
  }
  const int port = std::atoi(port_env);
  const auto dir = std::filesystem::temp_directory_path() / "hav_bench_mqtt";
  // Removing the directory first starts each run with an empty tailer store and log.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Argument 1 selects the API framing and argument 0 the plain one.
  const FrameBuilderOptions builder{.use_api = state.range(0) == 1};
  Mqtt m;
  m.Enable = true;
  m.Host = "127.0.0.1";
  m.Port = port;
  m.ClientId = "hav-bench";
  m.SubTopic = "bench/in";
  m.PubTopic = "bench/out";
  m.Qos = 1;
  m.CleanSession = true;
  ServiceLog log((dir / "Plog.log").string(), false);
  Console out, err;
  SystemClock clock;
  const ConsoleEcho echo(false, out, clock), timing(false, err, clock);
  Context ctx{log, echo, clock};
  TailerStore store(clock);
  store.SetPath((dir / "rectailer").string());
  SendTailerCounter counter(store, log);
  BroadcastQueue broadcast(kQueueCapacity);
  PendingCommand pending;
  NoReportDb db;
  FrameProcessor processor(ctx, timing, db, store, counter, broadcast, pending);
  SourceAddress last_source;
  // The bridge's processing callback is the frame processor's ProcessBuf.
  MqttBridge bridge(
      ctx, m, builder, [&](Bytes f) { return processor.ProcessBuf(std::move(f)); }, last_source);
  StopSignal stop(1);
  // The consumer loop runs on its own thread until stop receives a value, which happens after the
  // timed loop.
  std::thread bridge_thread([&] { bridge.Mq_Consumer(stop); });
  Terminal terminal(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connected and subscribed
  const Bytes request = {0x7E, 0x04, 0x05, 0xF8, 0x01, 0x7F};

  std::vector<double> us;
  long n = 0;
  // Only one request is in flight at a time: the next is sent after the previous reply arrives, so
  // each sample is a full round trip.
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    terminal.Send(request);
    if (!terminal.WaitReplies(++n, std::chrono::seconds(5))) {
      state.SkipWithError("no reply within 5 s");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  stop.Put(1);
  bridge_thread.join();
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    // Once sorted, index size/2 is the median and size*99/100 is the 99th percentile. With 2000
    // iterations those are entries 1000 and 1980, and the min keeps the index in range for small
    // runs.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  // Removal runs only after the bridge thread has stopped.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MqttClockRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("UseAPI")
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hav
