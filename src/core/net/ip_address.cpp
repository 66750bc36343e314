// Address parsing and rendering. See ip_address.hpp.
#include "core/net/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace orvane::net {
namespace {

// Four decimal numbers 0..255 of at most three digits, no leading zero.
std::optional<IpAddress> parse_v4(std::string_view s) {
  IpAddress ip;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= s.size() || s[at] != '.') return std::nullopt;
      ++at;
    }
    const size_t begin = at;
    // The three-digit cap on the loop below keeps value at 999 or less, so it cannot overflow. In
    // "1234.0.0.1" the loop stops after 123, and the next part then finds '4' where it needs a
    // dot.
    unsigned value = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - begin < 3) value = value * 10 + (s[at++] - '0');
    const size_t digits = at - begin;
    if (digits == 0 || value > 255 || (digits > 1 && s[begin] == '0')) return std::nullopt;
    ip.bytes[part] = static_cast<uint8_t>(value);
  }
  // Text left after the fourth number refuses the whole: "1.2.3.2556" reads 255 and leaves the 6.
  if (at != s.size()) return std::nullopt;
  return ip;
}

}  // namespace

bool IpAddress::is_v4_mapped() const {
  if (is_v4()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IpAddress> IpAddress::as_v4() const {
  if (is_v4()) return *this;
  if (!is_v4_mapped()) return std::nullopt;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its final NUL.
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), out, sizeof out);
  return out;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (auto v4 = parse_v4(text)) return v4;
  // inet_pton takes a C string: refuse embedded NULs, and anything with
  // brackets, a zone or a port (it refuses those itself).
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  ip.family = IpAddress::Family::V6;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<IpAddress> from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // sin_addr is already in network order, so the bytes are copied as they are. The other twelve
    // stay zero, which matters because operator== compares all sixteen.
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ip.family = IpAddress::Family::V6;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace orvane::net
