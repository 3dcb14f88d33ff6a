/*
 * Turns havsim's command line into SimOptions and checks each value as it is read; on failure it
 * returns nothing and puts the usage text or a one-line reason in error. Each long option maps to
 * a letter that the switch acts on, and NameOf maps the letter back to the option's name for
 * messages. After the loop it rejects leftover arguments and requires exactly one of --pty and
 * --port. When neither a duration nor a frame count was given, the run defaults to 10 seconds.
 */
#include "sim/sim_options.h"

#include <getopt.h>

#include <cstdlib>
#include <sstream>

namespace havsim {
namespace {

// Accepts only when the whole text is a number: end != s rejects input with no digits, and *end ==
// '\0' rejects trailing text, so "2s" fails.
bool ToDouble(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end != s && *end == '\0';
}

// Uses the same whole-text rule in base 10, so "0x10" fails at the 'x'.
bool ToInt(const char* s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s, &end, 10);
  return end != s && *end == '\0';
}

// The accepted names are exactly the strings KindName returns for the four kinds, matched
// case-sensitively.
std::optional<Kind> KindFromName(const std::string& name) {
  for (Kind k : {Kind::kWeight, Kind::kKey, Kind::kClock, Kind::kBroadcast}) {
    if (name == KindName(k)) return k;
  }
  return std::nullopt;
}

// Searches the table up to its null-name terminator and returns "?" when no entry has that letter.
const char* NameOf(const option* opts, int val) {
  for (; opts->name; ++opts) {
    if (opts->val == val) return opts->name;
  }
  return "?";
}

}  // namespace

std::string Usage() {
  return "usage: havsim (--pty | --port PATH [--baud N]) [options]\n"
         "  The first line of output names the line (\"pty: /dev/pts/N\"); the last lines are\n"
         "  the summary. Exit status 0 when every frame was answered correctly, 1 on\n"
         "  mismatches or lost frames, 2 when the line failed.\n"
         "  --api                 API framing (receive packets 0x90, transmit requests 0x10)\n"
         "  --terminals N         terminals with addresses 0..N-1 (1-30, default 1)\n"
         "  --duration S          send new frames for S seconds\n"
         "  --frames N            send N new frames in all\n"
         "  --rate HZ             new frames per second over all terminals (0: as replies come back)\n"
         "  --mix LIST            weight,key,clock,broadcast, each optionally :WEIGHT\n"
         "  --corrupt FRACTION    share of transmissions sent with a wrong checksum\n"
         "  --timeout-ms MS       reply time before a retransmission (default 1000)\n"
         "  --retries N           retransmissions before a frame is lost (default 3)\n"
         "  --gap-ms MS           pause after a frame without reply at rate 0 (default 20)\n"
         "  --no-ack              do not acknowledge commands\n"
         "  --tx-status           API: answer transmit requests with transmit status 0x8B\n"
         "  --line-baud N         pace everything sent to a serial line of N baud: a frame waits\n"
         "                        until the previous one has left the line\n"
         "  --bits-per-byte N     line bits per byte for --line-baud (default 10: start, 8 data, stop)\n"
         "  --start-delay-ms MS   quiet time before the first frame\n"
         "  --seed N              random seed (default 1)\n"
         "  --summary-json FILE   write the summary as JSON too\n";
}

// Each comma-separated item is a kind name with an optional :weight. "key:2,clock" gives
// {(kKey,2),(kClock,1)}. mix is cleared first, so on failure it holds the items parsed so far, not
// its earlier contents.
bool ParseMix(const std::string& text, std::vector<std::pair<Kind, int>>& mix) {
  mix.clear();
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    std::string name = item;
    long long weight = 1;
    if (auto colon = item.find(':'); colon != std::string::npos) {
      name = item.substr(0, colon);
      // A weight of 0 is allowed; a negative or non-numeric weight fails the whole list.
      if (!ToInt(item.c_str() + colon + 1, weight) || weight < 0) return false;
    }
    auto kind = KindFromName(name);
    if (!kind) return false;
    mix.emplace_back(*kind, static_cast<int>(weight));
  }
  // Text that yields no items fails.
  return !mix.empty();
}

