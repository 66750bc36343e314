// The policy's two checks. See outbound_policy.hpp.
#include "core/net/outbound_policy.hpp"

#include <fmt/format.h>

namespace orvane::net {

// Decides whether a webhook host may be reached, once from the URL text and again from the
// addresses it resolved to. Both checks first separate address literals from names, then combine
// the allowlist with the never-routable set and the loopback flag. Refusals of resolved addresses
// come back as a ResolveError, whose kind selects the wording here.
std::string ResolveError::text() const {
  switch (kind_) {
    case Kind::NeverRoutable:
      return fmt::format("host '{}' resolves to {}, which is never a valid destination", host_, address_.to_string());
    case Kind::NotAllowed:
      return fmt::format("host '{}' resolves to {}, which is not on the allowlist", host_, address_.to_string());
    case Kind::LoopbackNotAllowed:
      return fmt::format("host '{}' resolves to {}, a loopback address, which needs \"allow_loopback\": true", host_,
                         address_.to_string());
    case Kind::Resolve:
      break;
  }
  return fmt::format("could not resolve '{}': {}", host_, reason_);
}

bool OutboundPolicy::host_allowed(std::string_view host) const {
  const auto literal = parse_ip(allowlist::without_final_dot(host));
  if (!literal) return allow.allows_host(host);
  // This comes before the allowlist, so a network entry covering a never-routable address does not
  // admit it; loopback passes only with the flag set, and must still be listed.
  if (allowlist::never_routable(*literal) && !excused_loopback(*literal)) return false;
  return allow.allows_ip(*literal);
}

bool OutboundPolicy::loopback_needs_flag(std::string_view host) const {
  const auto literal = parse_ip(allowlist::without_final_dot(host));
  return literal && refused_for_flag(*literal, allow.allows_ip(*literal));
}

std::expected<std::vector<IpAddress>, ResolveError> OutboundPolicy::check_resolved(
    std::string_view host, std::vector<IpAddress> addresses) const {
  if (addresses.empty()) return std::unexpected(ResolveError::resolve(std::string(host), "no addresses"));
  const std::string_view bare = allowlist::without_final_dot(host);
  // A name the list allows spares its addresses the network-entry test below, but not the
  // never-routable one. A literal never counts as a name, so its address must lie in a network
  // entry.
  const bool by_name = !parse_ip(bare) && allow.allows_host(host);
  for (const IpAddress& a : addresses) {
    // Said apart from the never-valid set: a setting makes it valid.
    if (refused_for_flag(a, by_name || allow.allows_ip(a)))
      return std::unexpected(ResolveError::loopback_not_allowed(std::string(host), a));
    // Loopback reaches this line without the flag only when the list does not allow it either, and
    // is then reported as never valid.
    if (allowlist::never_routable(a) && !excused_loopback(a))
      return std::unexpected(ResolveError::never_routable(std::string(host), a));
    if (!by_name && !allow.allows_ip(a)) return std::unexpected(ResolveError::not_allowed(std::string(host), a));
  }
  return addresses;
}

}  // namespace orvane::net
