// The Kafka sink (kind "kafka"): one record per event on one topic, keyed by
// the job id, valued by the compact CloudEvents JSON, with the header
// "content-type" and the event time as timestamp. The partition is chosen
// here, by the keyed murmur2 rule of Kafka's own producer, so a job's events
// land on one partition and in batch order while the partition count stays.
//
// A call groups its batch by partition and sends the groups one at a time in
// ascending partition order, waiting for each to be acknowledged by all
// in-sync replicas before the next; the first failure ends the call, and the
// groups sent before it stay sent (a retried batch sends them again).
//
// Connections (librdkafka's producer, client id "orvane-events") are made by
// the first call, which reads the topic's partitions, and kept while calls
// succeed; any failure drops them, so the next call connects and reads the
// partition count anew. Every call is bounded by the sink's timeout, which
// is also the budget of the client's own retries inside the call. Between
// calls librdkafka's threads keep the connections; nothing is sent then.
//
// Thread-safety: owned and called by its delivery thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events/event_sink.hpp"
#include "core/events/events_config.hpp"
#include "core/events/sink_tls.hpp"

struct rd_kafka_conf_s;

namespace orvane::kafka {

// The partition of `key` on a topic of `count` partitions (at least 1): the
// positive part of the key's 32-bit murmur2 hash modulo the count, as Kafka's
// default partitioner computes it for keyed records.
int32_t partition_for(std::span<const uint8_t> key, int32_t count);

struct Record {
  std::string key;    // the job id
  std::string value;  // the compact CloudEvents JSON
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t timestamp_ms = 0;  // the event time; the current time for one before 1970
};

Record record(const events::JobEvent& event, std::string_view source, bool include_payload);

// The user name and password: secret, never logged or shown.
struct SaslSettings {
  events::SaslMechanism mechanism = events::SaslMechanism::ScramSha256;
  std::string username;
  std::string password;
};

class KafkaSink final : public events::EventSink {
 public:
  // Checks every client setting now, so a call never fails on one; opens
  // nothing. The error is a sink construction message.
  static std::expected<std::unique_ptr<KafkaSink>, std::string> make(
      std::vector<std::string> brokers, std::string topic, std::shared_ptr<const events::SinkTls> tls,
      std::optional<SaslSettings> sasl, std::string source, std::chrono::milliseconds timeout, bool include_payload);
  ~KafkaSink() override;
  events::DeliveryOutcome deliver(const events::Batch& batch) override;

 private:
  struct Partitions;  // a connected producer and the topic's partition count
  struct ConfDeleter {
    void operator()(rd_kafka_conf_s* c) const;
  };
  using Clock = std::chrono::steady_clock;
  using Failed = std::unexpected<events::DeliveryOutcome>;

  KafkaSink(std::unique_ptr<rd_kafka_conf_s, ConfDeleter> conf, std::string topic, std::string source,
            std::chrono::milliseconds timeout, bool include_payload);
  std::expected<void, events::DeliveryOutcome> run(const events::Batch& batch, Clock::time_point deadline);
  std::expected<std::unique_ptr<Partitions>, events::DeliveryOutcome> connect(Clock::time_point deadline);
  std::expected<void, events::DeliveryOutcome> produce(Partitions& parts, int32_t partition,
                                                       const std::vector<Record>& records, Clock::time_point deadline);
  events::DeliveryOutcome call_bound() const;

  // The client settings, checked once; every connect starts from a copy.
  // Holds the SASL password.
  std::unique_ptr<rd_kafka_conf_s, ConfDeleter> conf_;
  std::string topic_;
  std::string source_;
  std::unique_ptr<Partitions> partitions_;  // none until a call connects; dropped by any failure
  std::chrono::milliseconds timeout_;
  bool include_payload_;
};

// Builds the sink: the TLS trust when `tls` is set, the SASL user name and
// password from the variables the configuration names. Opens no connection.
std::expected<std::unique_ptr<KafkaSink>, events::EventsConfigError> sink_from_config(
    const events::KafkaSinkConfig& config, std::string_view source);

}  // namespace orvane::kafka
