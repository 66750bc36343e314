// Well-formed UTF-8 as the JSON readers accept it (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF). Both JSON writers use it to
// replace what the readers would refuse, so a text written is always a text
// that reads back. Header only, no state; safe on any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::json {

// The replacement character written for each byte that starts no
// well-formed sequence.
inline constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

// Length (2 to 4) of the well-formed multi-byte sequence at s[i], or 0 when
// the byte there starts none: a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF or a sequence cut short.
inline size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  return n;
}

}  // namespace orvane::json
