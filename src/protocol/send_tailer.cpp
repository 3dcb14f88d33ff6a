#include "protocol/send_tailer.h"

#include "log/service_log.h"
#include "store/tailer_store.h"

namespace hav {

uint8_t SendTailerCounter::getSendTailer() {
  std::lock_guard lock(mu_);
  // A failed read is tried once more and then taken as it is, unlogged.
  Result<Bytes> stored = store_.Get(kKey);
  if (!stored.ok()) stored = store_.Get(kKey);

  Bytes value;
  if (!stored.ok() || stored.value().empty()) {
    value = {0x01};
  } else {
    value = std::move(stored.value());
    const uint8_t next = static_cast<uint8_t>(value[0] + 1);
    value[0] = next > 15 ? 0 : next;
  }
  if (Status s = store_.Set(kKey, value); !s.ok()) log_.Error("{} ", s.message());
  return value[0];
}

}  // namespace hav
