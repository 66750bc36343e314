// Texts that storage keeps; see stored_text.hpp.
#include "core/records/stored_text.hpp"

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/records/debug_text.hpp"

namespace orvane::storage {

namespace {
constexpr size_t kQuotedBytes = 40;
}  // namespace

CoreError nul_text_error(std::string_view text) {
  // Cut at a character boundary: the message must stay UTF-8.
  size_t cut = text.size();
  if (cut > kQuotedBytes) {
    cut = kQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  return CoreError::permanent(fmt::format("text must not contain NUL (\\0): {}{}", debug_quoted(text.substr(0, cut)),
                                          cut < text.size() ? "..." : ""));
}

std::string without_nul(std::string text) {
  if (!holds_nul(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0')
      out += json::kReplacementCharacter;
    else
      out += c;
  }
  return out;
}

}  // namespace orvane::storage
