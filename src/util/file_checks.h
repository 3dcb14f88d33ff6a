// Whether a path exists and what it is, and making directories and removing
// files, through the C library's calls. On the 32-bit target the C++
// library's std::filesystem is built with a 32-bit stat, which fails with
// EOVERFLOW for a file stamped after January 2038 (and then throws); these go
// through the program's own 64-bit file interface. Used by the service
// installer and the service log.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/status.h"

namespace hav {

// True when `path` names something (links followed). Only "no such file" and
// "not a directory" read as absent: a path that cannot be looked at for
// another reason is taken to exist, so that nothing is written over it.
bool PathExists(const std::string& path);
// True when `path` is a directory (links followed).
bool IsDirectory(const std::string& path);
// Makes `dir` and its missing parents (mode `mode` before the umask); an
// existing directory is success.
Status MakeDirectories(const std::string& dir, mode_t mode = 0755);
// Removes the file `path`; the error says why not.
Status RemoveFile(const std::string& path);
// The directory part of `path` ("" when it has none; "/" for the root).
std::string ParentDirectory(const std::string& path);

}  // namespace hav
