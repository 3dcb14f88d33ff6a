/*
 * Turns the client library's results into ResultSet cursors that deliver RawValues. Text-protocol
 * rows arrive as strings, so only dates are parsed. Prepared-statement rows are fetched in binary
 * into per-column buffers chosen by kind, and over-long text is fetched again into a grown buffer.
 * Both cursors read rows from the server one at a time. Their destructors discard unread rows and
 * drain further results, so the connection can take its next command; Next comes before each Scan.
 */
#include "db/mysql_cursor.h"

#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/local_time.h"

namespace hav {

namespace {

// How a column's values are delivered (see RawValue).
enum class Kind { kInt, kFloat, kDouble, kDate, kBytes, kUnsupported };

// Text-protocol numbers still arrive as text, so with `prepared` false they map to kBytes; only
// binary results deliver native ints and floats. Unlisted types map to kUnsupported.
Kind KindOf(enum_field_types t, bool prepared) {
  switch (t) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return Kind::kDate;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return prepared ? Kind::kInt : Kind::kBytes;
    case MYSQL_TYPE_FLOAT: return prepared ? Kind::kFloat : Kind::kBytes;
    case MYSQL_TYPE_DOUBLE: return prepared ? Kind::kDouble : Kind::kBytes;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_NULL:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_GEOMETRY: return Kind::kBytes;
    default: return Kind::kUnsupported;
  }
}

std::string TypeName(enum_field_types t) { return fmt::format("mysql field type {}", static_cast<int>(t)); }

Timestamp FromMysqlTime(const MYSQL_TIME& t) {
  // Only an all-zero date part counts here and its time part is ignored; a partly zero date goes
  // to LocalTimestamp like any other.
  if (t.year == 0 && t.month == 0 && t.day == 0) {
    // The zero date reads as the zero instant 0001-01-01 00:00:00 UTC.
    return Timestamp{std::chrono::sys_days(std::chrono::year(1) / 1 / 1), 0};
  }
  // second_part holds microseconds, scaled to nanoseconds: 123456 becomes 123456000.
  CivilTime c{t.year, t.month, t.day, t.hour, t.minute, t.second, static_cast<int64_t>(t.second_part) * 1000};
  return LocalTimestamp(c);
}

}  // namespace

