// IPv4 and IPv6 addresses as the outbound policy judges them: strict text
// forms only (dotted decimal without leading zeros; the standard IPv6 text
// without brackets, zone or port), and the IPv4-mapped IPv6 form recognised.
// Plain values; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace orvane::net {

struct IpAddress {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network order; an IPv4 address uses the first 4 bytes.
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddress ip;
    ip.bytes = {a, b, c, d};
    return ip;
  }

  bool is_v4() const { return family == Family::V4; }
  size_t size() const { return is_v4() ? 4 : 16; }
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // The IPv4 address itself, or the one an IPv4-mapped address embeds.
  std::optional<IpAddress> as_v4() const;

  // Standard text: dotted decimal, or compressed IPv6 (a mapped address as
  // ::ffff:a.b.c.d).
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The address `text` is, as a whole; none for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address; none for other families.
std::optional<IpAddress> from_sockaddr(const sockaddr* address);

}  // namespace orvane::net
