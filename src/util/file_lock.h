// Whole-file advisory locks (flock) that keep a second copy of the service off
// the radio port and the store, and which process holds such a lock, as far
// as /proc/locks tells.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace hav {

// Takes an exclusive lock on the open file `fd` without waiting: 0 when
// taken, EWOULDBLOCK while another open of the file (in this process too)
// holds one, another errno value when the lock cannot be taken at all.
int TryLockExclusive(int fd);

// The process holding a flock on the file at `path`; none when the file has
// no flock, is missing, or /proc/locks cannot tell.
std::optional<long> FlockHolder(const std::string& path);
// The same, from the text of /proc/locks, for the file on device
// (`major`, `minor`) with inode `inode`.
std::optional<long> FlockHolderIn(std::string_view proc_locks, unsigned major, unsigned minor, uint64_t inode);

// "<what> <path> is in use by process <pid>", or "... by another process"
// when the holder is not known.
std::string InUseText(std::string_view what, std::string_view path, std::optional<long> pid);

}  // namespace hav
