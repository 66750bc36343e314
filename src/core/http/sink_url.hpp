// The webhook sink's URL: parsed once when the sink is built (libcurl's URL
// parser, with the host normalised as browsers do: ASCII lower case,
// internationalised names in their ASCII form, IPv4 in dotted form, IPv6
// compressed), then checked against the sink's policy. The normalised text
// is what the client is given, so the host it connects to is the host that
// was checked.
//
// Plain values and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/ip_address.hpp"
#include "core/net/outbound_policy.hpp"

namespace orvane::http {

class HttpSinkError {
 public:
  enum class Kind : uint8_t {
    EmptyUrl,
    UnusableUrl,  // value: the URL parser's text
    BadScheme,    // value: the scheme
    NoHost,
    UrlUserinfo,
    HostNotAllowed,       // value: the host
    LoopbackNotAllowed,   // value: the host, a listed loopback address
    CleartextNotAllowed,  // value: the host
    ClientBuild,          // value: the client library's text
  };
  HttpSinkError(Kind kind, std::string value = {}) : kind_(kind), value_(std::move(value)) {}

  Kind kind() const { return kind_; }
  // "url is empty", "url is not usable: <text>", ... (see the table in
  // sink_url.cpp).
  std::string to_message() const;

 private:
  Kind kind_;
  std::string value_;
};

struct SinkUrl {
  std::string text;                       // the normalised URL the client posts to
  std::string scheme;                     // "http" or "https"
  std::string host;                       // normalised; an IPv6 literal without brackets
  std::optional<net::IpAddress> literal;  // set when the host is an address
  uint16_t port = 0;                      // the URL's port, or the scheme's default
};

// The checks in order: empty, unparsable (an empty host being "no host"),
// scheme, host, userinfo, the policy (a listed loopback address refused for
// want of allow_loopback named as such), then cleartext only to loopback.
std::expected<SinkUrl, HttpSinkError> check_sink_url(std::string_view url, const net::OutboundPolicy& policy);

}  // namespace orvane::http
