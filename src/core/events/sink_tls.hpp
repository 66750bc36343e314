// The TLS trust of the NATS and Kafka sinks: exactly the certificates of
// `ca_file`, or without one the system's trust store as OpenSSL finds it: the
// file SSL_CERT_FILE names (else OpenSSL's compiled-in file) and the hashed
// certificate names (<hash>.<n>, as `openssl rehash` makes them) in each
// directory of SSL_CERT_DIR (':'-separated). Certificate chains and server
// names are always verified; nothing here can turn that off. Made once when
// the sink is built, reading the environment then; immutable and shared.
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
// "ca_file '<path>' holds no certificates", "TLS could not be configured: <reason>"
// (a reason naming SSL_CERT_FILE or SSL_CERT_DIR when one of them is unreadable).
std::expected<std::shared_ptr<const SinkTls>, std::string> sink_tls_config(const std::optional<std::string>& ca_file);

}  // namespace orvane::events
