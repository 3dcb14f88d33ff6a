/*
 * Turns a column value read from an earlier result into an argument holding the same alternative.
 */
#include "db/db_types.h"

namespace hav {

SqlArg ArgFromColumn(const ColumnValue& v) {
  struct Visitor {
    SqlArg operator()(bool b) const { return b; }
    SqlArg operator()(int64_t i) const { return i; }
    SqlArg operator()(uint64_t u) const { return u; }
    SqlArg operator()(double d) const { return d; }
    SqlArg operator()(const std::string& s) const { return s; }
    SqlArg operator()(const Timestamp& t) const { return t; }
  };
  // No column value ever becomes a uint8_t argument.
  return std::visit(Visitor{}, v);
}

}  // namespace hav
