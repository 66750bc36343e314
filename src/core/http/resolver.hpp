// The allowlisting resolver of one webhook sink: every host name the sink's
// client connects to is looked up here, on a short-lived thread of its own
// ("orvane-dns", at most 32 of one sink at once), and the answer is handed
// out only when every address in it passes the sink's policy. The client
// connects to nothing else, so a name whose answer changes between the
// check and the connection (DNS rebinding) never reaches a refused address.
//
// A lookup that outlives its caller (the request's time limit passed) keeps
// its permit until the operating system answers; with 32 such lookups, later
// calls wait for a permit within their own time limit. Nothing is cached.
//
// Thread-safety: resolve is safe from any thread at once; the policy is
// read-only, and the lookup function and the permits are shared with the
// lookup threads, which may outlive the resolver.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "core/net/ip_address.hpp"
#include "core/net/outbound_policy.hpp"

namespace orvane::resolver {

inline constexpr std::ptrdiff_t kPermits = 32;
inline constexpr const char* kThreadName = "orvane-dns";

// The addresses of a host name (port left to the caller), or the operating
// system's reason.
using LookupResult = std::expected<std::vector<net::IpAddress>, std::string>;
using LookupFn = std::function<LookupResult(const std::string& host)>;

// The operating system's resolver; an address literal comes back as itself
// without a query.
LookupResult system_lookup(const std::string& host);

class AllowlistResolver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AllowlistResolver(std::shared_ptr<const net::OutboundPolicy> policy, LookupFn lookup = system_lookup);

  // The checked addresses of `host`, in the order of the lookup, or why they
  // may not be used. Waits for a permit and for the answer until `deadline`.
  std::expected<std::vector<net::IpAddress>, net::ResolveError> resolve(const std::string& host,
                                                                        Clock::time_point deadline) const;

  const net::OutboundPolicy& policy() const { return *policy_; }

 private:
  using Permits = std::counting_semaphore<kPermits>;
  std::shared_ptr<const net::OutboundPolicy> policy_;
  std::shared_ptr<const LookupFn> lookup_;
  std::shared_ptr<Permits> permits_;
};

}  // namespace orvane::resolver
