// A forward-only cursor over the rows of one executed query, as the row
// conversion reads it. The MySQL cursors (text and prepared protocol) live in
// mysql_statement.cpp; tests feed the conversion through a vector-backed one.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "db/db_types.h"
#include "util/status.h"

namespace hav {

// A byte sequence as the client delivers it (character, DECIMAL, TIME, BLOB
// columns, and every non-date column of the text protocol).
struct RawBytes {
  std::string data;
  bool operator==(const RawBytes&) const = default;
};

// A value of a column type this client does not convert; `type_name` names
// the type in the "Unsupported struct type" error.
struct RawUnsupported {
  std::string type_name;
  bool operator==(const RawUnsupported&) const = default;
};

// What the client delivers for one column of one row; monostate is SQL NULL.
// Prepared statements deliver int64 for integer columns (an unsigned BIGINT
// above the signed range as the bytes of its decimal digits), float/double for
// FLOAT/DOUBLE, Timestamp for DATE/DATETIME/TIMESTAMP, bytes for the rest.
using RawValue = std::variant<std::monostate, int64_t, float, double, RawBytes, Timestamp, RawUnsupported>;

class ResultSet {
 public:
  virtual ~ResultSet() = default;  // releases the rows; unread ones are discarded
  // Column names (aliases where given) in select order.
  virtual Result<std::vector<std::string>> Columns() = 0;
  // Moves to the next row; false at the end or when fetching failed (see Err).
  virtual bool Next() = 0;
  // The failure that ended Next, if any.
  virtual Status Err() const = 0;
  // The current row's values, one per column.
  virtual Status Scan(std::vector<RawValue>& values) = 0;
};

}  // namespace hav
