/*
 * Takes flock locks and finds the holder of one by matching device and inode against /proc/locks.
 * FlockHolder stats the path and reads the whole file, FlockHolderIn splits it into lines and
 * blank-separated fields, and the first FLOCK line naming the same file gives the pid. InUseText
 * words the result as an error message.
 */
#include "util/file_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace hav {
namespace {

// Runs of spaces count as one separator, so the column alignment of /proc/locks yields no empty
// fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

template <typename T>
bool Parse(std::string_view text, T& out, int base = 10) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "MAJ:MIN:INODE", the device numbers in hexadecimal.
bool SameFile(std::string_view field, unsigned major, unsigned minor, uint64_t inode) {
  const size_t a = field.find(':');
  const size_t b = a == std::string_view::npos ? a : field.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  unsigned maj = 0, min = 0;
  uint64_t ino = 0;
  return Parse(field.substr(0, a), maj, 16) && Parse(field.substr(a + 1, b - a - 1), min, 16) &&
         Parse(field.substr(b + 1), ino) && maj == major && min == minor && ino == inode;
}

}  // namespace

int TryLockExclusive(int fd) {
  // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting; only EINTR is retried.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a process
// waiting for the lock shows as "1: -> FLOCK ...", and is not its holder.
std::optional<long> FlockHolderIn(std::string_view proc_locks, unsigned major, unsigned minor, uint64_t inode) {
  while (!proc_locks.empty()) {
    size_t eol = proc_locks.find('\n');
    const std::string_view line = proc_locks.substr(0, eol);
    proc_locks.remove_prefix(eol == std::string_view::npos ? proc_locks.size() : eol + 1);
    const auto f = Fields(line);
    long pid = 0;
    // In "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF" the fields are "1:", "FLOCK",
    // "ADVISORY", "WRITE", "1234" and "08:01:5678", so the pid is 1234; a waiter's line has "->"
    // as its second field and fails the FLOCK test.
    if (f.size() >= 6 && f[1] == "FLOCK" && SameFile(f[5], major, minor, inode) && Parse(f[4], pid) && pid > 0) {
      return pid;
    }
  }
  return std::nullopt;
}

std::optional<long> FlockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in("/proc/locks");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return FlockHolderIn(text.str(), major(st.st_dev), minor(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

std::string InUseText(std::string_view what, std::string_view path, std::optional<long> pid) {
  std::string text = std::string(what) + " " + std::string(path) + " is in use by ";
  // With no known pid the text ends "is in use by another process".
  return text + (pid ? "process " + std::to_string(*pid) : std::string("another process"));
}

}  // namespace hav
