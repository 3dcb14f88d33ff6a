/*
 * Thin wrappers over stat, mkdir and unlink, with errors worded as the path followed by the errno
 * text, plus splitting a path by string work alone.
 */
#include "util/file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hav {

bool PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentDirectory(const std::string& path) {
  const size_t last = path.find_last_not_of('/');  // trailing slashes name no level
  if (last == std::string::npos) return path.empty() ? "" : "/";
  const size_t slash = path.rfind('/', last);
  if (slash == std::string::npos) return "";
  // Examples: "a/b//" gives "a", "/a" gives "/" (end is npos), "a" gives "" and "///" gives "/".
  const size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

Status MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty() || IsDirectory(dir)) return {};
  if (Status st = MakeDirectories(ParentDirectory(dir), mode); !st.ok()) return st;
  // EEXIST is accepted only when the path is by then a directory, as when another process made it
  // between the check and mkdir.
  if (::mkdir(dir.c_str(), mode) == 0 || (errno == EEXIST && IsDirectory(dir))) return {};
  return Status::Error(dir + ": " + Status::FromErrno(errno).message());
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return Status::Error(path + ": " + Status::FromErrno(errno).message());
}

}  // namespace hav
