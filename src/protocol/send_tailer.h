// The send tailer counter: the sequence number (0..15) in the tailer byte of
// every frame the service originates (clock replies, pending commands). It
// lives in the TailerStore under the key "SendTailer" so it survives restarts.
//
// Used by frame processing (getF8) and the serial reader's command poll. Make
// ONE counter per TailerStore and share it: its read-increment-write runs
// under the counter's own mutex, so two callers never get the same value
// from the same stored value.
#pragma once

#include <cstdint>
#include <mutex>

#include "util/hex.h"

namespace hav {

class ServiceLog;
class TailerStore;

class SendTailerCounter {
 public:
  static inline const Bytes kKey = {'S', 'e', 'n', 'd', 'T', 'a', 'i', 'l', 'e', 'r'};

  SendTailerCounter(TailerStore& store, ServiceLog& log) : store_(store), log_(log) {}

  // Advances the counter (1, 2, ..., 15, 0, 1, ...; 1 on a new store) and
  // returns the new value. A failed write is logged; the value is returned all
  // the same.
  uint8_t getSendTailer();

 private:
  TailerStore& store_;
  ServiceLog& log_;
  std::mutex mu_;
};

}  // namespace hav
