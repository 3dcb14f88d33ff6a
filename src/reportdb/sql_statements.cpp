/*
 * Builds the bound argument lists of ProcTimeWeight and ProcNewButton, in the order their
 * placeholders appear in the statements.
 */
#include "reportdb/sql_statements.h"

namespace hav {

namespace sql {

SqlArgs TimeWeightArgs(uint8_t address, const WeightReading& reading) {
  return {SqlArg(address), SqlArg(reading.time), SqlArg(reading.weight)};
}

SqlArgs NewButtonArgs(const KeyReport& r) {
  return {SqlArg(r.address), SqlArg(r.time),   SqlArg(r.code),   SqlArg(r.byte15),
          SqlArg(r.value1),  SqlArg(r.value2), SqlArg(r.byte13), SqlArg(r.byte14)};
}

}  // namespace sql

}  // namespace hav
