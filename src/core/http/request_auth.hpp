// What a webhook request carries to prove where it comes from: the bearer
// token's Authorization value and the HMAC-SHA256 signature of the body.
// Secrets pass through here and are never logged or put in a message.
// Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::http {

// "Bearer <token>", or none when a byte of the token cannot stand in a
// header (below 0x20 other than tab, or 0x7F; bytes from 0x80 are kept).
std::optional<std::string> bearer_header(std::string_view token);

// HMAC (RFC 2104) over SHA-256 with `key`'s bytes; none if the crypto
// library fails.
std::optional<std::array<uint8_t, 32>> hmac_sha256(std::string_view key, std::string_view message);

// "v1=<hex>": the lower-case hex HMAC-SHA256, under `secret`, of the
// timestamp's decimal text, ".", and the body; none when it cannot be formed.
std::optional<std::string> signature(std::string_view secret, int64_t timestamp_ms, std::string_view body);

}  // namespace orvane::http
