/*
 * Converts the rows of a ResultSet into maps keyed by column name, either as typed ColumnValue
 * values or as text. ReadAll reads the column names once, calls the per-row converter for each row
 * Next yields, and only after the loop asks Err whether fetching stopped early. The per-row
 * converters Scan the current row and hand each non-null value to reflect2object or value2String.
 * FormatFloatPlain supplies the plain-notation text for FLOAT and DOUBLE values.
 */
#include "db/row_convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/local_time.h"

namespace hav {

namespace {

Status Unsupported(const std::string& type_name) { return Status::Error("Unsupported struct type " + type_name); }

template <class Map, class RowFn>
Result<std::vector<Map>> ReadAll(ResultSet& rs, RowFn row_fn) {
  auto cols = rs.Columns();
  if (!cols.ok()) return Result<std::vector<Map>>::Fail(cols.status);
  std::vector<Map> rows;
  while (rs.Next()) {
    auto row = row_fn(rs, cols.value());
    if (!row.ok()) return Result<std::vector<Map>>::Fail(row.status);
    rows.push_back(std::move(row.value()));
  }
  // A fetch that failed part-way must not pass for a short result.
  if (Status err = rs.Err(); !err.ok()) return Result<std::vector<Map>>::Fail(err);
  return {std::move(rows), {}};
}

}  // namespace

Result<std::vector<RowMap>> rows2mapObjects(ResultSet& rs) { return ReadAll<RowMap>(rs, rows2mapObject); }

Result<std::vector<RowTextMap>> rows2Strings(ResultSet& rs) { return ReadAll<RowTextMap>(rs, row2mapStr); }

Result<RowMap> rows2mapObject(ResultSet& rs, const std::vector<std::string>& columns) {
  std::vector<RawValue> values;
  if (Status s = rs.Scan(values); !s.ok()) return Result<RowMap>::Fail(s);
  RowMap row;
  // Values past the column count, or columns past the values scanned, are skipped.
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    // NULL leaves the key absent, so reflect2object never receives monostate from here.
    if (std::holds_alternative<std::monostate>(values[i])) continue;
    auto v = reflect2object(values[i]);
    if (!v.ok()) return Result<RowMap>::Fail(v.status);
    row.insert_or_assign(columns[i], std::move(v.value()));
  }
  return {std::move(row), {}};
}

Result<RowTextMap> row2mapStr(ResultSet& rs, const std::vector<std::string>& columns) {
  std::vector<RawValue> values;
  if (Status s = rs.Scan(values); !s.ok()) return Result<RowTextMap>::Fail(s);
  RowTextMap row;
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    if (std::holds_alternative<std::monostate>(values[i])) {
      row.insert_or_assign(columns[i], std::string());
      continue;
    }
    auto v = value2String(values[i]);
    if (!v.ok()) return Result<RowTextMap>::Fail(v.status);
    row.insert_or_assign(columns[i], std::move(v.value()));
  }
  return {std::move(row), {}};
}

Result<ColumnValue> reflect2object(const RawValue& v) {
  using R = Result<ColumnValue>;
  if (auto* i = std::get_if<int64_t>(&v)) return R{ColumnValue(*i), {}};
  // Floats are widened, so FLOAT and DOUBLE columns both come out as the double alternative.
  if (auto* f = std::get_if<float>(&v)) return R{ColumnValue(static_cast<double>(*f)), {}};
  if (auto* d = std::get_if<double>(&v)) return R{ColumnValue(*d), {}};
  if (auto* b = std::get_if<RawBytes>(&v)) return R{ColumnValue(b->data), {}};
  if (auto* t = std::get_if<Timestamp>(&v)) return R{ColumnValue(*t), {}};
  if (auto* u = std::get_if<RawUnsupported>(&v)) return R::Fail(Unsupported(u->type_name));
  return R::Fail(Unsupported(""));  // NULL is never converted
}

Result<std::string> value2String(const RawValue& v) {
  using R = Result<std::string>;
  if (auto* i = std::get_if<int64_t>(&v)) return R{std::to_string(*i), {}};
  if (auto* f = std::get_if<float>(&v)) return R{FormatFloatPlain(static_cast<double>(*f)), {}};
  if (auto* d = std::get_if<double>(&v)) return R{FormatFloatPlain(*d), {}};
  if (auto* b = std::get_if<RawBytes>(&v)) {
    // A lone zero byte (a BIT(1)/BOOLEAN-style false) reads as "0".
    if (b->data.size() == 1 && b->data[0] == '\0') return R{"0", {}};
    return R{b->data, {}};
  }
  if (auto* t = std::get_if<Timestamp>(&v)) return R{FormatRfc3339(*t), {}};
  if (auto* u = std::get_if<RawUnsupported>(&v)) return R::Fail(Unsupported(u->type_name));
  return R::Fail(Unsupported(""));
}

std::string FormatFloatPlain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific format with no precision gives the shortest digits that read back as v, with one
  // digit before the point.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // e.g. -1.2345e+21
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  // An exponent e puts the first digit at the 10^e place, so e + 1 digits come before the decimal
  // point.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // Worked cases: -1.5e-03 gives digits 15, point -2 and "-0.0015"; 1.5e+02 gives point 3 past 2
  // digits and "150"; 1.25e+00 gives point 1 and "1.25"; zero, "0e+00", gives "0".
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + '.' + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace hav
