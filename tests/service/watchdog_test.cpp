// The watchdog pings systemd through a datagram socket every half interval
// while each watched task makes progress, stops when one is wedged and starts
// again once it recovers; the STATUS= line follows the service's state.
#include "service/watchdog.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/notify_socket.h"

namespace hav {
namespace {

using namespace std::chrono_literals;

using testing::FakeNotifySocket;

class WatchdogTest : public ::testing::Test {
 protected:
  static constexpr auto kInterval = 10s;  // pings every 5 s
  static constexpr auto kStallLimit = 20s;

  WatchdogTest()
      : monitor_(clock_, kStallLimit), notifier_(clock_, NotifyEnv{socket_.path(), kInterval}, monitor_, {}) {}

  // Runs the notifier for `d` in steps of 1 s, `each` before every step.
  int PingsOver(
      std::chrono::seconds d, const std::function<void()>& each = [] {}) {
    int pings = 0;
    for (auto t = 0s; t < d; t += 1s) {
      each();
      notifier_.Step();
      pings += socket_.Pings();
      clock_.Advance(1s);
    }
    return pings;
  }

  FakeClock clock_;
  FakeNotifySocket socket_{"wd-notify"};
  ProgressMonitor monitor_;
  ServiceNotifier notifier_;
};

TEST_F(WatchdogTest, PingsWhileHealthyStopsWhenATaskStallsAndResumesAfter) {
  TaskProgress reader, sender;
  monitor_.Watch("link supervisor", reader);
  monitor_.Watch("send worker", sender);
  auto both = [&] {
    reader.Beat();
    sender.Beat();
  };
  EXPECT_EQ(PingsOver(30s, both), 6);  // every half interval
  // The send worker stops making progress: pings go on until the stall limit
  // has passed, then stop for as long as it stays stuck.
  EXPECT_GE(PingsOver(25s, [&] { reader.Beat(); }), 3);
  EXPECT_EQ(PingsOver(60s, [&] { reader.Beat(); }), 0);
  EXPECT_EQ(PingsOver(30s, both), 6);
}

TEST_F(WatchdogTest, IdleWaitsAndEndedTasksAreNotWedged) {
  TaskProgress reader, bridge;
  monitor_.Watch("link supervisor", reader);
  monitor_.Watch("MQTT bridge", bridge);
  bridge.Finish();  // ended for good, as after a fault: not a hang
  {
    TaskProgress::Waiting waiting(&reader);  // a read waiting for its first byte
    EXPECT_EQ(PingsOver(120s), 24);
  }
  EXPECT_GE(PingsOver(25s), 3);  // the wait's end starts a fresh stall limit
  EXPECT_EQ(PingsOver(40s), 0);
}

TEST_F(WatchdogTest, OneStuckWorkItemStopsPingsWhileOthersComplete) {
  WorkProgress dispatch;
  monitor_.Watch("frame dispatch", dispatch);
  EXPECT_EQ(PingsOver(60s), 12);  // no frames at all: idle
  dispatch.Begin(5);              // terminal 5's frame never returns
  auto others = [&] {
    dispatch.Begin(6);
    dispatch.End(6);
  };
  PingsOver(25s, others);
  EXPECT_EQ(PingsOver(30s, others), 0);
  dispatch.End(5);
  EXPECT_EQ(PingsOver(10s), 2);
}

// A weight report is one database call per reading, and the command poll is
// up to three: each call renews the thread's mark, so the stall limit bounds
// one call, however many the frame or the poll makes.
TEST_F(WatchdogTest, StallLimitBoundsOneDatabaseCallNotTheWholeFrameOrPoll) {
  WorkProgress dispatch;
  TaskProgress link;
  monitor_.Watch("frame dispatch", dispatch);
  monitor_.Watch("link supervisor", link);
  int second = 0;
  auto calls_of_18s = [&] {
    if (++second % 18 == 0) RenewThreadMark();  // a call just under the limit ends
  };
  {
    WorkProgress::Scope frame(&dispatch, 5);
    EXPECT_EQ(PingsOver(35 * 18s,
                        [&] {
                          link.Beat();
                          calls_of_18s();
                        }),
              126);
    EXPECT_LT(PingsOver(40s, [&] { link.Beat(); }), 8);  // one call longer than the limit
    EXPECT_EQ(PingsOver(20s, [&] { link.Beat(); }), 0);
  }
  EXPECT_EQ(PingsOver(20s, [&] { link.Beat(); }), 4);
  {
    TaskProgress::Renewing polling(&link);  // the poll runs on the reader's own thread
    EXPECT_EQ(PingsOver(10 * 18s, calls_of_18s), 36);
  }
  const uint64_t beats = link.beats();
  RenewThreadMark();  // no mark outside the scopes: beats nothing
  EXPECT_EQ(link.beats(), beats);
}

TEST_F(WatchdogTest, StatusLineGoesOutWhenItChangesAtMostEveryFewSeconds) {
  std::string text = "link up on /dev/ttyS1 · 0 frames · database ok";
  int asked = 0;
  ServiceNotifier notifier(clock_, NotifyEnv{socket_.path(), std::nullopt}, monitor_, [&] {
    ++asked;
    return text;
  });
  for (int i = 0; i < 10; ++i) {
    notifier.Step();
    clock_.Advance(1s);
  }
  EXPECT_EQ(socket_.Drain(), std::vector<std::string>{"STATUS=" + text});
  EXPECT_EQ(asked, 2);  // at 0 s and 5 s
  text = "link down on /dev/ttyS1 · 3 frames · database errors";
  clock_.Advance(ServiceNotifier::kStatusEvery);
  notifier.Step();
  EXPECT_EQ(socket_.Drain(), std::vector<std::string>{"STATUS=" + text});
}

// The notifier's thread waits up to kStatusEvery between duties; a stop
// request must end that wait at once, or the service's stop outlasts its pause
// (a wait that ignores it fails here by the test's time-out).
TEST(WaitUnlessStoppedTest, StopRequestEndsTheWait) {
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [token = stop.get_token()] { WaitUnlessStopped(1h, token); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
}

// Without systemd there are no pings and no STATUS= line, but the monitor's
// verdict still reaches its gauges for the metrics page.
TEST_F(WatchdogTest, VerdictsWithoutSystemdGoToTheGauges) {
  TaskProgress sender;
  WorkProgress dispatch;
  Gauge sender_stalled, dispatch_stalled;
  ProgressMonitor monitor(clock_, kStallLimit);
  monitor.Watch("send worker", sender, &sender_stalled);
  monitor.Watch("frame dispatch", dispatch, &dispatch_stalled);
  int asked = 0;
  ServiceNotifier notifier(clock_, NotifyEnv{}, monitor, [&] { return std::to_string(++asked); });
  dispatch.Begin(3);  // one frame stuck in processing
  for (auto t = 0s; t < kStallLimit + ServiceNotifier::kStatusEvery * 2; t += 1s) {
    sender.Beat();
    notifier.Step();
    clock_.Advance(1s);
  }
  EXPECT_EQ(sender_stalled.Get(), 0);
  EXPECT_EQ(dispatch_stalled.Get(), 1);
  EXPECT_EQ(asked, 0);  // no one to tell
  EXPECT_TRUE(socket_.Drain().empty());
  dispatch.End(3);
  clock_.Advance(ServiceNotifier::kStatusEvery);
  notifier.Step();
  EXPECT_EQ(dispatch_stalled.Get(), 0);
}

TEST(NotifyEnvTest, WatchdogOnlyForThisProcessWithASocketAndAnInterval) {
  struct Case {
    std::map<std::string, std::string> env;
    bool socket;
    std::optional<Clock::Duration> watchdog;
  };
  const Case cases[] = {
      {{}, false, std::nullopt},
      {{{"WATCHDOG_USEC", "60000000"}}, false, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}}, true, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "60000000"}}, true, 60s},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "42"}}, true, 60s},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "43"}}, true, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "0"}}, true, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "60s"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const NotifyEnv env = ReadNotifyEnv(lookup, 42);
    EXPECT_EQ(!env.socket.empty(), c.socket);
    EXPECT_EQ(env.watchdog, c.watchdog) << (c.env.count("WATCHDOG_USEC") ? c.env.at("WATCHDOG_USEC") : "");
  }
}

}  // namespace
}  // namespace hav
