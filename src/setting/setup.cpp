/*
 * Finds the executable's directory and loads conf/app.ini beneath it into Settings. GetCurrentPath
 * reads argument 0 from /proc, CurrentPathFrom resolves it through a $PATH lookup and the working
 * directory, and DirectoryOf cuts it to a directory ending in "/". LoadSettings resolves ExeDir,
 * parses the file, presets three database flags, maps the sections and then runs PostProcess,
 * which rescales ImageMaxSize and ReadTimeout and prefixes the certificate paths with ExeDir.
 * Setup adds the timestamped fatal line, while CheckConfigFile shares the ExeDir and file loading
 * but returns check lines instead of settings.
 */
#include "setting/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "setting/ini_file.h"
#include "setting/settings_map.h"
#include "setting/value_parse.h"
#include "util/clock.h"
#include "util/time_format.h"

namespace hav {
namespace {

// Any of the owner, group or other execute bits counts; stat follows symbolic links, and a
// directory with execute bits is rejected.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> WorkingDirectory() {
  std::vector<char> buf(4096);
  // The buffer starts at 4096 bytes and doubles while getcwd reports ERANGE; any other errno ends
  // with that error.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Result<std::string>::Fail(Status::FromErrno(errno));
    buf.resize(buf.size() * 2);
  }
  return {std::string(buf.data()), {}};
}

// Argument 0 as the process was started, whatever main received.
Result<std::string> CommandName() {
  // The file holds the arguments separated by NUL bytes.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves the stream failed without reaching eof, which gives this
  // error.
  if (!in.eof() && !in) return Result<std::string>::Fail("cannot read /proc/self/cmdline");
  // Argument 0 ends at the first NUL; with no NUL the whole contents are taken.
  return {cmdline.substr(0, cmdline.find('\0')), {}};
}

// A span written as a plain integer is a number of seconds; one written with
// units is already a span and stays as it is.
std::chrono::nanoseconds ReadTimeoutSpan(const IniFile& file, std::chrono::nanoseconds mapped) {
  // The raw text is read again because the mapped value no longer says whether it was a plain
  // integer.
  std::optional<std::string> raw = file.Value("server", "ReadTimeout");
  std::optional<SpanValue> span = raw ? ParseSpan(*raw) : std::nullopt;
  // An absent or unreadable value, or one written with units, keeps the mapped value.
  if (!span || !span->plain_count) return mapped;
  const int64_t secs = span->span.count();
  // About 9223372036 seconds, the most that still fits in int64 nanoseconds; e.g. "30" becomes 30
  // s.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs > kMax || secs < -kMax) return std::chrono::nanoseconds(0);  // past ±292 years
  return std::chrono::seconds(secs);
}

// Runs once after MapSections; a second run would multiply ImageMaxSize again and prefix ExeDir
// twice.
void PostProcess(const IniFile& file, Settings& s) {
  // Megabytes to bytes; the field is 32 bits wide, so only the low 32 bits stay.
  const int64_t bytes = int64_t{s.AppSetting.ImageMaxSize} * 1'048'576;
  s.AppSetting.ImageMaxSize = static_cast<int32_t>(static_cast<uint32_t>(bytes));
  s.ServerSetting.ReadTimeout = ReadTimeoutSpan(file, s.ServerSetting.ReadTimeout);
  // The concatenation is unconditional, so an empty CrtPath becomes ExeDir itself.
  s.ServerSetting.CrtPath = s.ExeDir + s.ServerSetting.CrtPath;
  s.ServerSetting.KeyPath = s.ExeDir + s.ServerSetting.KeyPath;
}

}  // namespace

