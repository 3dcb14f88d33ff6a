// Program entry: the command-line words, start-up order, and the run operation
// that blocks until SIGINT or SIGTERM.
#pragma once

#include <string>

namespace hav {

enum class EntryWord { kRun, kInstall, kRemove, kCheck, kStatus };

// Only the first argument counts; the comparison is exact and case-sensitive.
EntryWord ParseEntryWord(int argc, const char* const* argv);

// argv[0], or "" when the process was started with no arguments at all
// (argc == 0 leaves argv[0] null).
const char* ProgramName(int argc, const char* const* argv);

int ProgramMain(int argc, char** argv);

}  // namespace hav
