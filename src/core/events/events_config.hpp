// The `event_sinks` document: the sink records of the four kinds, their
// reading from JSON (strict: unknown or repeated members refused, absent
// optional members defaulted, every record also in the array form of its
// fields in declaration order), the checks of their values, and the error
// with its fixed texts.
//
// Settings that carry credentials or server addresses name environment
// variables (fields ending in _env); reading and validation never look at
// them, the sink builders do when a worker starts the hub. So nothing here
// holds a secret, and the same text always gives the same answer.
//
// Plain values and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/events/filter.hpp"

namespace orvane::events {

inline constexpr std::string_view kDefaultSource = "/orvane";
inline constexpr uint64_t kMaxBatchLimit = 1000;

std::string_view default_source();

struct Delivery {
  uint64_t buffer = 10000;  // the sink's channel capacity
  uint32_t max_attempts = 5;
  uint64_t max_batch = 1;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

enum class SaslMechanism : uint8_t { Plain, ScramSha256, ScramSha512 };
enum class NatsMode : uint8_t { JetStream, Core };

struct KafkaSasl {
  SaslMechanism mechanism = SaslMechanism::Plain;
  std::string username_env;
  std::string password_env;
  friend bool operator==(const KafkaSasl&, const KafkaSasl&) = default;
};

// The members every kind has, first `name`, then (last in each record's
// field order) `filter`, `include_payload`, `delivery`.
struct SinkCommon {
  std::string name;
  Filter filter;
  bool include_payload = false;
  Delivery delivery;
  friend bool operator==(const SinkCommon&, const SinkCommon&) = default;
};

struct HttpSinkConfig : SinkCommon {
  std::string url;
  std::vector<std::string> allow;
  bool allow_loopback = false;
  std::optional<std::string> bearer_token_env;
  std::optional<std::string> hmac_secret_env;
  uint64_t timeout_ms = 10000;
  uint64_t connect_timeout_ms = 5000;
  friend bool operator==(const HttpSinkConfig&, const HttpSinkConfig&) = default;
};

struct RedisSinkConfig : SinkCommon {
  std::string url_env;
  std::string stream;
  uint64_t max_len = 100000;
  friend bool operator==(const RedisSinkConfig&, const RedisSinkConfig&) = default;
};

struct KafkaSinkConfig : SinkCommon {
  std::vector<std::string> brokers;
  std::string topic;
  bool tls = false;
  std::optional<std::string> ca_file;
  std::optional<KafkaSasl> sasl;
  uint64_t timeout_ms = 10000;
  friend bool operator==(const KafkaSinkConfig&, const KafkaSinkConfig&) = default;
};

struct NatsSinkConfig : SinkCommon {
  std::string url_env;
  std::optional<std::string> credentials_env;
  std::optional<std::string> ca_file;
  std::string subject;
  NatsMode mode = NatsMode::JetStream;
  uint64_t timeout_ms = 10000;
  friend bool operator==(const NatsSinkConfig&, const NatsSinkConfig&) = default;
};

// Tagged by the JSON member "kind", in this order.
using SinkConfig = std::variant<HttpSinkConfig, RedisSinkConfig, KafkaSinkConfig, NatsSinkConfig>;

// "http", "redis_streams", "kafka" or "nats".
std::string_view sink_kind(const SinkConfig& sink);
const SinkCommon& sink_common(const SinkConfig& sink);

class EventsConfigError {
 public:
  enum class Kind : uint8_t { Json, EmptySource, NoSinks, SinkName, UnknownEventType, Sink, SinkSetup };

  static EventsConfigError json(std::string reader_text) { return {Kind::Json, std::move(reader_text), {}}; }
  static EventsConfigError empty_source() { return {Kind::EmptySource, {}, {}}; }
  static EventsConfigError no_sinks() { return {Kind::NoSinks, {}, {}}; }
  static EventsConfigError sink_name(std::string name) { return {Kind::SinkName, std::move(name), {}}; }
  static EventsConfigError unknown_event_type(std::string sink, std::string type) {
    return {Kind::UnknownEventType, std::move(sink), std::move(type)};
  }
  // A check of a sink's values failed.
  static EventsConfigError sink(std::string sink, std::string message) {
    return {Kind::Sink, std::move(sink), std::move(message)};
  }
  // A sink that passed the checks could not be built.
  static EventsConfigError sink_setup(std::string sink, std::string message) {
    return {Kind::SinkSetup, std::move(sink), std::move(message)};
  }

  Kind kind() const { return kind_; }
  // The display text, e.g. "events sink 'audit': stream must not be empty".
  std::string text() const;

 private:
  EventsConfigError(Kind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
};

struct EventsConfig {
  std::string source = std::string(kDefaultSource);
  std::vector<SinkConfig> sinks;

  // Reads and then validates; a reading fault is "events config is not
  // valid: <reader message> at line L column C".
  static std::expected<EventsConfig, EventsConfigError> from_json(std::string_view text);
  // The first fault, in document order of the sinks and in the order of the
  // checks; reads no environment variable, file or network.
  std::expected<void, EventsConfigError> validate() const;
};

}  // namespace orvane::events
