// Allowlist parsing and matching. See allowlist.hpp.
#include "core/net/allowlist.hpp"

#include <fmt/format.h>

namespace orvane::allowlist {
namespace {

using net::IpAddress;

// Turns comma-separated text into networks, exact host names and domain suffixes, and decides
// whether a host or address matches one of them. Parsing sorts each trimmed piece by its shape and
// stops at the first malformed one. Host checks send IP literals to the address check and compare
// other names in lower case. IPv4-mapped addresses are reduced to IPv4 on both the parsing and the
// matching side, so the two spellings meet. The never-routable and loopback tests do not read the
// entries, so a caller has to combine their answers with the list's.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A decimal number 0..255 with at most one leading "+".
std::optional<unsigned> parse_prefix(std::string_view s) {
  // Only one plus is removed; a second one fails the digit test below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v never exceeds 2559 and cannot overflow however long the text
    // is. Leading zeros pass: 008 is 8.
    if (v > 255) return std::nullopt;
  }
  return v;
}

std::expected<AllowEntry, std::string> parse_cidr(std::string_view piece, size_t slash) {
  const std::string_view address_text = piece.substr(0, slash);
  const std::string_view prefix_text = piece.substr(slash + 1);
  // The caller passes the position of the first slash, so any further one must be in this half.
  if (prefix_text.find('/') != std::string_view::npos) return std::unexpected("a CIDR entry takes exactly one '/'");
  const auto address = net::parse_ip(address_text);
  if (!address) return std::unexpected(fmt::format("'{}' is not an IP address", address_text));
  const auto prefix = parse_prefix(prefix_text);
  if (!prefix) return std::unexpected(fmt::format("'{}' is not a valid prefix length", prefix_text));
  const unsigned max = address->is_v4() ? 32 : 128;
  if (*prefix > max)
    return std::unexpected(fmt::format("prefix /{} exceeds /{} for this address family", *prefix, max));
  return Cidr{*address, static_cast<uint8_t>(*prefix)};
}

// A network written in IPv4-mapped form names IPv4 addresses: kept as the
// IPv4 network, so that it matches them in either form.
AllowEntry fold_mapped(Cidr c) {
  if (c.address.is_v4_mapped() && c.prefix >= 96) return Cidr{*c.address.as_v4(), static_cast<uint8_t>(c.prefix - 96)};
  return c;
}

bool in_v4(const IpAddress& a, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t prefix) {
  return prefix_matches(a, IpAddress::v4(a0, a1, a2, a3), prefix);
}

// Expects an IPv4 address, because prefix_matches compares bytes without looking at the family.
// The ranges are "this network", loopback, link-local and multicast, followed by broadcast and one
// more single address.
bool never_routable_v4(const IpAddress& a) {
  return in_v4(a, 0, 0, 0, 0, 8) || in_v4(a, 127, 0, 0, 0, 8) || in_v4(a, 169, 254, 0, 0, 16) ||
         in_v4(a, 224, 0, 0, 0, 4) || in_v4(a, 255, 255, 255, 255, 32) || in_v4(a, 100, 100, 100, 200, 32);
}

// The IPv4 address an IPv6 address carries in a form that reaches it (or,
// through a translator or relay, the translator's own interfaces): the
// IPv4-compatible ::a.b.c.d, NAT64's 64:ff9b::a.b.c.d and 6to4's
// 2002:aabb:ccdd::/48. Judged by that address, so that a wide IPv6 entry
// does not let in a loopback or link-local address under another name.
std::optional<IpAddress> embedded_v4(const IpAddress& a) {
  const auto& b = a.bytes;
  auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // This also fits :: and ::1, which never_routable has already answered before it calls here.
  if (zero(0, 12)) return IpAddress::v4(b[12], b[13], b[14], b[15]);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12))
    return IpAddress::v4(b[12], b[13], b[14], b[15]);
  // 6to4 keeps the IPv4 address right after the 16-bit prefix: 2002:7f00:1:: yields 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return IpAddress::v4(b[2], b[3], b[4], b[5]);
  return std::nullopt;
}

}  // namespace

std::string AllowlistError::text() const {
  if (kind_ == Kind::Empty) return "allowlist is empty";
  return fmt::format("malformed allowlist entry '{}': {}", entry_, reason_);
}

