// TLS for the executor link, over OpenSSL: the client configuration (trust
// anchors: exactly the certificates of a CA file, or else the system trust
// store; TLS 1.2 and 1.3; server certificate and name always verified), the
// server configuration of the scheduler's attach listener, the handshake
// within a deadline on either side, and the stream split into halves.
//
// Thread-safety: a ClientConfig or ServerConfig is immutable once built and
// shared by every engine made from it. The halves of a TlsStream share one engine under one
// mutex; the read half never holds it while it waits on the socket, so the
// write half can send while the reader waits for data.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/worker/attach_transport.hpp"
#include "core/worker/io_error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace orvane::tls {

struct TlsOptions {
  std::optional<std::string> ca_path;    // PEM trust anchors; replaces the system store
  std::optional<std::string> cert_path;  // PEM client certificate chain
  std::optional<std::string> key_path;   // PEM client private key
  bool any() const { return ca_path || cert_path || key_path; }
};

using ClientConfig = std::shared_ptr<ssl_ctx_st>;
struct EngineFree {
  void operator()(ssl_st* ssl) const;
};
using Engine = std::unique_ptr<ssl_st, EngineFree>;

executor::IoResult<ClientConfig> client_config(const TlsOptions& options);

// The attach listener's side: its certificate chain and key, and, when
// `client_ca_path` is set, exactly those trust anchors for the client
// certificate every executor must then present.
struct ServerOptions {
  std::string cert_path;
  std::string key_path;
  std::optional<std::string> client_ca_path;
};
using ServerConfig = std::shared_ptr<ssl_ctx_st>;
executor::IoResult<ServerConfig> server_config(const ServerOptions& options);

// Checks `server_name` (a DNS name or an IP address) and makes a client engine
// that verifies the server's certificate for it.
executor::IoResult<Engine> new_engine(const ClientConfig& config, const std::string& server_name);

struct TlsCore;  // the engine, its socket and the received ciphertext, under one mutex

// A TLS client connection after its handshake.
class TlsStream final : public executor::AttachTransport {
 public:
  explicit TlsStream(std::shared_ptr<TlsCore> core) : core_(std::move(core)) {}
  std::string peer() const override;
  bool exposes_secrets() const override { return false; }
  executor::IoResult<executor::TransportParts> split() override;

 private:
  std::shared_ptr<TlsCore> core_;
};

// The TLS handshake over `socket`, failing with "TLS handshake timed out"
// (timed-out kind) when it is not done by now + timeout.
executor::IoResult<std::unique_ptr<TlsStream>> connect_with_timeout(std::shared_ptr<executor::Socket> socket,
                                                                    Engine engine, std::chrono::milliseconds timeout);

// The server half of the handshake over an accepted `socket`, within `timeout`.
executor::IoResult<std::unique_ptr<TlsStream>> accept_with_timeout(std::shared_ptr<executor::Socket> socket,
                                                                   const ServerConfig& config,
                                                                   std::chrono::milliseconds timeout);

}  // namespace orvane::tls
