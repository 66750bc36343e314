// Sockets of the executor link: resolving and connecting within a time limit,
// the plain TCP transport, and the choice between TCP and TLS.
#include "core/worker/attach_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace orvane::executor {
namespace {

using Clock = std::chrono::steady_clock;

class SocketSource final : public wire::ByteSource {
 public:
  explicit SocketSource(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  wire::FrameResult<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::recv(socket_->fd(), buf, n, 0);
      // A result of 0 is passed on as a successful read of no bytes, which is how recv reports
      // that the peer has closed its side.
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      IoError e = IoError::os(errno);
      return std::unexpected(wire::FrameError::io("os error", e.message));
    }
  }

 private:
  std::shared_ptr<Socket> socket_;
};

class SocketSink final : public wire::ByteSink {
 public:
  explicit SocketSink(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  wire::FrameResult<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // send may accept only part of the bytes, so the loop drops what went out and offers the
      // rest. MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; without it the process
      // would get SIGPIPE, which ends it by default.
      ssize_t put = ::send(socket_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        IoError e = IoError::os(errno);
        return std::unexpected(wire::FrameError::io("os error", e.message));
      }
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }

 private:
  std::shared_ptr<Socket> socket_;
};

class TcpTransport final : public AttachTransport {
 public:
  explicit TcpTransport(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  std::string peer() const override { return fmt::format("tcp:{}", socket_->peer_address().value_or("unknown")); }
  // A peer whose address cannot be read counts as not loopback, so the link is then reported as
  // exposing what it carries.
  bool exposes_secrets() const override { return !socket_->peer_is_loopback(); }
  IoResult<TransportParts> split() override {
    // Moves the handle out, leaving this transport without a socket. peer() and exposes_secrets()
    // dereference that handle, so ask them before the split.
    std::shared_ptr<Socket> s = std::move(socket_);
    return TransportParts{
        .read = std::make_unique<SocketSource>(s),
        .write = std::make_unique<SocketSink>(s),
        .read_timeout = TimeoutControl(s, SO_RCVTIMEO),
        .write_timeout = TimeoutControl(s, SO_SNDTIMEO),
        .close = [s] { s->shutdown_both(); },
    };
  }

 private:
  std::shared_ptr<Socket> socket_;
};

// Connects a fresh socket to `addr`, waiting at most `timeout`.
IoResult<std::shared_ptr<Socket>> connect_one(const addrinfo& addr, std::chrono::milliseconds timeout) {
  // Opened non-blocking so that connect returns at once and poll can enforce the time limit.
  int fd = ::socket(addr.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  // From here on the Socket owns fd, so each early return below closes it.
  auto socket = std::make_shared<Socket>(fd);
  if (::connect(fd, addr.ai_addr, addr.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(IoError::os(errno));
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // Rounded up so that a remainder of 0.4 ms polls for 1 ms. Rounded down it would count as 0
      // and end the wait early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(IoError::timed_out("connection timed out"));
      pollfd p{fd, POLLOUT, 0};
      // The cap keeps the wait within poll's int argument. A timeout of 3,600,000 ms is waited out
      // in slices of at most 1,000,000 ms, and a slice that ends with r == 0 goes round to test
      // the deadline again.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(IoError::os(errno));
      if (r == 0) continue;
      // Becoming writable only means that the attempt has ended. SO_ERROR says how: 0 for a
      // connection, otherwise the error, such as a refusal by the peer.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(IoError::os(errno));
      if (err != 0) return std::unexpected(IoError::os(err));
      break;
    }
  }
  // Back to blocking mode, which the transport relies on: on a non-blocking socket recv and send
  // fail with EAGAIN when they would have to wait, and SocketSource and SocketSink report that as
  // an error.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(IoError::os(errno));
  return socket;
}

}  // namespace

// '[::1]:7000' gives '::1', since the last colon is the one before the port. Without a colon the
// whole text is the host, and text with nothing left besides opening brackets gives an empty
// string.
std::string host_of(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  std::string host = colon == std::string::npos ? host_port : host_port.substr(0, colon);
  size_t b = host.find_first_not_of('[');
  if (b == std::string::npos) return "";
  size_t e = host.find_last_not_of(']');
  return host.substr(b, e - b + 1);
}

Socket::~Socket() { ::close(fd_); }

IoResult<void> Socket::set_timeout(int option, std::optional<std::chrono::milliseconds> timeout) const {
  timeval tv{0, 0};  // zero: block indefinitely
  if (timeout) {
    // A zero timeval means no limit, so a timeout of 0 ms or less is raised to 1 ms and does not
    // turn into an endless wait. 1500 ms becomes 1 s and 500,000 us.
    auto ms = std::max<int64_t>(timeout->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(IoError::os(errno));
  return {};
}

// Turns off Nagle's algorithm, so a small frame is not held back while earlier data awaits its
// acknowledgement.
IoResult<void> Socket::set_nodelay() const {
  int one = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(IoError::os(errno));
  return {};
}

// The descriptor stays open here and is closed by the destructor alone. Its number therefore
// cannot be reused for another connection while a thread is still inside recv or send on it.
void Socket::shutdown_both() const { ::shutdown(fd_, SHUT_RDWR); }

std::optional<std::string> Socket::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return std::nullopt;
}

// An unreadable address gives false, and TcpTransport then treats the peer as remote.
bool Socket::peer_is_loopback() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // An IPv4 peer on an IPv6 socket appears as ::ffff:a.b.c.d, where byte 12 holds the first IPv4
    // number.
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

IoResult<std::shared_ptr<Socket>> tcp_connect(const std::string& host_port, std::chrono::milliseconds timeout) {
  size_t colon = host_port.rfind(':');
  std::string host = host_of(host_port);
  std::string port = colon == std::string::npos ? "" : host_port.substr(colon + 1);
  // The length and digit tests come before std::stoul, which therefore sees one to five digits and
  // cannot throw. '65535' passes and '65536' does not.
  bool port_ok = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(port) <= 65535;
  if (!port_ok) {
    return std::unexpected(
        IoError::invalid_input(fmt::format("'{}' is not a valid host:port: invalid port value", host_port)));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? IoError::os(errno).message : ::gai_strerror(rc);
    return std::unexpected(IoError::invalid_input(fmt::format("'{}' is not a valid host:port: {}", host_port, why)));
  }
  // Owns the resolver's list, so it is freed on each return below, also when a connection succeeds
  // halfway through.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::optional<IoError> last;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Each address gets the full timeout: with three addresses that stay silent and a limit of 5
    // s, the loop takes about 15 s to fail.
    auto socket = connect_one(*a, timeout);
    if (socket) return socket;
    last = std::move(socket.error());
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(IoError::invalid_input(fmt::format("'{}' resolved to no address", host_port)));
}

std::unique_ptr<AttachTransport> tcp_transport(std::shared_ptr<Socket> socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}

}  // namespace orvane::executor
