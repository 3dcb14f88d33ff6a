#include "service/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "service/supervisor.h"
#include "setting/settings.h"
#include "util/clock.h"

namespace hav {
namespace {

using namespace std::chrono_literals;

struct Started {
  std::promise<void> link, mqtt;
  std::promise<std::pair<std::string, int32_t>> discovery;
};

ProgramTasks TasksFor(Started& s) {
  return ProgramTasks{[&] { s.link.set_value(); }, [&] { s.mqtt.set_value(); },
                      [&](std::string name, int32_t port) { s.discovery.set_value({name, port}); }};
}

TEST(Program, RunStartsOnlyConfiguredTasksWithTrimmedDiscoveryName) {
  Settings st;
  st.CommSetting.PortName = "/dev/ttyUSB0";
  st.MqttSetting.Enable = true;
  st.ServerSetting.Mdns_servicename = "  Havrolin \t ";
  st.ServerSetting.Mdns_serviceport = 8899;
  FakeClock clock;
  Started s;
  Program p(st, clock, TasksFor(s));
  p.run();
  EXPECT_EQ(s.link.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(s.mqtt.get_future().wait_for(5s), std::future_status::ready);
  auto d = s.discovery.get_future();
  ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(d.get(), (std::pair<std::string, int32_t>{"Havrolin \t", 8899}));
}

TEST(Program, EmptyPortNameAndBlankNameStartNothing) {
  Settings st;
  st.ServerSetting.Mdns_servicename = "   ";
  FakeClock clock;
  std::atomic<int> started{0};
  Program p(st, clock,
            ProgramTasks{[&] { ++started; }, [&] { ++started; }, [&](std::string, int32_t) { ++started; }});
  p.run();
  std::this_thread::sleep_for(20ms);  // nothing to wait for: give a wrongly started thread a chance
  EXPECT_EQ(started.load(), 0);
}

TEST(Program, StopPutsOneTokenIntoEachSignalAndPausesOneSecond) {
  Settings st;
  FakeClock clock;
  Program p(st, clock, {});
  auto before = clock.Now();
  ASSERT_TRUE(p.Stop().ok());
  EXPECT_EQ(clock.Now() - before, 1s);
  EXPECT_EQ(p.LinkStop().TryTake(), 1);
  EXPECT_EQ(p.MqttStop().TryTake(), 1);
}

TEST(Program, StopNeverHangsOnATokenNobodyTook) {
  Settings st;
  FakeClock clock;
  Program p(st, clock, {});
  p.LinkStop().Put(1);  // e.g. an earlier stop the reader has not taken yet
  ASSERT_TRUE(p.Stop(5ms).ok());
  EXPECT_EQ(p.MqttStop().TryTake(), 1);
}

TEST(LinkSupervisor, StartsWorkersAndRestartsReaderAfterOneSecondPause) {
  FakeClock clock;
  std::atomic<int> workers{0};
  std::vector<Clock::TimePoint> starts;
  {
    LinkSupervisor sup(clock);
    EXPECT_EQ(sup.send_queue().Capacity(), 100u);
    EXPECT_EQ(sup.broadcast_queue().Capacity(), 100u);
    sup.ProtectRun([&] { ++workers; }, [&] { ++workers; }, [&] { starts.push_back(clock.Now()); },
                   [&] { return starts.size() < 3; });
  }  // joins the workers
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1] - starts[0], 1s);
  EXPECT_EQ(starts[2] - starts[1], 1s);
  EXPECT_EQ(workers.load(), 2);
}

}  // namespace
}  // namespace hav
