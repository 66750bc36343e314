// The webhook sink's allowlist: the destinations its `allow` setting names
// (exact host names, name suffixes, networks in CIDR form), the fixed set of
// addresses that are never a destination, and the loopback rules.
//
// Grammar of the setting (entries separated by ","; each trimmed of ASCII
// white space other than vertical tab, blank entries skipped):
//   a.b.c.d/n, x::y/n   a network (host bits need not be zero)
//   a.b.c.d, x::y       one address (/32 or /128)
//   .name               the name itself and every name below it
//   name                exactly that name (no wildcards: "*" is a letter)
// Names are compared in ASCII lower case. An entry in IPv4-mapped form
// (::ffff:a.b.c.d/n, n >= 96) is kept as the IPv4 network a.b.c.d/(n - 96),
// so that it matches the IPv4 addresses it names in either form.
//
// Plain values and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/net/ip_address.hpp"

namespace orvane::allowlist {

struct Exact {
  std::string name;  // lower case
  friend bool operator==(const Exact&, const Exact&) = default;
};
struct Suffix {
  std::string name;  // lower case, without the leading "."
  friend bool operator==(const Suffix&, const Suffix&) = default;
};
struct Cidr {
  net::IpAddress address;
  uint8_t prefix = 0;
  friend bool operator==(const Cidr&, const Cidr&) = default;
};
using AllowEntry = std::variant<Exact, Suffix, Cidr>;

class AllowlistError {
 public:
  enum class Kind : uint8_t { Malformed, Empty };
  static AllowlistError malformed(std::string entry, std::string reason) {
    return {Kind::Malformed, std::move(entry), std::move(reason)};
  }
  static AllowlistError empty() { return {Kind::Empty, {}, {}}; }

  Kind kind() const { return kind_; }
  // "malformed allowlist entry '<entry>': <reason>" or "allowlist is empty".
  std::string text() const;

 private:
  AllowlistError(Kind k, std::string e, std::string r) : kind_(k), entry_(std::move(e)), reason_(std::move(r)) {}
  Kind kind_;
  std::string entry_;
  std::string reason_;
};

class Allowlist {
 public:
  explicit Allowlist(std::vector<AllowEntry> entries) : entries_(std::move(entries)) {}
  const std::vector<AllowEntry>& entries() const { return entries_; }

  // Whether a host name matches an Exact or Suffix entry; one final "." is
  // ignored, and an address literal is judged by allows_ip.
  bool allows_host(std::string_view host) const;
  // Whether an address lies in a Cidr entry of its family; an IPv4-mapped
  // address counts as its IPv4 address.
  bool allows_ip(const net::IpAddress& address) const;

 private:
  std::vector<AllowEntry> entries_;  // never empty
};

std::expected<Allowlist, AllowlistError> parse(std::string_view text);

// `entry` without leading and trailing tab, line feed, form feed, carriage
// return and space.
std::string_view trim_entry(std::string_view entry);

// The first `prefix` bits of the two addresses (of one family) are equal.
bool prefix_matches(const net::IpAddress& a, const net::IpAddress& b, uint8_t prefix);

// Never a destination, whatever the settings (loopback, link-local, multicast,
// "this network" 0.0.0.0/8 and the broadcast address, the cloud metadata
// addresses). An IPv6 address that embeds an IPv4 one (IPv4-mapped,
// IPv4-compatible ::a.b.c.d, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged by
// the IPv4 address.
bool never_routable(const net::IpAddress& address);

// 127.0.0.0/8, ::1, or IPv4-mapped with first number 127.
bool is_loopback_address(const net::IpAddress& address);

// Whether a URL host counts as loopback for cleartext http: never without
// allow_loopback; with it a loopback literal or "localhost" in any case, one
// final "." ignored.
bool is_loopback_host(std::string_view host, bool allow_loopback);

// `host` without one final ".".
std::string_view without_final_dot(std::string_view host);

}  // namespace orvane::allowlist
