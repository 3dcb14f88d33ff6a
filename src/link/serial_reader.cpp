#include "link/serial_reader.h"

#include <array>
#include <exception>

#include "frame/device_frame.h"
#include "log/console_echo.h"
#include "log/service_log.h"

namespace hav {
namespace {

constexpr char kStartLine[] = "启动时间：";
constexpr char kOpenFailed[] = "打开错误: ";
constexpr char kOpened[] = "打开成功";
constexpr char kStopped[] = "服务被停止";
constexpr char kReadFailed[] = "串口读写错误: ";
constexpr char kQueueFull[] = "commop_ProcessKeyPstr通道已满";
constexpr char kIdleTooLong[] = "一分钟未收到数据";
constexpr char kRunFault[] = "OpenComm出错：";
// To every radio module, from no terminal address (FF); checksum placeholder last.
constexpr std::array<uint8_t, 5> kHeartbeat = {kStartByte, 0x03, 0xFF, code::kHeartbeat, 0x00};

}  // namespace

SerialReader::SerialReader(Context& ctx, const ReaderOptions& options, RadioPort& radio, PortOpener open_port,
                           SendQueue& send_queue, StopSignal& link_stop, SourceAddress& last_source,
                           PendingCommand& pending, CommandPoll& commands, FrameSink dispatch,
                           std::function<void()> close_stores, EscapeFlag& escape)
    : ctx_(ctx),
      options_(options),
      radio_(radio),
      open_port_(std::move(open_port)),
      send_queue_(send_queue),
      link_stop_(link_stop),
      last_source_(last_source),
      pending_(pending),
      commands_(commands),
      dispatch_(std::move(dispatch)),
      close_stores_(std::move(close_stores)),
      escape_(escape) {}

RunEnd SerialReader::OpenComm() {
  last_source_.Reset();
  ctx_.echo.out().Println(kStartLine, ctx_.echo.Now());
  Run run;
  Ended ended;
  try {
    OpenPort(run);
    run.last_received = run.last_heartbeat = run.last_poll = ctx_.clock.Now();
    ended = ReadLoop(run);
  } catch (const std::exception& e) {
    ended = {RunEnd::kFault, e.what()};
  } catch (...) {
    ended = {RunEnd::kFault, "unknown fault"};
  }
  radio_.CloseIf(run.port);
  if (ended.fault) ctx_.echo.out().Println(kRunFault, *ended.fault);
  if (close_stores_) close_stores_();
  return ended.how;
}

void SerialReader::OpenPort(Run& run) {
  const std::string& name = options_.port.PortName;
  for (;;) {
    auto opened = open_port_(options_.port);
    if (opened.ok() && opened.value()) {
      run.port = opened.value();
      run.number = radio_.Replace(opened.value());
      ctx_.log.Info("{} {}", name, kOpened);
      ctx_.echo.StampedValues(name, kOpened);
      return;
    }
    const std::string error = opened.ok() ? "serial port not open" : opened.status.message();
    ctx_.log.Error("{} {} {} {}", name, kOpenFailed, name, error);
    ctx_.echo.StampedValues(name, kOpenFailed, name, error);
    ctx_.clock.SleepFor(kOpenRetry);
  }
}

SerialReader::Ended SerialReader::ReadLoop(Run& run) {
  std::array<uint8_t, kReadSize> buf;
  for (;;) {
    // An end request of an earlier run is stale here and ignored.
    const bool stop = link_stop_.TryTake().has_value();
    if (stop || radio_.EndRequested(run.number)) {
      ctx_.log.Info("{}", kStopped);
      return {stop ? RunEnd::kStopped : RunEnd::kWriteFailed, std::nullopt};
    }
    auto read = run.port->Read(buf);
    if (!read.ok()) {
      ctx_.log.Error("{} {}", kReadFailed, read.status.message());
      ctx_.clock.SleepFor(kEndPause);
      radio_.CloseIf(run.port);
      // A failed write closes the port under the read, then asks this run to
      // end: the read error is the write failure's echo.
      return {radio_.EndRequested(run.number) ? RunEnd::kWriteFailed : RunEnd::kReadError, read.status.message()};
    }
    if (read.value() > 0) {
      run.last_received = ctx_.clock.Now();
      Feed(std::span<const uint8_t>(buf.data(), read.value()), run);
      continue;
    }
    // Idle turn: at most one duty, heartbeat first.
    if (HeartbeatDue(run) || PollDue(run)) continue;
    if (ctx_.clock.Now() - run.last_received > kIdleLimit) {
      ctx_.clock.SleepFor(kEndPause);
      radio_.CloseIf(run.port);
      return {RunEnd::kIdle, kIdleTooLong};
    }
    ctx_.clock.SleepFor(kIdlePause);
  }
}

void SerialReader::Feed(std::span<const uint8_t> bytes, Run& run) {
  for (uint8_t byte : bytes) {
    const bool complete =
        options_.use_api ? processCharApi(byte, run.assembly, escape_, last_source_) : processChar(byte, run.assembly);
    if (complete) dispatch_(Bytes(run.assembly.buffer), last_source_.Get());
  }
}

bool SerialReader::HeartbeatDue(Run& run) {
  const std::chrono::milliseconds interval = options_.heartbeat;
  if (interval <= std::chrono::milliseconds::zero()) return false;
  const auto now = ctx_.clock.Now();
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - run.last_heartbeat) <= interval) {
    return false;
  }
  run.last_heartbeat = now;
  Queue(SendRequest{SendRequest::Kind::kFrame, Bytes(kHeartbeat.begin(), kHeartbeat.end()), std::nullopt,
                    SendRequest::Origin::kHeartbeat});
  return true;
}

bool SerialReader::PollDue(Run& run) {
  const auto now = ctx_.clock.Now();
  if (now - run.last_poll <= kPollInterval) return false;
  run.last_poll = now;
  PendingCommand::Command command = PendingCommand::Decode(commands_.getcommop());
  pending_.Set(command);
  if (!command.text.empty()) SendPendingCommand(std::move(command.frame));
  return true;
}

// Stamps the send tailer's low 4 bits into the command's tailer byte (the
// byte that byte 1 points at) and queues it for broadcast.
void SerialReader::SendPendingCommand(Bytes command) {
  // Taken first, so the counter advances even for a command that does not
  // decode (empty bytes here).
  const uint8_t tail = commands_.getSendTailer() & 0x0F;
  // Without byte 1, or with byte 1 pointing past the end, there is no tailer
  // byte to stamp: skipped like a command that does not decode.
  const auto index = FrameView(command).TailerIndex();
  if (!index) return;
  uint8_t& tailer = command[*index];
  tailer = static_cast<uint8_t>((tailer & 0xF0) | tail);
  Queue(SendRequest{SendRequest::Kind::kFrame, std::move(command), std::nullopt, SendRequest::Origin::kCommand});
}

void SerialReader::Queue(SendRequest request) {
  if (!send_queue_.TryPut(std::move(request))) ctx_.log.Error("{}", kQueueFull);
}

}  // namespace hav
