// The webhook sink. See http_sink.hpp.
#include "core/events/http_sink.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "core/events/build_sink.hpp"
#include "core/events/cloudevent.hpp"
#include "core/http/request_auth.hpp"
#include "core/net/allowlist.hpp"

namespace orvane::http {
namespace {

using events::DeliveryOutcome;

// An empty list gives an empty text and {"a", "b"} gives "a,b". Items are not escaped, so a comma
// inside one cannot be told from a separator.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// The system clock, not the steady one: the value leaves the process as the signature's timestamp,
// and a steady clock's epoch would mean nothing to the receiver.
int64_t wall_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HttpSink::HttpSink(std::unique_ptr<Client> client, SinkUrl url, std::string source, std::chrono::milliseconds timeout,
                   std::optional<std::string> bearer, std::optional<std::string> hmac_secret, bool include_payload,
                   bool batch)
    : client_(std::move(client)),
      url_(std::move(url)),
      source_(std::move(source)),
      timeout_(timeout),
      bearer_(std::move(bearer)),
      hmac_secret_(std::move(hmac_secret)),
      include_payload_(include_payload),
      batch_(batch) {}

DeliveryOutcome HttpSink::deliver(const events::Batch& batch) {
  std::string body;
  std::vector<std::string> headers;
  // The mode is fixed for the sink's life and does not follow the batch's size: in batch mode a
  // single event still goes out as an array of one, so the receiver sees one content type.
  if (batch_) {
    body = "[";
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i > 0) body += ',';
      body += event::to_cloudevent_text(*batch[i], source_, include_payload_);
    }
    body += ']';
    headers.emplace_back("content-type: application/cloudevents-batch+json");
  } else {
    // Checked before batch[0] is read, so an empty batch is turned away here too. It is a
    // rejection because the same batch would fail the same way when offered again.
    if (batch.size() != 1)
      return DeliveryOutcome::reject(fmt::format("structured mode sends one event per request, got {}", batch.size()));
    body = event::to_cloudevent_text(*batch[0], source_, include_payload_);
    headers.emplace_back("content-type: application/cloudevents+json");
  }
  if (bearer_) {
    // sink_from_config has already tried the token, but the constructor takes any text, so a value
    // that cannot form a header is still caught here before a request is sent.
    auto value = bearer_header(*bearer_);
    if (!value) return DeliveryOutcome::reject("bearer token is not a valid header");
    headers.push_back("authorization: " + *value);
  }
  if (hmac_secret_) {
    // One reading of the clock serves both the signature and the timestamp header; two readings
    // could differ and the signature would not verify. The body must be complete by now, since any
    // later change to it would also break the signature.
    const int64_t at = wall_millis();
    auto sig = signature(*hmac_secret_, at, body);
    if (!sig) return DeliveryOutcome::reject("could not sign the request");
    headers.push_back(fmt::format("x-orvane-event-timestamp: {}", at));
    headers.push_back("x-orvane-event-signature: " + *sig);
  }

  const PostResult r = client_->post(url_, body, headers, timeout_);
  if (r.status == 0) return DeliveryOutcome::retry(r.error);
  if (r.status >= 200 && r.status <= 299) return DeliveryOutcome::delivered();
  if (r.status == 408 || r.status == 429 || (r.status >= 500 && r.status <= 599))
    return DeliveryOutcome::retry(fmt::format("HTTP {}", r.status));
  return DeliveryOutcome::reject(fmt::format("HTTP {}", r.status));
}

std::expected<std::unique_ptr<HttpSink>, events::EventsConfigError> sink_from_config(
    const events::HttpSinkConfig& config, std::string_view source, ClientSeams seams) {
  // Puts the sink's name on each setup error, so the steps below supply just the reason.
  auto fail = [&](std::string message) {
    return std::unexpected(events::EventsConfigError::sink_setup(config.name, std::move(message)));
  };
  auto allow = allowlist::parse(joined(config.allow));
  if (!allow) return fail("allow: " + allow.error().text());
  // The client and the URL check share this one policy, so both judge by the same allowlist and
  // loopback setting. It is not moved into the client call because the check still reads it
  // afterwards.
  auto policy =
      std::make_shared<const net::OutboundPolicy>(net::OutboundPolicy{std::move(*allow), config.allow_loopback});
  auto client = client_with_resolver(policy, std::chrono::milliseconds(config.connect_timeout_ms), std::move(seams));
  if (!client) return fail(client.error().to_message());
  auto url = check_sink_url(config.url, *policy);
  if (!url) return fail(url.error().to_message());

  std::optional<std::string> bearer;
  if (config.bearer_token_env) {
    auto token = events::read_env_opt("bearer_token_env", *config.bearer_token_env);
    if (!token) return fail(std::move(token.error()));
    // A trial run whose header is thrown away: a malformed token stops the setup here instead of
    // failing each delivery later. What is kept is the token alone, and deliver builds the header
    // from it.
    if (!bearer_header(*token)) return std::unexpected(invalid_bearer_error(config.name));
    bearer = std::move(*token);
  }
  std::optional<std::string> secret;
  if (config.hmac_secret_env) {
    auto value = events::read_env_opt("hmac_secret_env", *config.hmac_secret_env);
    if (!value) return fail(std::move(value.error()));
    secret = std::move(*value);
  }
  // A max_batch of 1 selects structured mode and 2 or more the array mode. Whoever calls deliver
  // must keep to the same limit, as structured mode rejects a batch of two.
  return std::make_unique<HttpSink>(std::move(*client), std::move(*url), std::string(source),
                                    std::chrono::milliseconds(config.timeout_ms), std::move(bearer), std::move(secret),
                                    config.include_payload, config.delivery.max_batch > 1);
}

events::EventsConfigError invalid_bearer_error(std::string_view sink_name) {
  return events::EventsConfigError::sink_setup(std::string(sink_name), "bearer token is not a valid header value");
}

}  // namespace orvane::http
