// The destination policy of one webhook sink: its allowlist and whether
// loopback destinations are allowed. Made once when the sink is built and
// shared read-only by the URL check and the resolver; safe on any thread.
//
// Who may be reached:
//   - an address literal: never a never-routable address (loopback excused
//     only with allow_loopback), otherwise only inside a network entry;
//   - a name allowed by an Exact or Suffix entry: any address it resolves to
//     outside the never-routable set (loopback again only with allow_loopback);
//   - any other name: only when every address it resolves to lies inside a
//     network entry.
// One refused address refuses the whole answer of a lookup.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/allowlist.hpp"
#include "core/net/ip_address.hpp"

namespace orvane::net {

// Why the addresses of a host may not be used.
class ResolveError {
 public:
  enum class Kind : uint8_t { NeverRoutable, NotAllowed, Resolve, LoopbackNotAllowed };
  static ResolveError never_routable(std::string host, IpAddress address) {
    return {Kind::NeverRoutable, std::move(host), address, {}};
  }
  static ResolveError not_allowed(std::string host, IpAddress address) {
    return {Kind::NotAllowed, std::move(host), address, {}};
  }
  // A loopback address the sink would reach but for allow_loopback.
  static ResolveError loopback_not_allowed(std::string host, IpAddress address) {
    return {Kind::LoopbackNotAllowed, std::move(host), address, {}};
  }
  static ResolveError resolve(std::string host, std::string reason) {
    return {Kind::Resolve, std::move(host), {}, std::move(reason)};
  }

  Kind kind() const { return kind_; }
  const std::string& host() const { return host_; }
  // "host '<h>' resolves to <a>, which is never a valid destination",
  // "host '<h>' resolves to <a>, which is not on the allowlist",
  // "host '<h>' resolves to <a>, a loopback address, which needs "allow_loopback": true",
  // "could not resolve '<h>': <reason>".
  std::string text() const;

 private:
  ResolveError(Kind k, std::string h, IpAddress a, std::string r)
      : kind_(k), host_(std::move(h)), address_(a), reason_(std::move(r)) {}
  Kind kind_;
  std::string host_;
  IpAddress address_;
  std::string reason_;
};

struct OutboundPolicy {
  allowlist::Allowlist allow;
  bool allow_loopback = false;

  // Whether the URL host (a name, or an address literal without brackets)
  // may be reached.
  bool host_allowed(std::string_view host) const;
  // Whether `host` is a loopback address literal that the list names, so
  // that only allow_loopback keeps it out.
  bool loopback_needs_flag(std::string_view host) const;
  // The addresses `host` resolved to, unchanged and in order, when every one
  // may be reached; otherwise the error of the first that may not.
  std::expected<std::vector<IpAddress>, ResolveError> check_resolved(std::string_view host,
                                                                     std::vector<IpAddress> addresses) const;

 private:
  bool excused_loopback(const IpAddress& address) const {
    return allow_loopback && allowlist::is_loopback_address(address);
  }
  // The flag alone refuses `address`: a loopback address that `allowed` (by
  // the list) would let through.
  bool refused_for_flag(const IpAddress& address, bool allowed) const {
    return !allow_loopback && allowed && allowlist::is_loopback_address(address);
  }
};

}  // namespace orvane::net
