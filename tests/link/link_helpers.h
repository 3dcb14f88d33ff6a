// Test fixtures of the radio link: the shared state of one service in memory
// with a FakeClock, a service log in a temporary file, a scripted serial port
// and a wrapper that lets a real pty port drive the fake clock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/command_poll.h"
#include "link/frame_assembly.h"
#include "link/serial_reader.h"
#include "linkstate/link_state.h"
#include "log/console_echo.h"
#include "log/context.h"
#include "log/service_log.h"
#include "serial/serial_port.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/console.h"

namespace hav::testing {

// Everything the link's tasks share, wired as the service wires it.
struct LinkWorld {
  LinkWorld();
  ReaderOptions options;
  FakeClock clock;
  Console out;
  TempDir dir;
  ServiceLog log{dir.File("Plog.log"), false};
  ConsoleEcho echo{false, out, clock};
  Context ctx{log, echo, clock};
  RadioPort radio;
  SendQueue queue{kQueueCapacity};
  StopSignal stop{1};
  SourceAddress last;
  PendingCommand pending;
  EscapeFlag escape{false};

  // Showlog: copies of records on the console.
  void ShowLog(bool on) { echo = ConsoleEcho(on, out, clock); }
  std::string LogText() const { return ReadFileText(log.path()); }
  // Takes everything queued so far.
  std::vector<SendRequest> Drain();
};

// Commands handed out in order, then none.
class ScriptedCommands final : public CommandPoll {
 public:
  std::deque<std::string> commands;
  uint8_t tailer = 0;
  int polls = 0;
  int tailer_calls = 0;
  std::function<void()> on_poll;  // runs inside getcommop (e.g. to throw)
  std::string getcommop() override;
  uint8_t getSendTailer() override {
    ++tailer_calls;
    return tailer;
  }
};

// One scripted answer of Read: time passing while it waits, then bytes or an error.
struct ReadStep {
  Clock::Duration takes{};
  Bytes bytes{};
  std::optional<std::string> error{};
};

// A port whose reads follow a script; after it, the line is quiet and every
// read takes `quiet_read` of fake time.
class ScriptedPort final : public SerialPort {
 public:
  ScriptedPort(FakeClock& clock, std::deque<ReadStep> script, Clock::Duration quiet_read);
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(ByteSpan) override { return Status(); }
  void Close() override { closed = true; }

  std::function<void(int read_number)> before_read;
  int reads = 0;
  bool closed = false;

 private:
  FakeClock& clock_;
  std::deque<ReadStep> script_;
  Clock::Duration quiet_read_;
};

// Wraps a real port: runs a hook before each read and advances the fake clock
// by `per_read` for every read, as if the port's time-out had passed.
class ClockedPort final : public SerialPort {
 public:
  ClockedPort(std::shared_ptr<SerialPort> inner, FakeClock& clock, Clock::Duration per_read)
      : inner_(std::move(inner)), clock_(clock), per_read_(per_read) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(ByteSpan bytes) override { return inner_->Write(bytes); }
  void Close() override { inner_->Close(); }

  std::function<void(int read_number)> before_read;
  int reads = 0;

 private:
  std::shared_ptr<SerialPort> inner_;
  FakeClock& clock_;
  Clock::Duration per_read_;
};

}  // namespace hav::testing
