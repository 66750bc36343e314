// Turns one checked sink configuration into its sink object, reading the
// environment variables it names (never logging or keeping their names'
// values anywhere but in the sink). Nothing is contacted: connections open
// on the first delivery. Runs on the thread that starts the worker.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/events/event_sink.hpp"
#include "core/events/events_config.hpp"

namespace orvane::events {

std::expected<std::unique_ptr<EventSink>, EventsConfigError> build_sink(const SinkConfig& sink,
                                                                        std::string_view source);

// A Kafka SASL secret: the value of `var` when it is set, valid UTF-8 and not
// empty (spaces are kept); otherwise the sink error "sasl.<key> names '<var>',
// which is unset or empty". The value is never part of a message.
std::expected<std::string, EventsConfigError> read_env(const SinkCommon& sink, std::string_view key,
                                                       std::string_view var);

// The value of `var` when it is set, valid UTF-8 and not empty (spaces are
// kept); otherwise the message "<key> names '<var>', which is unset or empty".
std::expected<std::string, std::string> read_env_opt(std::string_view key, std::string_view var);

// The value of `var` when it is set, valid UTF-8 and not blank; otherwise the
// message "<key> names '<var>', which is unset or empty".
std::expected<std::string, std::string> read_env_nonblank(std::string_view key, std::string_view var);

}  // namespace orvane::events
