// Shapes of database results and arguments. Each result shape of the query and
// execute helpers is its own type, so callers see exactly what they get.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/timestamp.h"

namespace hav {

// A dynamically typed column value.
using ColumnValue = std::variant<bool, int64_t, uint64_t, double, std::string, Timestamp>;

// One row: column name -> value; a NULL column has no entry.
using RowMap = std::map<std::string, ColumnValue>;
// One row as texts; a NULL column is the empty text.
using RowTextMap = std::map<std::string, std::string>;

// Argument bound to a "?" placeholder. uint8_t binds as an unsigned TINYINT,
// Timestamp as DATETIME in local time, double as DOUBLE, text as a string.
using SqlArg = std::variant<uint8_t, bool, int64_t, uint64_t, double, std::string, Timestamp>;
using SqlArgs = std::vector<SqlArg>;
// A value from an earlier result passed back as an argument.
SqlArg ArgFromColumn(const ColumnValue& v);

// QueryByListSqlx: rows column by column.
struct PagedList {
  // column -> one element per row (nullopt for NULL); empty when no rows.
  std::map<std::string, std::vector<std::optional<ColumnValue>>> rows;
  int64_t total = 0;
  int code = 0;
  std::string message = "ok";
  std::optional<double> pages;    // only when page size > 0
  std::optional<double> pageNum;  // only when page size > 0
  int pageSize = 0;
};

// QueryByListv2Sqlx: rows row by row.
struct RowList {
  std::vector<RowMap> rows;
};

// ExecQuerySqlx / ExecQueryT.
struct ExecResult {
  int64_t LastInsertId = 0;
  int64_t RowsAffected = 0;
};

}  // namespace hav
