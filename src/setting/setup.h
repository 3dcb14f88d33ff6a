// Start-up loading of the settings: finds ExeDir, reads ExeDir + "conf/app.ini"
// and fills every record. The service calls Setup once before anything reads
// a setting; the service log uses CurrentPathOf for its directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "setting/settings.h"
#include "util/console.h"
#include "util/status.h"

namespace hav {

// The executable's directory with a trailing "/", from argument 0 of the
// command line (/proc/self/cmdline), $PATH and the working directory.
Result<std::string> GetCurrentPath();
// The same from an argument 0 that main received.
Result<std::string> CurrentPathOf(std::string_view argv0);

// The steps of GetCurrentPath over given inputs: argv0 used as it is when it
// holds a "/", else looked up in path_env; made absolute against cwd (an
// error when cwd is); cut after its last "/".
Result<std::string> CurrentPathFrom(std::string_view argv0, std::string_view path_env, const Result<std::string>& cwd);
// First executable file named name in the ":"-separated directory list
// (an empty entry is "."); the error when there is none.
Result<std::string> LookPath(std::string_view name, std::string_view path_env);
// path joined to cwd when relative, with ".", ".." and repeated "/" removed.
std::string AbsolutePath(std::string_view path, std::string_view cwd);
// Up to and including the last "/"; Can't find "/" or "\". when there is none.
Result<std::string> DirectoryOf(std::string_view path);

using ExeDirFinder = std::function<Result<std::string>()>;

// Everything Setup does short of ending the process. dir_arg that is not
// blank is ExeDir as it stands; otherwise find_exe_dir gives it (its error
// leaves ExeDir empty). Error: "setting.Setup, fail to parse 'conf/app.ini': ..."
Result<Settings> LoadSettings(std::string_view dir_arg, const ExeDirFinder& find_exe_dir = GetCurrentPath);

// For "havrolincom check": the configuration file Setup would read (same
// ExeDir rules, same error text), as CheckSettings lines; empty when clean.
Result<std::vector<std::string>> CheckConfigFile(std::string_view dir_arg,
                                                 const ExeDirFinder& find_exe_dir = GetCurrentPath);

// The fatal start-up line: "YYYY/MM/DD hh:mm:ss " + message + "\n".
std::string FatalLine(std::string_view message, std::chrono::system_clock::time_point now);

// LoadSettings; on error writes FatalLine to err and returns the error (the
// service then ends with status 1).
Result<Settings> Setup(std::string_view dir_arg, Console& err);

}  // namespace hav
