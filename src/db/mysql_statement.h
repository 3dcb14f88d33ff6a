// Running one statement on one client connection. Statements with arguments
// are prepared on the server and run with bound parameters; those run by
// RunExec stay prepared on the connection for its next call, those run by
// RunQuery are closed after use. Statements without arguments use the text
// protocol. Errors are the client's own messages; a lost link marks the
// connection broken.
#pragma once

#include <memory>
#include <string_view>

#include "db/db_pool.h"
#include "db/db_types.h"
#include "db/result_set.h"
#include "util/status.h"

namespace hav {

// A statement that returns rows. The result set must be destroyed before the
// connection is used again; destroying it discards unread rows.
Result<std::unique_ptr<ResultSet>> RunQuery(Connection& conn, std::string_view sql, const SqlArgs& args);

// A statement whose rows, if any, are read and dropped (so an error raised
// while producing them is reported). RowsAffected is 0 for a statement that
// returned rows.
Result<ExecResult> RunExec(Connection& conn, std::string_view sql, const SqlArgs& args);

}  // namespace hav
