// The store opened on whatever a power cut or a bad card sector left behind:
// the input is split into an index file and a value file (the first two bytes
// give the index file's length), the store opens them, reads every terminal's
// record and the send tailer counter, writes a few and reads them back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_env.h"

namespace {

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t index_size = (size_t{data[0]} << 8 | data[1]) % (size - 1);
  const uint8_t* index = data + 2;
  const uint8_t* values = index + index_size;
  size_t values_size = size - 2 - index_size;

  const std::string path = hav::fuzz::WorkFile("rectailer");
  WriteFile(path, values, values_size);
  WriteFile(path + ".idx", index, index_size);

  hav::FakeClock clock;
  hav::TailerStore store(clock);
  store.SetPath(path);
  const std::string tailer = "SendTailer";
  const hav::Bytes counter_key(tailer.begin(), tailer.end());
  for (int address = 0; address < 4; ++address) (void)store.Get(hav::Bytes{static_cast<uint8_t>(address)});
  (void)store.Get(counter_key);
  const hav::Bytes record = {0x7E, 0x04, 0x01, 0xF0, 0x11, 0x00};
  for (int address = 0; address < 3; ++address) {
    hav::Bytes key{static_cast<uint8_t>(address)};
    if (!store.Set(key, record).ok()) continue;
    auto back = store.Get(key);
    if (!back.ok() || back.value() != record) ::abort();  // a value just stored must read back
  }
  (void)store.Set(counter_key, hav::Bytes{0x05});
  (void)store.CloseAll();
  return 0;
}
