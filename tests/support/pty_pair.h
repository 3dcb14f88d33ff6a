// A pseudo-terminal pair for serial-port tests: the code under test opens the
// slave by its device path like a real serial device; the test plays the far
// end (the radio modem) on the master.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hav::testing {

class PtyPair {
 public:
  // Fails the current test (ADD_FAILURE) when no pty can be made.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }
  bool ok() const { return master_ >= 0; }

  // Writes all bytes to the master (the far end sending to the port).
  void Send(const std::vector<uint8_t>& bytes);
  // Reads what the port wrote, waiting up to timeout_ms for the first byte and
  // up to 50 ms for further bytes.
  std::vector<uint8_t> Receive(int timeout_ms = 2000);
  // Fills the line towards the master until the port's writes find no room,
  // as a far end that stopped reading would; Receive makes room again.
  void Stall();
  // Closes the master: the port sees a hang-up.
  void HangUp();

 private:
  int master_ = -1;
  std::string slave_path_;
};

}  // namespace hav::testing
