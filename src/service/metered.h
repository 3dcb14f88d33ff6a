// Adapters that report to Health around the components the composition root
// wires together, so the components themselves stay free of metrics: the
// radio port (link state, writes, the reader's input waits), the port opener
// (the reader's open retries) and the report database (calls, errors,
// latency, and the commop poll).
#pragma once

#include <memory>

#include "link/command_poll.h"
#include "metrics/health.h"
#include "protocol/report_db.h"
#include "serial/serial_port.h"
#include "util/clock.h"

namespace hav {

// The opener of the radio port: every attempt is a beat of the link task; an
// opened port comes wrapped so that its reads count as waiting for input and
// its writes as replies sent or write failures, and marks the link up.
PortOpener MeteredRadioOpener(PortOpener open, Health& health);

class MeteredReportDb final : public ReportDb {
 public:
  MeteredReportDb(ReportDb& db, Clock& clock, Health& health) : db_(db), clock_(clock), health_(health) {}

  Status StoreWeights(uint8_t address, std::span<const WeightReading> readings) override;
  Status StoreWeight(uint8_t address, const WeightReading& reading) override;
  Result<std::optional<std::string>> NewButton(const KeyReport& report) override;
  Status DeleteCommand(const std::string& command) override;

 private:
  ReportDb& db_;
  Clock& clock_;
  Health& health_;
};

// The reader's commop poll. The reader gets "" alike for an empty table and
// for one that could not be read; the poll asks TakeCommand, so the second
// counts as a failed call.
class MeteredCommandPoll final : public CommandPoll {
 public:
  MeteredCommandPoll(CommandPoll& poll, Clock& clock, Health& health) : poll_(poll), clock_(clock), health_(health) {}

  std::string getcommop() override;
  Result<std::string> TakeCommand() override;
  uint8_t getSendTailer() override { return poll_.getSendTailer(); }

 private:
  CommandPoll& poll_;
  Clock& clock_;
  Health& health_;
};

// Counts one database call of `op` that started at `start` and ended now
// with `result`: its duration, and whether the database is up.
void CountDbCall(Health& health, Clock& clock, DbOp op, Clock::TimePoint start, const Status& result);

}  // namespace hav
