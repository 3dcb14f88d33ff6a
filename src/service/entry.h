// Program entry: the command-line words, start-up order, and the run operation
// that blocks until SIGINT or SIGTERM.
#pragma once

#include <cstdio>
#include <string>

namespace hav {

enum class EntryWord { kRun, kInstall, kRemove, kCheck, kStatus };

// Only the first argument counts; the comparison is exact and case-sensitive.
EntryWord ParseEntryWord(int argc, const char* const* argv);

// argv[0], or "" when the process was started with no arguments at all
// (argc == 0 leaves argv[0] null).
const char* ProgramName(int argc, const char* const* argv);

class ServiceManager;

// The install and remove words: the manager's error, if any, on one line of
// `out`. Exit status 0, after a failure too, except for an install refused
// because the havrolincom package runs the service: 1, so that a script
// (or an administrator's installer) sees that nothing was installed.
int RunServiceWord(const ServiceManager& manager, EntryWord word, std::FILE* out);

int ProgramMain(int argc, char** argv);

}  // namespace hav
