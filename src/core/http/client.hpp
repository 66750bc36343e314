// The webhook sink's HTTP client over libcurl. It posts only to addresses
// its resolver checked: before a request to a host name it looks the name
// up through the AllowlistResolver and pins the answer into the handle
// (CURLOPT_RESOLVE), and every socket the handle opens is checked against
// that answer (or against the checked literal) before it is made. It follows
// no redirect, uses no proxy (nor any from the environment), speaks only
// http and https, and never sends a request twice by itself: a second
// attempt inside one call (libcurl's retry on a reused connection that
// turned out closed) is aborted, leaving retries to the delivery loop.
//
// A pinned answer serves new connections for `pin_lifetime` (libcurl's own
// DNS cache time) and is dropped after any failed request, so a changed
// answer is looked up, and checked, again.
//
// Thread-safety: owned and called by one thread (the sink's delivery thread).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/resolver.hpp"
#include "core/http/sink_url.hpp"

namespace orvane::http {

// What a test may replace; production uses the defaults.
struct ClientSeams {
  resolver::LookupFn lookup = resolver::system_lookup;
  std::chrono::milliseconds pin_lifetime{60000};
};

// How one request ended: a status, or (status 0) why none arrived.
struct PostResult {
  long status = 0;
  std::string error;
};

class Client {
 public:
  using Clock = std::chrono::steady_clock;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs `body` with `headers` ("name: value" lines) to `url`, the whole
  // request (lookup included) bounded by `timeout`. The response body is
  // discarded.
  PostResult post(const SinkUrl& url, std::string_view body, const std::vector<std::string>& headers,
                  std::chrono::milliseconds timeout);

  // Per call: the addresses a socket may be opened to, and what refused one.
  struct Attempt {
    std::vector<net::IpAddress> allowed;
    int sends = 0;
    std::string refusal;
  };

 private:
  friend std::expected<std::unique_ptr<Client>, HttpSinkError> client_with_resolver(
      std::shared_ptr<const net::OutboundPolicy>, std::chrono::milliseconds, ClientSeams);
  struct Pin {
    std::string host;
    uint16_t port = 0;
    std::vector<net::IpAddress> addresses;
    Clock::time_point at;
  };
  struct Handle;

  Client(std::shared_ptr<const net::OutboundPolicy> policy, std::chrono::milliseconds connect_timeout,
         ClientSeams seams);
  std::optional<std::string> pin(const SinkUrl& url, Clock::time_point now, Clock::time_point deadline);

  resolver::AllowlistResolver resolver_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds pin_lifetime_;
  std::optional<Pin> pin_;
  Attempt attempt_;
  std::unique_ptr<Handle> handle_;
};

// The client over `policy`: its resolver, no redirects, no proxy, no retries,
// and `connect_timeout` for each new connection. Opens nothing.
std::expected<std::unique_ptr<Client>, HttpSinkError> client_with_resolver(
    std::shared_ptr<const net::OutboundPolicy> policy, std::chrono::milliseconds connect_timeout,
    ClientSeams seams = {});

}  // namespace orvane::http
