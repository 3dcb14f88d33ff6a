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
    Status st = port_->Write(bytes);
    (st.ok() ? health_.metrics.replies_sent : health_.metrics.write_failures).Add();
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
    if (!opened.ok() || !opened.value()) return opened;
    health.metrics.link_up.Set(1);
    return {std::make_shared<MeteredPort>(std::move(opened.value()), health), Status()};
  };
}

void CountDbCall(Health& health, Clock& clock, Clock::TimePoint start, bool failed) {
  health.metrics.db_calls.Add();
  if (failed) health.metrics.db_errors.Add();
  health.metrics.db_latency.Observe(clock.Now() - start);
}

Status MeteredReportDb::StoreWeights(uint8_t address, std::span<const WeightReading> readings) {
  const auto start = clock_.Now();
  Status st = db_.StoreWeights(address, readings);
  CountDbCall(health_, clock_, start, !st.ok());
  return st;
}

Status MeteredReportDb::StoreWeight(uint8_t address, const WeightReading& reading) {
  const auto start = clock_.Now();
  Status st = db_.StoreWeight(address, reading);
  CountDbCall(health_, clock_, start, !st.ok());
  return st;
}

Result<std::optional<std::string>> MeteredReportDb::NewButton(const KeyReport& report) {
  const auto start = clock_.Now();
  auto r = db_.NewButton(report);
  CountDbCall(health_, clock_, start, !r.ok());
  return r;
}

Status MeteredReportDb::DeleteCommand(const std::string& command) {
  const auto start = clock_.Now();
  Status st = db_.DeleteCommand(command);
  CountDbCall(health_, clock_, start, !st.ok());
  return st;
}

std::string MeteredCommandPoll::getcommop() {
  const auto start = clock_.Now();
  std::string command = poll_.getcommop();
  CountDbCall(health_, clock_, start, false);
  return command;
}

}  // namespace hav