// An empty name never matches, but every entry is still tried before the error is returned.
Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  while (true) {
    const size_t colon = path_env.find(':');
    std::string dir(path_env.substr(0, colon));
    // Example: "a::b" checks "a", then ".", then "b"; an empty path_env is the single entry ".".
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (!name.empty() && IsExecutableFile(candidate)) return {candidate, {}};
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  return Result<std::string>::Fail("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
}

// Purely lexical, with no symbolic links resolved; "a/./b/../c" against cwd "/home" gives
// "/home/a/c", and ".." at the root is dropped, so "/../x" gives "/x".
std::string AbsolutePath(std::string_view path, std::string_view cwd) {
  std::string joined =
      (!path.empty() && path[0] == '/') ? std::string(path) : std::string(cwd) + "/" + std::string(path);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

// Example: "/usr/bin/tool" gives "/usr/bin/", keeping the trailing slash so callers can append a
// file name directly.
Result<std::string> DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return Result<std::string>::Fail("Can't find \"/\" or \"\\\".");
  return {std::string(path.substr(0, slash + 1)), {}};
}

Result<std::string> CurrentPathFrom(std::string_view argv0, std::string_view path_env, const Result<std::string>& cwd) {
  std::string file(argv0);
  if (argv0.find('/') == std::string_view::npos) {
    Result<std::string> found = LookPath(argv0, path_env);
    if (!found.ok()) return found;
    file = found.value();
  }
  // file is not empty here: an empty argv0 holds no "/" and fails in LookPath.
  if (file[0] != '/') {
    // A cwd error matters only for a relative path; absolute ones never use cwd.
    if (!cwd.ok()) return cwd;
    file = AbsolutePath(file, cwd.value());
  } else {
    // Absolute paths still pass through AbsolutePath so that ".", ".." and repeated "/" are
    // removed.
    file = AbsolutePath(file, "/");
  }
  return DirectoryOf(file);
}

Result<std::string> CurrentPathOf(std::string_view argv0) {
  // An unset PATH becomes empty, which LookPath searches as ".".
  const char* path_env = std::getenv("PATH");
  return CurrentPathFrom(argv0, path_env ? path_env : "", WorkingDirectory());
}

Result<std::string> GetCurrentPath() {
  Result<std::string> argv0 = CommandName();
  if (!argv0.ok()) return argv0;
  return CurrentPathOf(argv0.value());
}

namespace {

// A non-blank argument is taken as it stands; otherwise the executable's
// directory, or empty when it cannot be found.
std::string ResolveExeDir(std::string_view dir_arg, const ExeDirFinder& find_exe_dir) {
  // Blankness is tested on the trimmed text but the argument is used untrimmed, and "conf/app.ini"
  // is appended directly, so the argument needs its own trailing "/".
  if (!TrimSpace(dir_arg).empty()) return std::string(dir_arg);
  Result<std::string> found = find_exe_dir();
  // An empty ExeDir makes the file path the relative "conf/app.ini", found from the working
  // directory.
  return found.ok() ? found.value() : std::string();
}

Result<IniFile> LoadConfigFile(const std::string& exe_dir) {
  Result<IniFile> file = LoadIniFile(exe_dir + "conf/app.ini");
  if (!file.ok()) {
    // The loader's message is kept after the prefix.
    file.status = Status::Error("setting.Setup, fail to parse 'conf/app.ini': " + file.status.message());
  }
  return file;
}

}  // namespace

Result<Settings> LoadSettings(std::string_view dir_arg, const ExeDirFinder& find_exe_dir) {
  Result<Settings> out;
  Settings& s = out.value();
  s.ExeDir = ResolveExeDir(dir_arg, find_exe_dir);
  Result<IniFile> file = LoadConfigFile(s.ExeDir);
  if (!file.ok()) return Result<Settings>::Fail(file.status);
  // These three flags are set to false before mapping, so only the file can turn them on, whatever
  // Settings defaults to.
  s.DatabaseSetting.ShowXormlog = false;
  s.DatabaseSetting.ShowGetSqllog = false;
  s.DatabaseSetting.CacheApiSql = false;
  // MapSections must run before PostProcess, which converts the mapped values in place.
  MapSections(file.value(), s);
  PostProcess(file.value(), s);
  return out;
}

Result<std::vector<std::string>> CheckConfigFile(std::string_view dir_arg, const ExeDirFinder& find_exe_dir) {
  Result<IniFile> file = LoadConfigFile(ResolveExeDir(dir_arg, find_exe_dir));
  if (!file.ok()) return Result<std::vector<std::string>>::Fail(file.status);
  return {CheckSettings(file.value()), {}};
}

std::string FatalLine(std::string_view message, std::chrono::system_clock::time_point now) {
  return LogTime(now) + " " + std::string(message) + "\n";
}

Result<Settings> Setup(std::string_view dir_arg, Console& err) {
  // Uses the default finder, GetCurrentPath.
  Result<Settings> loaded = LoadSettings(dir_arg);
  if (!loaded.ok()) err.Write(FatalLine(loaded.status.message(), WallClockNow()));
  return loaded;
}

}  // namespace hav
