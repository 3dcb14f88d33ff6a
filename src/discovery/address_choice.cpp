/*
 * Decides whether a received datagram names the service and which host IPv4 address to offer back.
 * Text is compared after upper-casing both sides: each UTF-8 sequence is decoded to a code point,
 * mapped through the C.UTF-8 case tables (ASCII alone when that locale is absent), and encoded
 * again. The offer goes to the usable interface address that matches the sender in the most
 * leading octets, and the reply carries it as text.
 */
#include "discovery/address_choice.h"

#include <locale.h>
#include <wctype.h>

namespace hav {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One UTF-8 sequence at the front of `s`; U+FFFD with length 1 when invalid
// (bad lead or continuation byte, overlong form, surrogate, above U+10FFFF).
char32_t DecodeRune(std::string_view s, size_t& len) {
  // Callers pass non-empty text. len is set to 1 first, so every failure path consumes exactly one
  // byte and decoding resumes at the next byte.
  const auto b0 = static_cast<uint8_t>(s[0]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (s.size() < n) return kReplacement;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    r = r << 6 | (b & 0x3F);
  }
  // The min check rejects overlong forms: C0 80 decodes to 0, which is below 0x80, and so becomes
  // U+FFFD.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacement;
  len = n;
  return r;
}

void EncodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The case tables of the C.UTF-8 locale, whatever the process locale is.
// Null when the locale is missing; only ASCII letters are mapped then.
locale_t Utf8Ctype() {
  // Created once on the first call and shared by every later call; it is never freed.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  locale_t loc = Utf8Ctype();
  if (loc == nullptr) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

}  // namespace

std::string UpperUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t len;
    const char32_t r = DecodeRune(text, len);
    EncodeRune(UpperRune(r), out);
    text.remove_prefix(len);
  }
  return out;
}

bool IsQuery(std::string_view buffer, std::string_view name) {
  return UpperUnicode(buffer).find(UpperUnicode(name)) != std::string::npos;
}

int LeadingEqualOctets(const Ip4& a, const Ip4& b) {
  int n = 0;
  while (n < 4 && a[n] == b[n]) ++n;
  return n;
}

std::optional<Ip4> ChooseOfferAddress(const std::vector<InterfaceView>& interfaces, const Ip4& sender) {
  int best = 0;
  std::optional<Ip4> choice;
  for (const InterfaceView& iface : interfaces) {
    if (!iface.up) continue;
    for (const InterfaceAddress& a : iface.addresses) {
      if (!a.has_mask || a.loopback) continue;
      const std::optional<Ip4> v4 = a.V4();
      if (!v4) continue;
      const int score = LeadingEqualOctets(*v4, sender);
      if (score > best) {
        best = score;
        choice = v4;
      }
    }
  }
  return choice;
}

Ip4 SenderIp4(const std::array<uint8_t, 16>& sender) { return Ip4{sender[12], sender[13], sender[14], sender[15]}; }

std::string ReplyText(const Ip4& offered) { return "ip:" + DottedQuad(offered); }

}  // namespace hav