std::optional<SimOptions> ParseOptions(int argc, char** argv, std::string& error) {
  static const option kLong[] = {{"port", required_argument, nullptr, 'p'},
                                 {"pty", no_argument, nullptr, 'P'},
                                 {"baud", required_argument, nullptr, 'b'},
                                 {"api", no_argument, nullptr, 'a'},
                                 {"terminals", required_argument, nullptr, 'n'},
                                 {"duration", required_argument, nullptr, 'd'},
                                 {"frames", required_argument, nullptr, 'f'},
                                 {"rate", required_argument, nullptr, 'r'},
                                 {"mix", required_argument, nullptr, 'm'},
                                 {"corrupt", required_argument, nullptr, 'c'},
                                 {"timeout-ms", required_argument, nullptr, 't'},
                                 {"retries", required_argument, nullptr, 'R'},
                                 {"gap-ms", required_argument, nullptr, 'g'},
                                 {"no-ack", no_argument, nullptr, 'A'},
                                 {"tx-status", no_argument, nullptr, 'x'},
                                 {"start-delay-ms", required_argument, nullptr, 's'},
                                 {"seed", required_argument, nullptr, 'S'},
                                 {"summary-json", required_argument, nullptr, 'j'},
                                 {"line-baud", required_argument, nullptr, 'L'},
                                 {"bits-per-byte", required_argument, nullptr, 'B'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  SimOptions o;
  EngineOptions& e = o.engine;
  // getopt keeps its position in the global optind, so resetting it lets ParseOptions run more
  // than once in a process.
  optind = 1;
  int c;
  // With an empty short-option string only the long forms are recognised; an unknown option comes
  // back as '?' and reaches the default case.
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    long long i = 0;
    double d = 0;
    bool ok = true;
    switch (c) {
      case 'p': o.port = optarg; break;
      case 'P': o.pty = true; break;
      // Because of the comma operator, the value is stored even when the check fails. Returning on
      // !ok keeps o from ever being used. For example, --baud 0 sets ok to false.
      case 'b': ok = ToInt(optarg, i) && i > 0, o.baud = static_cast<uint32_t>(i); break;
      case 'a': e.api = true; break;
      case 'n': ok = ToInt(optarg, i) && i >= 1 && i <= 30, e.terminals = static_cast<int>(i); break;
      case 'd':
        // Seconds become whole milliseconds by truncation: 2.5 becomes 2500 ms.
        ok = ToDouble(optarg, d) && d > 0, e.duration = std::chrono::milliseconds(static_cast<long long>(d * 1000));
        break;
      case 'f': ok = ToInt(optarg, i) && i > 0, e.max_frames = static_cast<uint64_t>(i); break;
      case 'r': ok = ToDouble(optarg, d) && d >= 0, e.rate = d; break;
      case 'm': ok = ParseMix(optarg, e.mix); break;
      case 'c': ok = ToDouble(optarg, d) && d >= 0 && d <= 1, e.corrupt = d; break;
      case 't': ok = ToInt(optarg, i) && i > 0, e.timeout = std::chrono::milliseconds(i); break;
      case 'R': ok = ToInt(optarg, i) && i >= 0, e.retries = static_cast<int>(i); break;
      case 'g': ok = ToInt(optarg, i) && i >= 0, e.gap = std::chrono::milliseconds(i); break;
      case 'A': e.ack_commands = false; break;
      case 'x': e.tx_status = true; break;
      case 's': ok = ToInt(optarg, i) && i >= 0, o.start_delay_ms = static_cast<int>(i); break;
      // Any integer is accepted. A negative seed converts modulo 2^32, so -1 becomes 4294967295.
      case 'S': ok = ToInt(optarg, i), e.seed = static_cast<uint32_t>(i); break;
      case 'j': o.summary_json = optarg; break;
      case 'L': ok = ToInt(optarg, i) && i > 0 && i <= 10'000'000, e.line_baud = static_cast<uint32_t>(i); break;
      case 'B': ok = ToInt(optarg, i) && i >= 7 && i <= 13, e.bits_per_byte = static_cast<int>(i); break;
      // --help takes the same path as an unknown option: no options are returned and the usage
      // text is in error.
      case 'h': error = Usage(); return std::nullopt;
      default: error = Usage(); return std::nullopt;
    }
    if (!ok) {
      // optarg is null for options without an argument, and the guard keeps the message well
      // formed.
      error = std::string("bad value for --") + NameOf(kLong, c) + ": " + (optarg ? optarg : "") + "\n";
      return std::nullopt;
    }
  }
  // getopt_long moves non-option arguments after optind, so anything left there is a positional
  // argument and is rejected.
  if (optind < argc) {
    error = std::string("unexpected argument: ") + argv[optind] + "\n";
    return std::nullopt;
  }
  // True when both --pty and --port are given, or neither is.
  if (o.pty == !o.port.empty()) {
    error = "give exactly one of --pty and --port PATH\n" + Usage();
    return std::nullopt;
  }
  if (e.duration.count() == 0 && e.max_frames == 0) e.duration = std::chrono::seconds(10);
  return o;
}

}  // namespace havsim