std::string_view trim_entry(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\f\r";
  const size_t begin = s.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

std::expected<Allowlist, AllowlistError> parse(std::string_view text) {
  std::vector<AllowEntry> entries;
  size_t start = 0;
  // Equality is allowed so that empty text or a trailing comma gives one last empty piece; start
  // then moves past the end and the loop stops.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = trim_entry(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto fail = [&](std::string reason) {
      return std::unexpected(AllowlistError::malformed(std::string(piece), std::move(reason)));
    };
    // The slash is tested first, so a mistyped network is an error instead of being stored as a
    // host name.
    if (const size_t slash = piece.find('/'); slash != std::string_view::npos) {
      auto cidr = parse_cidr(piece, slash);
      if (!cidr) return fail(std::move(cidr.error()));
      entries.push_back(fold_mapped(std::get<Cidr>(*cidr)));
    } else if (auto address = net::parse_ip(piece)) {
      // A bare address becomes a network of one, so allows_ip needs to look at Cidr entries only.
      entries.push_back(fold_mapped(Cidr{*address, static_cast<uint8_t>(address->is_v4() ? 32 : 128)}));
    } else if (piece.front() == '.') {
      if (piece.size() == 1) return fail("a suffix rule needs a name after the leading dot");
      // The dot is dropped, so .Example.com is stored as example.com and also matches that name
      // itself.
      entries.push_back(Suffix{ascii_lower(piece.substr(1))});
    } else {
      // Anything left over is taken literally; a star, for instance, is not expanded.
      entries.push_back(Exact{ascii_lower(piece)});
    }
  }
  if (entries.empty()) return std::unexpected(AllowlistError::empty());
  return Allowlist(std::move(entries));
}

// Both addresses must share a family, and prefix must not exceed its width. For /12 one whole byte
// is compared, then the top four bits of the next under mask 0xf0.
bool prefix_matches(const IpAddress& a, const IpAddress& b, uint8_t prefix) {
  const size_t whole = prefix / 8;
  for (size_t i = 0; i < whole; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  if (const unsigned rest = prefix % 8; rest != 0) {
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((a.bytes[whole] & mask) != (b.bytes[whole] & mask)) return false;
  }
  return true;
}

bool Allowlist::allows_ip(const IpAddress& address) const {
  const std::optional<IpAddress> v4 = address.as_v4();
  const IpAddress& candidate = v4 ? *v4 : address;
  for (const auto& entry : entries_) {
    const auto* c = std::get_if<Cidr>(&entry);
    // The family test comes first because bytes of different families are not comparable; an entry
    // of ::/0 therefore matches no IPv4 address.
    if (c != nullptr && c->address.family == candidate.family && prefix_matches(candidate, c->address, c->prefix))
      return true;
  }
  return false;
}

bool Allowlist::allows_host(std::string_view host) const {
  const std::string name = ascii_lower(without_final_dot(host));
  // An IP literal is decided by the networks alone and never reaches the name rules.
  if (auto address = net::parse_ip(name)) return allows_ip(*address);
  for (const auto& entry : entries_) {
    if (const auto* e = std::get_if<Exact>(&entry)) {
      if (e->name == name) return true;
    } else if (const auto* s = std::get_if<Suffix>(&entry)) {
      if (name == s->name) return true;
      // The character before the suffix must be a dot: example.com admits a.example.com but not
      // badexample.com. The size test keeps that index in range.
      if (name.size() > s->name.size() && name.ends_with(s->name) && name[name.size() - s->name.size() - 1] == '.')
        return true;
    }
  }
  return false;
}

bool never_routable(const IpAddress& address) {
  if (auto v4 = address.as_v4()) return never_routable_v4(*v4);
  const auto& b = address.bytes;
  IpAddress probe;
  probe.family = IpAddress::Family::V6;
  if (address == probe) return true;  // ::
  probe.bytes[15] = 1;
  if (address == probe) return true;                       // ::1
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xff) return true;                           // ff00::/8
  if (address == *net::parse_ip("fd00:ec2::254")) return true;
  if (auto v4 = embedded_v4(address)) return never_routable_v4(*v4);
  return false;
}

bool is_loopback_address(const IpAddress& address) {
  if (auto v4 = address.as_v4()) return v4->bytes[0] == 127;
  return address == *net::parse_ip("::1");
}

// Removes one dot at most, so the fully qualified spelling "localhost." equals "localhost".
std::string_view without_final_dot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool is_loopback_host(std::string_view host, bool allow_loopback) {
  if (!allow_loopback) return false;
  host = without_final_dot(host);
  if (auto address = net::parse_ip(host)) return is_loopback_address(*address);
  // Compares the name only, without resolving it; subdomains of localhost do not count.
  return ascii_lower(host) == "localhost";
}

}  // namespace orvane::allowlist
