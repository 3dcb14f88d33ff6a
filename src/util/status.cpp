/*
 * Builds an error Status from the strerror text of an errno value.
 */
#include "util/status.h"

#include <cstring>

namespace hav {

Status Status::FromErrno(int err) { return Status(std::strerror(err)); }

}  // namespace hav
