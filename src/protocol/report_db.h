// ReportDb: what frame processing needs of the database, as one small
// interface so the protocol's decisions are tested with a fake. The real
// implementation (SqlReportDb, reportdb/) runs the system's statements through
// the query helpers; tests of the statements use a real MariaDB.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/status.h"
#include "util/timestamp.h"

namespace hav {

// One timed reading, as stored by ProcTimeWeight.
struct WeightReading {
  Timestamp time;
  double weight = 0;
  bool operator==(const WeightReading&) const = default;
};

// The arguments of ProcNewButton, in its argument order.
struct KeyReport {
  uint8_t address = 0;
  Timestamp time;
  uint8_t code = 0;  // byte 3 as frame processing left it
  uint8_t byte15 = 0;
  double value1 = 0;
  double value2 = 0;
  uint8_t byte13 = 0;
  uint8_t byte14 = 0;
  bool operator==(const KeyReport&) const = default;
};

class ReportDb {
 public:
  virtual ~ReportDb() = default;

  // Stores every reading of one weight report, all or none: on any failure
  // nothing of the report stays. Returns the failure (the first one).
  virtual Status StoreWeights(uint8_t address, std::span<const WeightReading> readings) = 0;
  // Stores one reading on its own (the key report's second value).
  virtual Status StoreWeight(uint8_t address, const WeightReading& reading) = 0;
  // The database's reply text for a key report; nullopt when it gives no row
  // or a column resultstr that is NULL or not text.
  virtual Result<std::optional<std::string>> NewButton(const KeyReport& report) = 0;
  // Deletes every pending command whose text is `command`.
  virtual Status DeleteCommand(const std::string& command) = 0;
};

}  // namespace hav
