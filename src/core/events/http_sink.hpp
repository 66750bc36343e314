// The webhook sink (kind "http"): job events POSTed as CloudEvents JSON to
// one URL, one event per request (structured mode, max_batch 1,
// "application/cloudevents+json") or a JSON array of the batch
// ("application/cloudevents-batch+json"). A request may carry the bearer
// token ("authorization") and an HMAC-SHA256 signature of its body
// ("x-orvane-event-timestamp", "x-orvane-event-signature: v1=<hex>" over
// "<timestamp>.<body>"), both read from the variables the configuration
// names, new for every attempt. Destinations are limited by the sink's
// allowlist, checked for the URL when the sink is built and for every
// answer of the resolver before a connection is made.
//
// Outcomes: 2xx delivered; 408, 429 and 5xx retried ("HTTP <code>"); every
// other status rejected, redirects included (they are never followed); a
// request that got no status is retried with the client's reason.
//
// Thread-safety: owned and called by its delivery thread only.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events/event_sink.hpp"
#include "core/events/events_config.hpp"
#include "core/http/client.hpp"
#include "core/http/sink_url.hpp"

namespace orvane::http {

class HttpSink final : public events::EventSink {
 public:
  HttpSink(std::unique_ptr<Client> client, SinkUrl url, std::string source, std::chrono::milliseconds timeout,
           std::optional<std::string> bearer, std::optional<std::string> hmac_secret, bool include_payload, bool batch);
  events::DeliveryOutcome deliver(const events::Batch& batch) override;

 private:
  std::unique_ptr<Client> client_;
  SinkUrl url_;
  std::string source_;
  std::chrono::milliseconds timeout_;
  std::optional<std::string> bearer_;       // the token alone; secret
  std::optional<std::string> hmac_secret_;  // secret
  bool include_payload_;
  bool batch_;
};

// Builds the sink, in order: the allowlist ("allow: <reason>"), the client,
// the URL check, the bearer token and the signing secret from the
// environment. Sends nothing.
std::expected<std::unique_ptr<HttpSink>, events::EventsConfigError> sink_from_config(
    const events::HttpSinkConfig& config, std::string_view source, ClientSeams seams = {});

// The sink error "bearer token is not a valid header value".
events::EventsConfigError invalid_bearer_error(std::string_view sink_name);

}  // namespace orvane::http
