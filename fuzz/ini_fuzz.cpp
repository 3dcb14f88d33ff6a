// conf/app.ini as anyone may write it: the INI syntax, the mapping onto the
// settings records and the configuration check must take any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "setting/ini_file.h"
#include "setting/settings.h"
#include "setting/settings_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = hav::ParseIni(text);
  if (!file.ok()) return 0;
  hav::Settings settings;
  hav::MapSections(file.value(), settings);
  (void)hav::CheckSettings(file.value());
  return 0;
}
