// A report database in memory for the decision tests of frame processing: it
// records every call and answers as the test sets it up. StoreWeights keeps a
// report only when it succeeds, as the real one's transaction does.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "protocol/report_db.h"

namespace hav::testing {

class FakeReportDb : public ReportDb {
 public:
  struct WeightCall {
    uint8_t address;
    std::vector<WeightReading> readings;
  };

  Status StoreWeights(uint8_t address, std::span<const WeightReading> readings) override {
    std::lock_guard lock(mu);
    ++store_weights_calls;
    if (!weights_fail.empty()) return Status::Error(weights_fail);
    stored_reports.push_back({address, {readings.begin(), readings.end()}});
    return {};
  }
  Status StoreWeight(uint8_t address, const WeightReading& reading) override {
    std::lock_guard lock(mu);
    single_weights.push_back({address, {reading}});
    return weight_fail.empty() ? Status() : Status::Error(weight_fail);
  }
  Result<std::optional<std::string>> NewButton(const KeyReport& report) override {
    std::lock_guard lock(mu);
    key_reports.push_back(report);
    if (on_new_button) on_new_button();
    return button_answer;
  }
  Status DeleteCommand(const std::string& command) override {
    std::lock_guard lock(mu);
    deleted.push_back(command);
    return delete_fail.empty() ? Status() : Status::Error(delete_fail);
  }

  std::mutex mu;
  // Set up by the test.
  std::string weights_fail;  // non-empty: StoreWeights fails with this text
  std::string weight_fail;   // non-empty: StoreWeight fails with this text
  std::string delete_fail;
  Result<std::optional<std::string>> button_answer{std::string("7e0505110100"), {}};
  std::function<void()> on_new_button;
  // Recorded.
  int store_weights_calls = 0;
  std::vector<WeightCall> stored_reports;
  std::vector<WeightCall> single_weights;
  std::vector<KeyReport> key_reports;
  std::vector<std::string> deleted;
};

}  // namespace hav::testing
