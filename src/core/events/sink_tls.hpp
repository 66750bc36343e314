// The TLS trust of the NATS (and, later, Kafka) sinks: the system's trust
// store as the built-in roots, or exactly the certificates of `ca_file`.
// Certificate chains and server names are always verified; nothing here can
// turn that off. Made once when the sink is built; immutable and shared.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace orvane::events {

struct SinkTls {
  // The trust anchors as concatenated PEM certificates.
  std::string anchors_pem;
  bool from_ca_file = false;
};

// The settings, or the failure text: "ca_file '<path>': <reason>",
// "ca_file '<path>' holds no certificates", "TLS could not be configured: <reason>".
std::expected<std::shared_ptr<const SinkTls>, std::string> sink_tls_config(const std::optional<std::string>& ca_file);

}  // namespace orvane::events
