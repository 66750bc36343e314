// Lookups on their own threads, checked by the policy. See resolver.hpp.
//
// Each call starts one detached thread that owns everything it touches (the
// host, the promise, shared references to the lookup function and to the
// permits) and gives its permit back only when the lookup has returned, so
// the count of live lookup threads never exceeds the permits however many
// callers gave up waiting.
#include "core/http/resolver.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

namespace orvane::resolver {

LookupResult system_lookup(const std::string& host) {
  if (auto literal = net::parse_ip(host)) return std::vector<net::IpAddress>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  std::vector<net::IpAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
    if (auto ip = net::from_sockaddr(a->ai_addr)) out.push_back(*ip);
  freeaddrinfo(found);
  return out;
}

AllowlistResolver::AllowlistResolver(std::shared_ptr<const net::OutboundPolicy> policy, LookupFn lookup)
    : policy_(std::move(policy)),
      lookup_(std::make_shared<const LookupFn>(std::move(lookup))),
      permits_(std::make_shared<Permits>(kPermits)) {}

std::expected<std::vector<net::IpAddress>, net::ResolveError> AllowlistResolver::resolve(
    const std::string& host, Clock::time_point deadline) const {
  auto fail = [&](std::string reason) { return std::unexpected(net::ResolveError::resolve(host, std::move(reason))); };
  if (!permits_->try_acquire_until(deadline)) return fail("no lookup slot came free within the time limit");

  std::promise<LookupResult> answer;
  std::future<LookupResult> waiting = answer.get_future();
  try {
    std::thread([host, answer = std::move(answer), lookup = lookup_, permits = permits_]() mutable {
      pthread_setname_np(pthread_self(), kThreadName);
      try {
        answer.set_value((*lookup)(host));
      } catch (...) {
        // The promise dies unanswered: the caller sees a thread that exited
        // without an answer.
      }
      permits->release();
    }).detach();
  } catch (const std::system_error& e) {
    permits_->release();
    return fail(std::string("failed to spawn lookup thread: ") + e.what());
  }

  if (waiting.wait_until(deadline) != std::future_status::ready) return fail("timed out");
  LookupResult result;
  try {
    result = waiting.get();
  } catch (const std::future_error&) {
    return fail("lookup thread exited without an answer");
  }
  if (!result) return fail(std::move(result.error()));
  return policy_->check_resolved(host, std::move(*result));
}

}  // namespace orvane::resolver
