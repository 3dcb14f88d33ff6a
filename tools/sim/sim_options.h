// Command line of havsim, the terminal simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/engine.h"

namespace havsim {

struct SimOptions {
  EngineOptions engine;
  std::string port;          // a device path, or empty with pty
  bool pty = false;          // create a pseudo-terminal and report its slave
  uint32_t baud = 0;         // for a real device; 0 leaves the speed as it is
  int start_delay_ms = 0;    // quiet time before the first frame
  std::string summary_json;  // also write the summary there
};

std::string Usage();
// Parses argv; on error `error` says why.
std::optional<SimOptions> ParseOptions(int argc, char** argv, std::string& error);
// "weight,key:2,clock" -> kinds with weights (1 when not given).
bool ParseMix(const std::string& text, std::vector<std::pair<Kind, int>>& mix);

}  // namespace havsim