// "YYYY-MM-DD[ hh:mm:ss[.ffffff]]" as the text protocol sends it.
Result<Timestamp> ParseDateText(std::string_view s) {
  MYSQL_TIME t{};
  // Reads exactly `len` digits at `pos`; false when the text is too short, the digits stop early
  // or a sign appears.
  auto num = [&](size_t pos, size_t len, unsigned& out) {
    if (pos + len > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && p == s.data() + pos + len;
  };
  bool ok = s.size() >= 10 && num(0, 4, t.year) && s[4] == '-' && num(5, 2, t.month) && s[7] == '-' && num(8, 2, t.day);
  if (ok && s.size() > 10) {
    ok = s.size() >= 19 && s[10] == ' ' && num(11, 2, t.hour) && s[13] == ':' && num(14, 2, t.minute) && s[16] == ':' &&
         num(17, 2, t.second);
    if (ok && s.size() > 19) {
      // The fraction has 1 to 6 digits and is padded on the right to microseconds: ".5" becomes
      // "500000", so 500000 µs.
      std::string frac(s.substr(20));
      ok = s[19] == '.' && !frac.empty() && frac.size() <= 6;
      frac.resize(6, '0');
      unsigned micro = 0;
      ok = ok && std::from_chars(frac.data(), frac.data() + 6, micro).ptr == frac.data() + 6;
      t.second_part = micro;
    }
  }
  if (!ok) return Result<Timestamp>::Fail("invalid time string: " + std::string(s));
  return {FromMysqlTime(t), {}};
}

// Each further result (after a CALL) is streamed and freed unread, since the connection takes no
// new command until all are read. A failure is recorded on the connection through Fail, which
// notes a lost link, rather than returned; a negative rc means none are left.
void DrainTextResults(Connection& conn) {
  MYSQL* m = conn.handle();
  while (mysql_more_results(m)) {
    int rc = mysql_next_result(m);
    if (rc != 0) {
      if (rc > 0) conn.Fail();
      return;
    }
    if (MYSQL_RES* r = mysql_use_result(m)) mysql_free_result(r);
  }
}

namespace {

// Rows come off the socket only as Next asks for them, so nothing else may run on the connection
// until this cursor is destroyed.
class TextResultSet final : public ResultSet {
 public:
  TextResultSet(Connection& conn, MYSQL_RES* res) : conn_(conn), res_(res) {}
  ~TextResultSet() override {
    if (res_) mysql_free_result(res_);  // reads unread rows to the end
    // Further results can be read only after the current one is freed.
    DrainTextResults(conn_);
  }

  Result<std::vector<std::string>> Columns() override {
    std::vector<std::string> names;
    if (res_) {
      MYSQL_FIELD* f = mysql_fetch_fields(res_);
      for (unsigned i = 0; i < mysql_num_fields(res_); ++i) names.emplace_back(f[i].name, f[i].name_length);
    }
    return {std::move(names), {}};
  }

  bool Next() override {
    if (!res_) return false;
    // A null row means either the end or a failure; the error number tells them apart, and only a
    // failure sets Err.
    row_ = mysql_fetch_row(res_);
    if (row_ == nullptr) {
      if (mysql_errno(conn_.handle()) != 0) err_ = conn_.Fail();
      return false;
    }
    lengths_ = mysql_fetch_lengths(res_);
    return true;
  }

  Status Err() const override { return err_; }

  // NULL stays monostate; dates become Timestamps and every other supported column keeps the
  // server's text, so INT 42 arrives as the bytes "42".
  Status Scan(std::vector<RawValue>& values) override {
    if (!row_) return Status::Error("no current row");
    unsigned n = mysql_num_fields(res_);
    MYSQL_FIELD* f = mysql_fetch_fields(res_);
    values.assign(n, std::monostate{});
    for (unsigned i = 0; i < n; ++i) {
      // NULL has a null pointer, an empty value a pointer and length zero; lengths bound each
      // value, so binary columns keep embedded zero bytes.
      if (row_[i] == nullptr) continue;
      std::string_view text(row_[i], lengths_[i]);
      switch (KindOf(f[i].type, false)) {
        case Kind::kDate: {
          auto ts = ParseDateText(text);
          if (!ts.ok()) return ts.status;
          values[i] = ts.value();
          break;
        }
        case Kind::kUnsupported: values[i] = RawUnsupported{TypeName(f[i].type)}; break;
        default: values[i] = RawBytes{std::string(text)};
      }
    }
    return {};
  }

 private:
  Connection& conn_;
  MYSQL_RES* res_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  Status err_;
};

// One output column of a prepared statement and the buffer it is fetched into.
struct OutColumn {
  Kind kind = Kind::kBytes;
  enum_field_types type = MYSQL_TYPE_NULL;
  bool is_unsigned = false;
  int64_t i = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME t{};
  // Text-bound values start in 64 bytes; FetchLongColumns grows this for a longer value, and the
  // growth stays for later rows.
  std::vector<char> bytes = std::vector<char>(64);
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

class StmtResultSet final : public ResultSet {
 public:
  StmtResultSet(Connection& conn, StmtPtr stmt, MYSQL_RES* meta) : conn_(conn), stmt_(std::move(stmt)), meta_(meta) {}
  ~StmtResultSet() override {
    if (meta_) mysql_free_result(meta_);
    mysql_stmt_free_result(stmt_.get());  // discards unread rows
    // Further results can be read only once this result's rows are discarded; the statement itself
    // is closed afterwards, when stmt_ is destroyed.
    DrainStmtResults(conn_, stmt_.get());
  }

  // Runs once, before Next. Every integer type shares one 64-bit slot with the column's
  // signedness, dates go into a MYSQL_TIME as DATETIME, and all else is fetched as text. Without
  // metadata there are no columns and bind_result is skipped.
  Status Bind() {
    unsigned n = meta_ ? mysql_num_fields(meta_) : 0;
    MYSQL_FIELD* f = meta_ ? mysql_fetch_fields(meta_) : nullptr;
    // The binds point into cols_, so cols_ is sized here once and never resized afterwards.
    cols_.resize(n);
    binds_.assign(n, MYSQL_BIND{});
    for (unsigned k = 0; k < n; ++k) {
      OutColumn& c = cols_[k];
      c.type = f[k].type;
      c.kind = KindOf(f[k].type, true);
      c.is_unsigned = (f[k].flags & UNSIGNED_FLAG) != 0;
      names_.emplace_back(f[k].name, f[k].name_length);
      MYSQL_BIND& b = binds_[k];
      b.is_null = &c.is_null;
      b.error = &c.error;
      b.length = &c.length;
      switch (c.kind) {
        case Kind::kInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.i;
          b.is_unsigned = c.is_unsigned;
          break;
        case Kind::kFloat:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &c.f;
          break;
        case Kind::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.d;
          break;
        case Kind::kDate:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &c.t;
          break;
        default:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = c.bytes.data();
          b.buffer_length = c.bytes.size();
      }
    }
    if (n > 0 && mysql_stmt_bind_result(stmt_.get(), binds_.data()) != 0) return StmtFail(conn_, stmt_.get());
    return {};
  }

  Result<std::vector<std::string>> Columns() override { return {names_, {}}; }

  // mysql_stmt_fetch gives 0 for a row, MYSQL_NO_DATA at the end, 1 on error, and
  // MYSQL_DATA_TRUNCATED when some value outgrew its buffer, the rest of the row being complete.
  bool Next() override {
    if (cols_.empty()) return false;
    int rc = mysql_stmt_fetch(stmt_.get());
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) {
      err_ = StmtFail(conn_, stmt_.get());
      return false;
    }
    if (rc == MYSQL_DATA_TRUNCATED) return FetchLongColumns();
    return true;
  }

  Status Err() const override { return err_; }

  Status Scan(std::vector<RawValue>& values) override {
    values.assign(cols_.size(), std::monostate{});
    for (size_t k = 0; k < cols_.size(); ++k) {
      const OutColumn& c = cols_[k];
      if (c.is_null) continue;
      switch (c.kind) {
        case Kind::kInt:
          // An unsigned BIGINT above INT64_MAX wraps in the signed slot and is delivered as
          // decimal text: 18446744073709551615 sits in c.i as -1 and, cast back, exceeds
          // 9223372036854775807.
          if (c.is_unsigned && static_cast<uint64_t>(c.i) > uint64_t{std::numeric_limits<int64_t>::max()}) {
            values[k] = RawBytes{std::to_string(static_cast<uint64_t>(c.i))};
          } else {
            values[k] = c.i;
          }
          break;
        case Kind::kFloat: values[k] = c.f; break;
        case Kind::kDouble: values[k] = c.d; break;
        case Kind::kDate: values[k] = FromMysqlTime(c.t); break;
        case Kind::kBytes: values[k] = RawBytes{std::string(c.bytes.data(), c.length)}; break;
        case Kind::kUnsupported: values[k] = RawUnsupported{TypeName(c.type)}; break;
      }
    }
    return {};
  }

 private:
  // A value longer than its buffer: grow the buffer and fetch that column again.
  bool FetchLongColumns() {
    // Only text-bound columns whose full length exceeds their buffer are refetched: a 200-byte
    // value in a 64-byte buffer grows it to 200 and is read again from offset 0.
    for (unsigned k = 0; k < cols_.size(); ++k) {
      OutColumn& c = cols_[k];
      if (c.is_null || c.kind == Kind::kInt || c.kind == Kind::kFloat || c.kind == Kind::kDouble ||
          c.kind == Kind::kDate || c.length <= c.bytes.size()) {
        continue;
      }
      c.bytes.resize(c.length);
      MYSQL_BIND& b = binds_[k];
      b.buffer = c.bytes.data();
      b.buffer_length = c.bytes.size();
      if (mysql_stmt_fetch_column(stmt_.get(), &b, k, 0) != 0) {
        err_ = StmtFail(conn_, stmt_.get());
        return false;
      }
    }
    // The library keeps its own copy of the binds: point it at the new buffers.
    if (mysql_stmt_bind_result(stmt_.get(), binds_.data()) != 0) {
      err_ = StmtFail(conn_, stmt_.get());
      return false;
    }
    return true;
  }

  Connection& conn_;
  StmtPtr stmt_;
  MYSQL_RES* meta_;
  std::vector<OutColumn> cols_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> names_;
  Status err_;
};

}  // namespace

std::unique_ptr<ResultSet> MakeTextResultSet(Connection& conn, MYSQL_RES* res) {
  return std::make_unique<TextResultSet>(conn, res);
}

// Null metadata with no error means a statement without rows, such as an UPDATE: Next then returns
// false at once. If Bind fails, dropping the cursor frees the metadata and closes the statement.
Result<std::unique_ptr<ResultSet>> MakeStmtResultSet(Connection& conn, StmtPtr stmt) {
  using R = Result<std::unique_ptr<ResultSet>>;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get());
  if (meta == nullptr && mysql_stmt_errno(stmt.get()) != 0) return R::Fail(StmtFail(conn, stmt.get()));
  auto rs = std::make_unique<StmtResultSet>(conn, std::move(stmt), meta);
  if (Status s = rs->Bind(); !s.ok()) return R::Fail(s);
  return {std::move(rs), {}};
}

// Each further result carrying rows is stored and freed to discard them; the first failure is
// returned, and a negative rc means none are left.
Status DrainStmtResults(Connection& conn, MYSQL_STMT* st) {
  while (mysql_stmt_more_results(st)) {
    int rc = mysql_stmt_next_result(st);
    if (rc > 0) return StmtFail(conn, st);
    if (rc < 0) break;
    if (mysql_stmt_field_count(st) > 0) {
      if (mysql_stmt_store_result(st) != 0) return StmtFail(conn, st);
      mysql_stmt_free_result(st);
    }
  }
  return {};
}

}  // namespace hav
