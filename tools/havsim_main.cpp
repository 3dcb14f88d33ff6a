// havsim: emulates up to 30 field terminals on a serial line (a pty pair it
// creates, or a given device) so the service can be run and measured without
// a radio network. See `havsim --help`.
#include <csignal>
#include <iostream>

#include "sim/sim_link.h"
#include "sim/sim_options.h"
#include "sim/sim_run.h"

namespace {
std::atomic<int> g_interrupts{0};
void OnSignal(int) { g_interrupts.fetch_add(1); }
}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto options = havsim::ParseOptions(argc, argv, error);
  if (!options) {
    std::cerr << error;
    return 2;
  }
  auto link = options->pty ? havsim::SimLink::CreatePty() : havsim::SimLink::OpenPath(options->port, options->baud);
  if (!link.ok()) {
    std::cerr << "cannot open the line: " << link.status.message() << "\n";
    return 2;
  }
  // First line: where the service should connect.
  std::cout << (options->pty ? "pty: " : "port: ") << link.value().peer_path() << std::endl;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return havsim::RunOnLink(*options, link.value(), std::cout, g_interrupts);
}
