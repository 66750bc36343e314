// Bearer values and request signatures. See request_auth.hpp.
#include "core/http/request_auth.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace orvane::http {

std::optional<std::string> bearer_header(std::string_view token) {
  for (char ch : token) {
    // Compared as unsigned so that the ranges hold whatever the signedness of char: as a signed
    // value, byte 0xC3 would be negative and be refused as lying below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
  }
  return fmt::format("Bearer {}", token);
}

std::optional<std::array<uint8_t, 32>> hmac_sha256(std::string_view key, std::string_view message) {
  std::array<uint8_t, 32> tag{};
  unsigned int n = 0;
  // The length is checked as well as the pointer, so a tag is returned only when all 32 bytes were
  // written.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(), &n) == nullptr ||
      n != tag.size())
    return std::nullopt;
  return tag;
}

std::optional<std::string> signature(std::string_view secret, int64_t timestamp_ms, std::string_view body) {
  // Timestamp 1700 and body {} are signed as "1700.{}", so changing either one changes the tag.
  std::string signed_text = fmt::format("{}.", timestamp_ms);
  signed_text.append(body);
  const auto tag = hmac_sha256(secret, signed_text);
  if (!tag) return std::nullopt;
  std::string out = "v1=";
  // Three characters for "v1=" and two hex digits for each of the 32 tag bytes.
  out.reserve(3 + 64);
  for (uint8_t b : *tag) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace orvane::http
