// Whether a whole text is well-formed UTF-8, by the rule the JSON readers
// apply (utf8.hpp): the check of every stored or received text that must
// read back as it was written. Header only, no state; safe on any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json/utf8.hpp"

namespace orvane::json {

inline bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace orvane::json
