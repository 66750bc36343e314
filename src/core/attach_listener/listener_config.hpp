// The settings of one attach listener and the checks that run before it binds
// (address grammar, TLS files, where a token may travel). Plain values; safe
// to copy between threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/records/core_error.hpp"
#include "core/worker/executor_config.hpp"

namespace orvane::attach_listener {

struct ListenerConfig {
  // tcp://host:port, tls://host:port, or :port for 127.0.0.1 (plaintext);
  // port 0 lets the kernel choose (address() tells which).
  std::string listen;
  // Every executor must present it in its hello. None admits any executor,
  // so it is required on an address that is not loopback unless a client CA
  // authenticates the executors.
  std::optional<executor::Secret> token;
  // Required on tls://: the listener's certificate chain and key (PEM).
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  // Optional on tls://: executors must then present a certificate it signed.
  std::optional<std::string> tls_client_ca;

  std::string scheduler_id;  // announced in every hello_ack
  // The worker id whose claims the run dispatches: the owner half of the
  // fence every relayed step commit is written under.
  std::string claim_owner;
  std::optional<std::string> ns;  // the run's namespace

  // One deadline for the whole handshake (TLS, hello, hello_ack), from accept.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Connections in their handshake at once; one more is closed as it is
  // accepted, so a flood of idle connections holds at most this many
  // threads and buffers.
  size_t max_handshakes = 64;
  std::chrono::milliseconds write_timeout{30'000};
  // Silence after which a link counts as lost (executors beat every 5 s).
  std::chrono::milliseconds link_timeout{30'000};
};

// The checked listen address.
struct ListenAddress {
  bool is_tls = false;
  std::string host;
  std::string port;
};

// Parses `listen` and checks it against the rest of the config: TLS files on
// tls:// only and both of them there, no token on a plaintext address that is
// not loopback, and on such an address some authentication (a token, or a
// client CA on tls://). Errors are CoreError::Config with the reason.
Result<ListenAddress> check(const ListenerConfig& config);

}  // namespace orvane::attach_listener
