#include "service/entry.h"

#include <csignal>
#include <cstdio>
#include <string_view>

#include <unistd.h>

#include "service/app.h"
#include "service/service_manager.h"
#include "service/status_command.h"

namespace hav {

EntryWord ParseEntryWord(int argc, const char* const* argv) {
  if (argc < 2) return EntryWord::kRun;
  std::string_view w = argv[1];
  for (auto word : {"install", "-install", "-i", "/install"}) {
    if (w == word) return EntryWord::kInstall;
  }
  for (auto word : {"remove", "-uninstall", "-remove", "/uninstall", "-u"}) {
    if (w == word) return EntryWord::kRemove;
  }
  if (w == "check") return EntryWord::kCheck;
  if (w == "status") return EntryWord::kStatus;
  return EntryWord::kRun;
}

const char* ProgramName(int argc, const char* const* argv) { return argc > 0 && argv[0] ? argv[0] : ""; }

namespace {

std::string ExecutablePath(const char* argv0) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

}  // namespace

int RunServiceWord(const ServiceManager& manager, EntryWord word, std::FILE* out) {
  const Status s = word == EntryWord::kInstall ? manager.Install() : manager.Remove();
  if (s.ok()) return 0;
  std::fprintf(out, "%s\n", s.message().c_str());
  return word == EntryWord::kInstall && !manager.PackagedUnitPath().empty() ? 1 : 0;
}

int ProgramMain(int argc, char** argv) {
  const char* argv0 = ProgramName(argc, argv);
  // The service handle is made before the command line is looked at.
  ServiceManager manager(ServiceDescription{}, ExecutablePath(argv0));
  EntryWord word = ParseEntryWord(argc, argv);
  if (word == EntryWord::kInstall || word == EntryWord::kRemove) return RunServiceWord(manager, word, stdout);
  if (word == EntryWord::kCheck) return RunCheck(argv0);
  if (word == EntryWord::kStatus) {
    const bool terminals = argc > 2 && std::string_view(argv[2]) == "--terminals";
    return RunStatus(argv0, terminals ? StatusView::kTerminals : StatusView::kSummary);
  }

  // SIGINT and SIGTERM are taken by sigwait on the main task only: block them
  // before any other thread exists so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const ServiceEnd end = RunService(argv0, stop_signals);
  if (end.tasks_left) {
    // A task stuck past the stop pause (in a database call, say) still uses
    // the service's objects: end here without destructors under its feet.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(end.status);
  }
  return end.status;
}

}  // namespace hav
