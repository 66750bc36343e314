// The NATS sink (kind "nats"): one message per event on the subject its
// template renders, with the headers "content-type" and "Nats-Msg-Id" (the
// event id, which a JetStream stream uses to drop the repeats of a retry)
// and the compact CloudEvents JSON as body. Core mode publishes the batch
// and flushes once; JetStream mode publishes the whole batch before awaiting
// the acknowledgements, in publish order.
//
// The client connects on the first batch (client name "orvane-events") and
// is kept for the sink's life: it reconnects by itself, without limit, and
// later calls publish on the same handle. Every call is bounded by the
// sink's timeout, connecting included.
//
// Thread-safety: owned and called by its delivery thread only; the client's
// own threads do the connection work between calls.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/events/event_sink.hpp"
#include "core/events/events_config.hpp"
#include "core/events/sink_tls.hpp"
#include "core/events/subject.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

struct __natsConnection;
struct __natsOptions;

namespace orvane::nats {

struct Message {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The headers and body of one event's message.
Message message(const events::JobEvent& event, std::string_view source, bool include_payload);

// The user JWT and nkey seed of a .creds text. Secret: never logged, never
// shown, kept only in memory.
struct Credentials {
  std::string jwt;
  std::string seed;
};
// The credentials, or none when the text is no usable .creds file.
std::optional<Credentials> parse_credentials(std::string_view text);

// The comma-separated server list, each piece trimmed and given "nats://"
// when it names no scheme; none when a piece is not a usable address.
std::optional<std::vector<std::string>> parse_servers(std::string_view value);

class NatsSink final : public events::EventSink {
 public:
  NatsSink(std::vector<std::string> servers, std::optional<Credentials> credentials,
           std::shared_ptr<const events::SinkTls> tls, subject::SubjectTemplate subject, std::string source,
           std::chrono::milliseconds timeout, bool core, bool include_payload);
  ~NatsSink() override;
  events::DeliveryOutcome deliver(const events::Batch& batch) override;

  // Acknowledgement failures reported by the client's threads during a
  // JetStream call, keyed by message id. Shared with the client's callback.
  struct AckFailures {
    runtime::Mutex mutex;
    std::unordered_map<std::string, std::pair<int, int>> by_id GUARDED_BY(mutex);  // status, error code
  };

 private:
  struct Runtime;  // the client library, opened on the first call
  struct ClientDeleter {
    void operator()(__natsConnection* c) const;
  };
  struct OptionsDeleter {
    void operator()(__natsOptions* o) const;
  };
  using Clock = std::chrono::steady_clock;

  std::optional<events::DeliveryOutcome> connect(Clock::time_point deadline);
  events::DeliveryOutcome publish_core(const events::Batch& batch, Clock::time_point deadline);
  events::DeliveryOutcome publish_jetstream(const events::Batch& batch, Clock::time_point deadline);
  events::DeliveryOutcome call_bound() const;

  std::vector<std::string> servers_;
  std::optional<Credentials> credentials_;
  std::shared_ptr<const events::SinkTls> tls_;
  subject::SubjectTemplate subject_;
  std::string source_;
  std::shared_ptr<AckFailures> ack_failures_ = std::make_shared<AckFailures>();
  // Declared before the client, so the client is released first.
  std::unique_ptr<Runtime> runtime_;
  // The connection options, built at the first connect and kept: building
  // them loads every trust anchor, which a dead server would otherwise cost
  // on each attempt. Only the time limit changes between attempts.
  std::unique_ptr<__natsOptions, OptionsDeleter> options_;
  std::unique_ptr<__natsConnection, ClientDeleter> client_;
  std::chrono::milliseconds timeout_;
  bool core_;
  bool include_payload_;
};

// Builds the sink: the server list and the credentials from the variables
// the configuration names, the subject template and the TLS trust. Opens no
// connection.
std::expected<std::unique_ptr<NatsSink>, events::EventsConfigError> sink_from_config(
    const events::NatsSinkConfig& config, std::string_view source);

}  // namespace orvane::nats
