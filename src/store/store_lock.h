// One service per store: the running copy holds an exclusive lock on the
// directory of its store files for its whole life, so that a second copy
// beside it refuses to start instead of interleaving records with it.
#pragma once

#include <string>

#include "util/status.h"
#include "util/unique_fd.h"

namespace hav {

// Locks the directory holding the store at `store_path` (the value file),
// not the files themselves, which the store makes afresh when they are gone.
// The lock lasts as long as the returned descriptor. Refused with
// "store <path> is in use by process <pid>" while another holds it.
Result<unique_fd> LockStore(const std::string& store_path);

}  // namespace hav
