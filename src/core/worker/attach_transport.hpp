// The connection of a remote executor to its scheduler, plain TCP or TLS (the
// TLS stream is tls.hpp's; attach_dial.hpp opens either), and the TCP calls
// that open it. A transport is split once into a read half (used by
// one reader thread), a write half (callers serialise whole frames), two
// timeout controls and a closer; those three act on the connection from any
// thread. The socket is closed when the last part is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/worker/executor_config.hpp"
#include "core/worker/frame_io.hpp"
#include "core/worker/io_error.hpp"

namespace orvane::executor {

// A connected stream socket; closes its descriptor on destruction.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // SO_RCVTIMEO or SO_SNDTIMEO; none blocks indefinitely.
  IoResult<void> set_timeout(int option, std::optional<std::chrono::milliseconds> timeout) const;
  IoResult<void> set_nodelay() const;
  // Both directions; a reader blocked on the socket returns end of stream.
  void shutdown_both() const;
  // "{ip}:{port}" or "[{ipv6}]:{port}" of the peer; none when unreadable.
  std::optional<std::string> peer_address() const;
  bool peer_is_loopback() const;

 private:
  int fd_;
};

class TimeoutControl {
 public:
  TimeoutControl(std::shared_ptr<const Socket> socket, int option) : socket_(std::move(socket)), option_(option) {}
  IoResult<void> set(std::optional<std::chrono::milliseconds> timeout) const {
    return socket_->set_timeout(option_, timeout);
  }

 private:
  std::shared_ptr<const Socket> socket_;
  int option_;
};

struct TransportParts {
  std::unique_ptr<wire::ByteSource> read;
  std::unique_ptr<wire::ByteSink> write;
  TimeoutControl read_timeout;
  TimeoutControl write_timeout;
  std::function<void()> close;  // idempotent; safe from any thread
};

class AttachTransport {
 public:
  virtual ~AttachTransport() = default;
  // "tcp:" or "tls:" and the peer's socket address, or "unknown".
  virtual std::string peer() const = 0;
  // Whether bytes written travel in the clear to a non-loopback peer.
  virtual bool exposes_secrets() const = 0;
  // Consumes the connection's handle; call once.
  virtual IoResult<TransportParts> split() = 0;
};

// Resolves host:port and connects to the resolved addresses in the resolver's
// order, each within `timeout`; the last failure when none answers.
IoResult<std::shared_ptr<Socket>> tcp_connect(const std::string& host_port, std::chrono::milliseconds timeout);

// The host of host:port: before the last ':', brackets of an IPv6 literal
// removed.
std::string host_of(const std::string& host_port);

// The plain TCP transport over a connected socket.
std::unique_ptr<AttachTransport> tcp_transport(std::shared_ptr<Socket> socket);

}  // namespace orvane::executor
