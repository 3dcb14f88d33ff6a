// Discovery datagrams from anyone on the network: the query test on the
// receive buffer and the reply for the sender's address.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/address_choice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data),
                          size < hav::kQueryBufferSize ? size : hav::kQueryBufferSize);
  (void)hav::IsQuery(buffer, "HavrolinCOM");
  (void)hav::UpperUnicode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size >= 16) {
    std::array<uint8_t, 16> sender{};
    std::copy(data, data + 16, sender.begin());
    // The host's own address comes from the same bytes, so every score occurs.
    hav::InterfaceAddress own;
    own.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, data[0], data[1], data[2], data[3]};
    hav::InterfaceView up{true, {own}};
    auto offered = hav::ChooseOfferAddress({up}, hav::SenderIp4(sender));
    if (offered) (void)hav::ReplyText(*offered);
  }
  return 0;
}
