// Row conversion: turns the rows of a result set into maps keyed by column
// name, either typed (RowMap, for the query helpers) or as texts (RowTextMap,
// for the statement cache loader). Pure functions over ResultSet.
#pragma once

#include <string>
#include <vector>

#include "db/db_types.h"
#include "db/result_set.h"
#include "util/status.h"

namespace hav {

// All remaining rows. A failure to read the columns, fetch a row or convert a
// value ends the reading with that error (rows read so far are dropped).
Result<std::vector<RowMap>> rows2mapObjects(ResultSet& rs);
Result<std::vector<RowTextMap>> rows2Strings(ResultSet& rs);

// The current row. Columns are set in order, so of two columns with the same
// name the later wins; in a RowMap a NULL column sets nothing, in a RowTextMap
// it sets the empty text.
Result<RowMap> rows2mapObject(ResultSet& rs, const std::vector<std::string>& columns);
Result<RowTextMap> row2mapStr(ResultSet& rs, const std::vector<std::string>& columns);

// One non-null value.
Result<ColumnValue> reflect2object(const RawValue& v);
Result<std::string> value2String(const RawValue& v);

// Shortest text that reads back as the same double, in plain notation
// (1e21 -> "1000000000000000000000", 0.1f widened -> "0.10000000149011612").
std::string FormatFloatPlain(double v);

}  // namespace hav
