/*
 * Wraps the radio port, its opener, the report database and the command poll so that each call
 * also updates Health. The opener beats the link task, counts failed opens and marks the link up,
 * then hands back a MeteredPort whose failed writes are counted and whose Close marks the link
 * down. Each database call is timed from the clock's monotonic Now and passed with its status to
 * CountDbCall, which records the call, its latency, any error and the wall-clock second of the
 * last success or failure.
 */
#include "service/metered.h"

namespace hav {
namespace {

class MeteredPort final : public SerialPort {
 public:
  MeteredPort(std::shared_ptr<SerialPort> port, Health& health) : port_(std::move(port)), health_(health) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // A read may wait for its first byte without limit (MinimumReadSize
    // above 0): idle, not wedged.
    TaskProgress::Waiting waiting(&health_.link);
    return port_->Read(buf);
  }
  Status Write(ByteSpan bytes) override {
    // Frames written are counted by the send worker, which knows their kind.
    Status st = port_->Write(bytes);
    if (!st.ok()) health_.metrics.write_failures.Add();
    return st;
  }
  void Close() override {
    health_.metrics.link_up.Set(0);
    port_->Close();
  }

 private:
  std::shared_ptr<SerialPort> port_;
  Health& health_;
};

}  // namespace

PortOpener MeteredRadioOpener(PortOpener open, Health& health) {
  return [open = std::move(open), &health](const SerialOptions& o) -> Result<std::shared_ptr<SerialPort>> {
    health.link.Beat();
    auto opened = open(o);
    // A successful result that holds a null port counts like a failed open: it is counted as a
    // restart and returned unwrapped, just as it came.
    if (!opened.ok() || !opened.value()) {
      health.metrics.CountLinkRestart(LinkRestart::kOpenFailed);
      return opened;
    }
    health.metrics.link_up.Set(1);
    // Only a non-null port is wrapped. Health is captured by reference, so it must outlive every
    // opener and port made here.
    return {std::make_shared<MeteredPort>(std::move(opened.value()), health), Status()};
  };
}

void CountDbCall(Health& health, Clock& clock, DbOp op, Clock::TimePoint start, const Status& result) {
  ServiceMetrics& m = health.metrics;
  // The op's enum value indexes the per-operation arrays, so every DbOp needs a slot in db_calls,
  // db_latency and db_errors.
  const auto i = static_cast<size_t>(op);
  m.db_calls[i].Add();
  m.db_latency[i].Observe(clock.Now() - start);
  // Latency uses the monotonic clock, while the up/down record takes whole seconds since the epoch
  // from the wall clock.
  const int64_t now = std::chrono::time_point_cast<std::chrono::seconds>(clock.WallNow()).time_since_epoch().count();
  if (result.ok()) {
    m.db.Succeeded(now);
  } else {
    m.db_errors[i].Add();
    m.db.Failed(now, result.message());
  }
}

Status MeteredReportDb::StoreWeights(uint8_t address, std::span<const WeightReading> readings) {
  const auto start = clock_.Now();
  Status st = db_.StoreWeights(address, readings);
  CountDbCall(health_, clock_, DbOp::kReport, start, st);
  return st;
}

Status MeteredReportDb::StoreWeight(uint8_t address, const WeightReading& reading) {
  const auto start = clock_.Now();
  Status st = db_.StoreWeight(address, reading);
  CountDbCall(health_, clock_, DbOp::kReport, start, st);
  return st;
}

Result<std::optional<std::string>> MeteredReportDb::NewButton(const KeyReport& report) {
  const auto start = clock_.Now();
  auto r = db_.NewButton(report);
  CountDbCall(health_, clock_, DbOp::kKey, start, r.status);
  return r;
}

Status MeteredReportDb::DeleteCommand(const std::string& command) {
  const auto start = clock_.Now();
  Status st = db_.DeleteCommand(command);
  CountDbCall(health_, clock_, DbOp::kCommandDelete, start, st);
  return st;
}

std::string MeteredCommandPoll::getcommop() {
  auto r = TakeCommand();
  // An empty table and a failed poll both come back as an empty string; the failure shows only in
  // the counts that TakeCommand records.
  return r.ok() ? std::move(r).value() : std::string();
}

Result<std::string> MeteredCommandPoll::TakeCommand() {
  const auto start = clock_.Now();
  auto r = poll_.TakeCommand();
  CountDbCall(health_, clock_, DbOp::kCommandPoll, start, r.status);
  return r;
}

}  // namespace hav
