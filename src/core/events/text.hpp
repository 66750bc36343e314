// Character classes the event configuration and subjects are judged by: the
// Unicode White_Space set and the C0/C1 control characters, over UTF-8 text.
// Header only, no state; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/utf8.hpp"

namespace orvane::events::text {

// Reads the code point at s[i] and advances i past it. A byte that starts no
// well-formed sequence reads as itself (a value of 0x80..0xFF), one byte long.
inline char32_t next_code_point(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const size_t n = json::utf8_sequence(s, i);
  if (n == 0) {
    ++i;
    return c;
  }
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

inline bool is_white_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Empty once Unicode white space is removed from both ends.
inline bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (!is_white_space(next_code_point(s, i))) return false;
  return true;
}

// `s` without leading and trailing Unicode white space.
inline std::string_view trim(std::string_view s) {
  size_t begin = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!is_white_space(next_code_point(s, i))) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace orvane::events::text
