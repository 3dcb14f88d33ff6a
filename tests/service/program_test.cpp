/*
 * Checks that Program starts only the tasks its settings call for and hands discovery the trimmed
 * name. It also checks that Stop signals each task, pauses one second on its clock and leaves a
 * stuck task behind. LinkSupervisor must run its two workers once while restarting the reader
 * after one-second pauses. Promises and atomics show the test's thread which task lambdas ran, and
 * fake clocks make each pause exact without real waiting.
 */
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

// The lambdas capture s by reference, so s must outlive every thread that runs them.
ProgramTasks TasksFor(Started& s) {
  return ProgramTasks{[&](std::stop_token) { s.link.set_value(); }, [&](std::stop_token) { s.mqtt.set_value(); },
                      [&](std::stop_token, std::string name, int32_t port) {
                        s.discovery.set_value({name, port});
                      }};
}

TEST(Program, RunStartsOnlyConfiguredTasksWithTrimmedDiscoveryName) {
  Settings st;
  st.CommSetting.PortName = "/dev/ttyUSB0";
  st.MqttSetting.Enable = true;
  // The expected name shows only blanks being trimmed: "  Havrolin \t " comes back as "Havrolin
  // \t", because the tab ends the trim at the tail.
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

// With the port name and MQTT left at their defaults and a name of blanks only, none of the three
// tasks may start.
TEST(Program, EmptyPortNameAndBlankNameStartNothing) {
  Settings st;
  st.ServerSetting.Mdns_servicename = "   ";
  FakeClock clock;
  std::atomic<int> started{0};
  Program p(st, clock,
            ProgramTasks{[&](std::stop_token) { ++started; }, [&](std::stop_token) { ++started; },
                         [&](std::stop_token, std::string, int32_t) { ++started; }});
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
  // Stop, given a 5 ms limit, must return even though the link signal still holds a token, and
  // must still reach the MQTT signal.
  ASSERT_TRUE(p.Stop(5ms).ok());
  EXPECT_EQ(p.MqttStop().TryTake(), 1);
}

// A clock whose pause lasts until `ready` holds (5 s at most), so the test
// knows which tasks Stop finds ended.
class PauseUntilClock final : public Clock {
 public:
  std::function<bool()> ready = [] { return true; };
  TimePoint Now() override { return fake_.Now(); }
  void SleepFor(Duration d) override {
    // Polls ready once per real millisecond, at most 5000 times, then advances the fake time by d.
    // Now therefore moves by exactly the requested pause.
    for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
    fake_.SleepFor(d);
  }
  std::chrono::system_clock::time_point WallNow() override { return fake_.WallNow(); }

 private:
  FakeClock fake_;
};

TEST(Program, StopJoinsTasksThatEndedAndLeavesOneStuckPastThePause) {
  Settings st;
  st.CommSetting.PortName = "/dev/ttyUSB0";
  st.MqttSetting.Enable = true;
  PauseUntilClock clock;
  // The stuck task owns what it waits on: it may outlive the Program.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto stuck_done = std::make_shared<std::promise<void>>();
  std::future<void> stuck_ended = stuck_done->get_future();
  Program p(st, clock,
            ProgramTasks{[&](std::stop_token stop) {
                           while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                         },
                         [released, stuck_done](std::stop_token) {
                           released.wait();  // a database call that does not return
                           stuck_done->set_value();
                         },
                         {}});
  // The pause inside Stop lasts until the spinning link task has ended. Stop then finds exactly
  // one ended task, with the other still blocked.
  clock.ready = [&] { return p.TasksEnded() == 1; };
  ASSERT_TRUE(p.Start().ok());
  auto before = clock.Now();
  ASSERT_TRUE(p.Stop().ok());
  EXPECT_EQ(clock.Now() - before, 1s);
  EXPECT_EQ(p.TasksLeft(), 1u);
  // Releasing the stuck task only after Stop returned shows that Stop did not wait for it. The
  // shared pointers keep its promise alive past p.
  release->set_value();
  EXPECT_EQ(stuck_ended.wait_for(5s), std::future_status::ready);
}

TEST(LinkSupervisor, StartsWorkersAndRestartsReaderAfterOneSecondPause) {
  FakeClock clock;
  std::atomic<int> workers{0};
  std::vector<Clock::TimePoint> starts;
  {
    LinkSupervisor sup(clock);
    EXPECT_EQ(sup.send_queue().Capacity(), 100u);
    EXPECT_EQ(sup.broadcast_queue().Capacity(), 100u);
    // The reader records each start time, and the predicate allows three runs. Each restart costs
    // one second of fake time, while the two workers run once.
    sup.ProtectRun([&] { ++workers; }, [&] { ++workers; }, [&] { starts.push_back(clock.Now()); },
                   [&] { return starts.size() < 3; });
  }
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1] - starts[0], 1s);
  EXPECT_EQ(starts[2] - starts[1], 1s);
  EXPECT_EQ(workers.load(), 2);
}

TEST(LinkSupervisor, StopDuringAReaderRunEndsWithoutThePauseAndJoinsTheWorkers) {
  FakeClock clock;
  LinkSupervisor sup(clock);
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  auto worker = [&] {
    while (!stop) std::this_thread::sleep_for(1ms);
    ++ended;
  };
  const auto before = clock.Now();
  sup.ProtectRun(
      worker, worker, [&] { stop = true; }, [&] { return !stop; });
  // The reader sets stop, so the predicate ends the loop at once and no pause passes on the clock.
  EXPECT_EQ(clock.Now(), before);
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace hav
