// Dialling the attach address; see attach_dial.hpp.
#include "core/worker/attach_dial.hpp"

#include <fmt/format.h>

#include <string>

#include "core/worker/tls.hpp"

namespace orvane::executor {

IoResult<std::unique_ptr<AttachTransport>> connect(const AttachAddress& address, std::chrono::milliseconds timeout,
                                                   const tls::TlsOptions* tls) {
  if (!address.is_tls) {
    // A null `tls`, or one with nothing set, passes. Set options on a plaintext address are
    // refused before a socket is opened, so a caller who asked for TLS does not end up on an
    // unencrypted link.
    if (tls != nullptr && tls->any()) {
      return std::unexpected(IoError::invalid_input(
          fmt::format("TLS options are set, but 'tcp://{}' is a plaintext address \u2014 dial tls://{} instead",
                      address.host_port, address.host_port)));
    }
    auto socket = tcp_connect(address.host_port, timeout);
    if (!socket) return std::unexpected(std::move(socket.error()));
    if (auto nd = (*socket)->set_nodelay(); !nd) return std::unexpected(std::move(nd.error()));
    return tcp_transport(std::move(*socket));
  }
  auto config = tls::client_config(tls != nullptr ? *tls : tls::TlsOptions{});
  if (!config) return std::unexpected(std::move(config.error()));
  std::string server_name = host_of(address.host_port);
  // The name is checked before dialling, so a bad name costs no connection.
  auto engine = tls::new_engine(*config, server_name);
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto socket = tcp_connect(address.host_port, timeout);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // The TCP connect and this stage are each given the full `timeout`, so it does not bound the
  // call as a whole.
  auto stream = tls::connect_with_timeout(std::move(*socket), std::move(*engine), timeout);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return std::unique_ptr<AttachTransport>(std::move(*stream));
}

}  // namespace orvane::executor
