// The listen address and the settings checked together with it.
#include "core/attach_listener/listener_config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace orvane::attach_listener {
namespace {

// Whether every address `host` resolves to is a loopback address: only then
// does a plaintext hello stay on this machine.
bool loopback_only(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host is passed as null, which with AI_PASSIVE yields the wildcard addresses, so the
  // result is false. A name that fails to resolve also counts as not loopback, which keeps the
  // stricter rules in check() in force.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  bool any = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    any = true;
    if (a->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
    } else if (a->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    } else {
      return false;
    }
  }
  // One address outside loopback has already returned false above, so this only separates a list
  // of loopback addresses from an empty one.
  return any;
}

}  // namespace

Result<ListenAddress> check(const ListenerConfig& config) {
  auto parsed = executor::parse_attach_address(config.listen);
  if (!parsed) return fail(CoreError::config(parsed.error().message));
  const std::string& hp = parsed->host_port;
  // The last colon splits host from port, because an IPv6 host has colons of its own: "[::1]:7000"
  // gives host "[::1]", stripped of its brackets below to "::1" for the resolver, and port "7000".
  size_t colon = hp.rfind(':');
  std::string host = hp.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ListenAddress address{parsed->is_tls, host, hp.substr(colon + 1)};
  // The order matters: the length and digit tests run first, so std::stoul can neither throw nor
  // overflow. "70000" passes both and is stopped by the range test, while "0" is accepted.
  if (address.port.empty() || address.port.size() > 5 ||
      address.port.find_first_not_of("0123456789") != std::string::npos || std::stoul(address.port) > 65535) {
    return fail(CoreError::config(fmt::format("'{}' has no valid port to listen on", config.listen)));
  }
  const bool tls_set = config.tls_cert || config.tls_key || config.tls_client_ca;
  const bool loopback = loopback_only(host);
  if (!address.is_tls) {
    if (tls_set) {
      return fail(CoreError::config(
          fmt::format("TLS options are set, but '{}' is a plaintext address \u2014 listen on tls://{} instead",
                      config.listen, hp)));
    }
    if (config.token && !loopback) {
      return fail(CoreError::config(
          fmt::format("an attach token would travel in the clear to '{}', which is not a loopback address \u2014 "
                      "listen on tls://{} instead",
                      config.listen, hp)));
    }
  } else if (!config.tls_cert || !config.tls_key) {
    return fail(
        CoreError::config(fmt::format("'{}' is a TLS address: tls_cert and tls_key are both needed", config.listen)));
  }
  // An admitted executor receives job payloads and settles jobs with results
  // the application unpickles: off this machine, someone must vouch for it.
  const bool authenticated = config.token || (address.is_tls && config.tls_client_ca);
  if (!authenticated && !loopback) {
    return fail(CoreError::config(fmt::format(
        "'{}' is not a loopback address: without an attach token or a client CA (tls_client_ca) the listener "
        "would admit any client that reaches it",
        config.listen)));
  }
  return address;
}

}  // namespace orvane::attach_listener
