// The radio link's dispatch and the MQTT bridge share one frame processing:
// a slow database call for an MQTT frame must never stop the reader.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "link/frame_dispatch.h"
#include "protocol/protocol_fixture.h"

namespace hav::testing {
namespace {

using namespace std::chrono_literals;

class RadioMqttTest : public ProtocolTest {
 protected:
  // The first frame the queue gives within a few seconds, as hex.
  std::string NextReply() {
    auto request = send_queue.TakeFor(5s);
    return request ? EncodeHex(request->frame) : "<none>";
  }

  SendQueue send_queue{kQueueCapacity};
  BusyAddresses busy;
  FrameDispatcher dispatcher{ctx,
                             send_queue,
                             busy,
                             [this](Bytes f) { return processor.ProcessBuf(std::move(f)); },
                             BusyAddresses::kAddresses,
                             StartThread,
                             [this](Bytes& f) { return processor.AnswerAtOnce(f); }};
};

// An MQTT key report of terminal 5 waits in its database call. A clock
// request of terminal 5 is not answered on the reader's thread (that would
// wait for the MQTT frame) but by a worker once the call is over; terminal
// 6 is answered at once all the same.
TEST_F(RadioMqttTest, SlowMqttFrameHoldsUpNeitherTheReaderNorOtherTerminals) {
  std::promise<void> in_call, call_over;
  std::shared_future<void> over = call_over.get_future().share();
  db.on_new_button = [&in_call, over] {
    in_call.set_value();
    over.wait();
  };
  std::thread mqtt([&] { processor.ProcessBuf(MakeFrame(5, 0xF1, KeyPayload(), 0x01)); });
  in_call.get_future().wait();

  std::promise<void> dispatched;
  std::thread reader([&] {
    dispatcher.Dispatch(MakeFrame(5, 0xF8, {0x01}, 0x02), RadioAddress{});
    dispatcher.Dispatch(MakeFrame(6, 0xF8, {0x01}, 0x02), RadioAddress{});
    dispatched.set_value();
  });
  const bool returned = dispatched.get_future().wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the reader waited for the MQTT frame's lock";
  if (returned) {
    EXPECT_EQ(NextReply().substr(0, 6), "7e0806");  // terminal 6's clock reply
    EXPECT_EQ(send_queue.Size(), 0u);               // terminal 5 still waits for the MQTT frame
  }
  call_over.set_value();
  mqtt.join();
  reader.join();
  dispatcher.WaitIdle();
  if (!returned) NextReply();                     // answered on the reader's thread, after the wait
  EXPECT_EQ(NextReply().substr(0, 6), "7e0805");  // terminal 5's clock reply
}

}  // namespace
}  // namespace hav::testing
