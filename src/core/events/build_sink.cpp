// Sink construction by kind, and the environment readers. See build_sink.hpp.
#include "core/events/build_sink.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/events/http_sink.hpp"
#include "core/events/kafka_sink.hpp"
#include "core/events/nats_sink.hpp"
#include "core/events/redis_streams_sink.hpp"
#include "core/events/text.hpp"
#include "core/json/is_utf8.hpp"

namespace orvane::events {
namespace {

// The name is copied into a string because getenv needs a terminated one and a view need not end
// in a null byte. The value is copied out as well, so the result does not depend on the
// environment staying unchanged. Text that is not valid UTF-8 comes back as if the variable were
// unset.
std::optional<std::string> env_value(std::string_view var) {
  const char* v = std::getenv(std::string(var).c_str());
  if (v == nullptr || !json::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::expected<std::string, EventsConfigError> read_env(const SinkCommon& sink, std::string_view key,
                                                       std::string_view var) {
  auto v = env_value(var);
  // A variable set to nothing arrives as an empty string, not as a missing value, so both need a
  // test. A single space passes here but not in read_env_nonblank.
  if (!v || v->empty())
    return std::unexpected(
        EventsConfigError::sink_setup(sink.name, fmt::format("sasl.{} names '{}', which is unset or empty", key, var)));
  return std::move(*v);
}

std::expected<std::string, std::string> read_env_opt(std::string_view key, std::string_view var) {
  auto v = env_value(var);
  if (!v || v->empty()) return std::unexpected(fmt::format("{} names '{}', which is unset or empty", key, var));
  return std::move(*v);
}

std::expected<std::string, std::string> read_env_nonblank(std::string_view key, std::string_view var) {
  auto v = env_value(var);
  if (!v || text::is_blank(*v)) return std::unexpected(fmt::format("{} names '{}', which is unset or empty", key, var));
  return std::move(*v);
}

std::expected<std::unique_ptr<EventSink>, EventsConfigError> build_sink(const SinkConfig& sink,
                                                                        std::string_view source) {
  using Built = std::expected<std::unique_ptr<EventSink>, EventsConfigError>;
  // std::visit needs an overload for each alternative of SinkConfig, so a new sink kind without
  // one fails to compile. Each overload hands its factory's error on unchanged and moves a built
  // sink into the common return type.
  struct Visitor {
    std::string_view source;
    Built operator()(const RedisSinkConfig& c) const {
      auto s = redis_streams_client(c, source);
      if (!s) return std::unexpected(std::move(s.error()));
      return std::move(*s);
    }
    Built operator()(const NatsSinkConfig& c) const {
      auto s = nats::sink_from_config(c, source);
      if (!s) return std::unexpected(std::move(s.error()));
      return std::move(*s);
    }
    Built operator()(const KafkaSinkConfig& c) const {
      auto s = kafka::sink_from_config(c, source);
      if (!s) return std::unexpected(std::move(s.error()));
      return std::move(*s);
    }
    Built operator()(const HttpSinkConfig& c) const {
      auto s = http::sink_from_config(c, source);
      if (!s) return std::unexpected(std::move(s.error()));
      return std::move(*s);
    }
  };
  // The visit finishes before build_sink returns, so the visitor can borrow source without copying
  // it.
  return std::visit(Visitor{source}, sink);
}

}  // namespace orvane::events
