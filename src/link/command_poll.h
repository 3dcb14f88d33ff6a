// The serial reader's view of the pending-command table and the send tailer
// counter: on idle turns it asks for the next command to send and, for a
// command, for the tailer value to stamp into it. The report database adapter
// (reportdb/) implements it over table commop and the tailer store;
// NoCommandPoll stands in where there is none.
#pragma once

#include <cstdint>
#include <string>

#include "util/status.h"

namespace hav {

class CommandPoll {
 public:
  virtual ~CommandPoll() = default;
  // The pending command as hexadecimal text, or empty when there is none.
  virtual std::string getcommop() = 0;
  // As getcommop, but a table that could not be read is an error, not "":
  // what the reader gets is the same, and the health count can tell them apart.
  virtual Result<std::string> TakeCommand() { return {getcommop(), Status()}; }
  // Advances the send tailer counter and returns it.
  virtual uint8_t getSendTailer() = 0;
};

class NoCommandPoll final : public CommandPoll {
 public:
  std::string getcommop() override { return {}; }
  uint8_t getSendTailer() override { return 0; }
};

}  // namespace hav
