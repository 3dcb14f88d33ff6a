/*
 * Test helpers for the link. LinkWorld starts with fixed port settings, and Drain empties its send
 * queue. ScriptedCommands hands out commands in order. ScriptedPort replays reads while advancing
 * the fake clock, and ClockedPort charges fake time to each read on a real port.
 */
#include "link/link_helpers.h"

#include <gtest/gtest.h>

namespace hav::testing {

LinkWorld::LinkWorld() {
  options.port.PortName = "/dev/ttyRADIO";
  options.port.BaudRate = 9600;
  options.port.DataBits = 8;
  options.port.StopBits = 1;
  options.port.InterCharacterTimeout = 100;
}

std::vector<SendRequest> LinkWorld::Drain() {
  std::vector<SendRequest> out;
  while (auto r = queue.TryTake()) out.push_back(std::move(*r));
  return out;
}

std::string ScriptedCommands::getcommop() {
  ++polls;
  // on_poll runs before a command is taken, so a hook that throws leaves the deque untouched. An
  // empty deque yields an empty string.
  if (on_poll) on_poll();
  if (commands.empty()) return {};
  std::string c = std::move(commands.front());
  commands.pop_front();
  return c;
}

ScriptedPort::ScriptedPort(FakeClock& clock, std::deque<ReadStep> script, Clock::Duration quiet_read)
    : clock_(clock), script_(std::move(script)), quiet_read_(quiet_read) {}

Result<size_t> ScriptedPort::Read(std::span<uint8_t> buf) {
  ++reads;
  // The hook runs before the closed check, so a hook that closes the port fails this very read.
  if (before_read) before_read(reads);
  if (closed) return Result<size_t>::Fail("serial port closed");
  if (script_.empty()) {
    // Once the script is used up, each read costs quiet_read of fake time and returns 0 bytes.
    clock_.Advance(quiet_read_);
    return {0, Status()};
  }
  ReadStep step = std::move(script_.front());
  script_.pop_front();
  clock_.Advance(step.takes);
  if (step.error) return Result<size_t>::Fail(*step.error);
  EXPECT_LE(step.bytes.size(), buf.size());
  std::copy(step.bytes.begin(), step.bytes.end(), buf.begin());
  return {step.bytes.size(), Status()};
}

Result<size_t> ClockedPort::Read(std::span<uint8_t> buf) {
  ++reads;
  if (before_read) before_read(reads);
  auto r = inner_->Read(buf);
  // The clock advances after every inner read, whether it failed or not.
  clock_.Advance(per_read_);
  return r;
}

}  // namespace hav::testing
