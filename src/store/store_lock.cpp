/*
 * Takes the store lock by opening the directory of the value file and flocking it without waiting;
 * a lock already held becomes an in-use error naming the holder when known.
 */
#include "store/store_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "util/file_checks.h"
#include "util/file_lock.h"

namespace hav {

Result<unique_fd> LockStore(const std::string& store_path) {
  using R = Result<unique_fd>;
  std::string dir = ParentDirectory(store_path);
  // A bare file name has no directory part, so the current directory is locked.
  if (dir.empty()) dir = ".";
  unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return R::Fail(Status::Error("store " + store_path + ": " + Status::FromErrno(errno).message()));
  if (const int err = TryLockExclusive(fd.get()); err == EWOULDBLOCK) {
    return R::Fail(Status::Error(InUseText("store", store_path, FlockHolder(dir))));
  } else if (err != 0) {
    return R::Fail(Status::Error("store " + store_path + ": " + Status::FromErrno(err).message()));
  }
  return {std::move(fd), {}};
}

}  // namespace hav
