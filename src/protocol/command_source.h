// CommandSource: what the serial reader's command poll calls, taking the next
// pending command from table commop and the next send tailer value. The
// reader keeps the returned text in PendingCommand.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/send_tailer.h"
#include "protocol/sql_report_db.h"

namespace hav {

class CommandSource {
 public:
  CommandSource(SqlReportDb& db, SendTailerCounter& counter) : db_(db), counter_(counter) {}

  std::string getcommop() { return db_.getcommop(); }
  uint8_t getSendTailer() { return counter_.getSendTailer(); }

 private:
  SqlReportDb& db_;
  SendTailerCounter& counter_;
};

}  // namespace hav
