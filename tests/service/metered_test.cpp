// The health adapters around the report database: every call is counted
// under its operation, a failed one as an error that marks the database down
// with its text, and a commop poll that could not read the table counts as a
// failure although the reader gets "" as for an empty table.
#include "service/metered.h"

#include <gtest/gtest.h>

#include "metrics/health.h"
#include "util/clock.h"

namespace hav {
namespace {

using namespace std::chrono_literals;

class FailingPoll final : public CommandPoll {
 public:
  std::string getcommop() override { return {}; }
  Result<std::string> TakeCommand() override {
    clock->Advance(2s);
    if (fail) return Result<std::string>::Fail("Can't connect to server on '127.0.0.1' (111)");
    return {command, Status()};
  }
  uint8_t getSendTailer() override { return 0; }
  FakeClock* clock = nullptr;
  bool fail = false;
  std::string command;
};

TEST(MeteredCommandPollTest, AFailedPollIsAnErrorAndMarksTheDatabaseDown) {
  FakeClock clock;
  clock.SetWall(std::chrono::system_clock::from_time_t(1'700'000'000));
  Health health;
  FailingPoll inner;
  inner.clock = &clock;
  MeteredCommandPoll poll(inner, clock, health);
  const ServiceMetrics& m = health.metrics;
  const auto i = static_cast<size_t>(DbOp::kCommandPoll);

  inner.command = "7e05";
  EXPECT_EQ(poll.getcommop(), "7e05");
  EXPECT_TRUE(m.db.up());
  EXPECT_EQ(m.db.last_success(), 1'700'000'002);

  inner.fail = true;
  EXPECT_EQ(poll.getcommop(), "");  // what the reader sees does not change
  EXPECT_EQ(poll.getcommop(), "");
  EXPECT_EQ(m.db_calls[i].Get(), 3u);
  EXPECT_EQ(m.db_errors[i].Get(), 2u);
  EXPECT_FALSE(m.db.up());
  EXPECT_EQ(m.db.down_since(), 1'700'000'004);  // the first failure
  EXPECT_EQ(m.db.last_error(), "Can't connect to server on '127.0.0.1' (111)");
  EXPECT_EQ(m.db_latency[i].Count(), 3u);
  EXPECT_DOUBLE_EQ(m.db_latency[i].SumSeconds(), 6.0);

  inner.fail = false;
  inner.command = "";
  EXPECT_EQ(poll.getcommop(), "");  // an empty table is no error
  EXPECT_EQ(m.db_errors[i].Get(), 2u);
  EXPECT_TRUE(m.db.up());
}

}  // namespace
}  // namespace hav
