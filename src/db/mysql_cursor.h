// Internal to the db module: the result-set cursors over the client library's
// text and prepared-statement results, and the mapping of column types to the
// kinds of RawValue. Used by mysql_statement.cpp.
#pragma once

#include <mysql.h>

#include <memory>
#include <string_view>

#include "db/db_pool.h"
#include "db/result_set.h"

namespace hav {

// Some failures (an error packet instead of a row) are recorded on the
// connection rather than on the statement.
inline Status StmtFail(Connection& conn, MYSQL_STMT* st) {
  if (mysql_stmt_errno(st) == 0) return conn.Fail();
  return conn.Fail(mysql_stmt_errno(st), mysql_stmt_error(st));
}

// A cursor over the result of mysql_real_query (`res` may be null for a
// statement without rows); takes ownership of `res`.
std::unique_ptr<ResultSet> MakeTextResultSet(Connection& conn, MYSQL_RES* res);

// A cursor over the rows of an executed prepared statement; closes it.
Result<std::unique_ptr<ResultSet>> MakeStmtResultSet(Connection& conn, StmtPtr stmt);

// Reads and drops the further results a statement produced (CALL).
void DrainTextResults(Connection& conn);
Status DrainStmtResults(Connection& conn, MYSQL_STMT* st);

// "YYYY-MM-DD[ hh:mm:ss[.ffffff]]" as the text protocol sends it, local time.
Result<Timestamp> ParseDateText(std::string_view s);

}  // namespace hav
