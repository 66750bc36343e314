// Raw Redis wire helpers for tests; see redis_wire.hpp.
#include "redis/redis_wire.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "support/redis_server.hpp"

namespace orvane::storage::testing {
namespace {

// Returns a connected loopback socket that the caller must close, or -1 when the connection fails.
int connect_server() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(redis_port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Small writes go out at once instead of waiting for earlier ones to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Encodes a command as a RESP array of bulk strings: GET k becomes *2, $3, GET, $1, k, each ended
// by CRLF. Lengths count bytes, so a word may itself contain CRLF.
std::string resp(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test binary.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::mutex g_relay_mutex;  // guards the relays' fd and thread lists

}  // namespace

Subscriber::Subscriber(const std::vector<std::string>& channels) {
  fd_ = connect_server();
  if (fd_ < 0) {
    ADD_FAILURE() << "the Redis server at " << redis_address() << " is needed";
    return;
  }
  // A generous bound: a missing message fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::string> words{"SUBSCRIBE"};
  words.insert(words.end(), channels.begin(), channels.end());
  EXPECT_TRUE(send_all(fd_, resp(words)));
  // The server confirms each channel separately. Once all confirmations are read, a message
  // published after construction cannot miss the subscription.
  for (size_t i = 0; i < channels.size(); ++i) {
    std::vector<std::string> confirm;
    EXPECT_TRUE(read_value(confirm)) << "no SUBSCRIBE confirmation";
  }
}

Subscriber::~Subscriber() {
  if (fd_ >= 0) ::close(fd_);
}

// Publishes a marker from a second connection and reads until it comes back. Messages published to
// the channel earlier arrive ahead of it, so no sleep is needed. The channel must be one this
// object subscribed to, otherwise the marker never comes and the receive timeout fails the test.
std::vector<std::pair<std::string, std::string>> Subscriber::drain(const std::string& channel) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string marker = "--drain-marker--";
  int pub = connect_server();
  EXPECT_GE(pub, 0);
  EXPECT_TRUE(send_all(pub, resp({"PUBLISH", channel, marker})));
  char ack[64];
  (void)::recv(pub, ack, sizeof ack, 0);
  ::close(pub);
  for (;;) {
    std::vector<std::string> msg;
    if (!read_value(msg)) {
      ADD_FAILURE() << "the marker never arrived";
      return out;
    }
    // Messages from other subscribed channels are returned as well, paired with their channel
    // name; the marker itself is not.
    if (msg.size() == 3 && msg[0] == "message") {
      if (msg[1] == channel && msg[2] == marker) return out;
      out.emplace_back(msg[1], msg[2]);
    }
  }
}

// Bytes received beyond the line stay in buffer_ for the next read, as one recv can hold several
// replies.
bool Subscriber::read_line(std::string& line) {
  for (;;) {
    size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Takes the payload by length, since it may contain CRLF, and waits for the two bytes of its
// terminator too: for n = 5 it needs 7 buffered bytes, returns 5 and erases 7.
bool Subscriber::read_exact(size_t n, std::string& out) {
  while (buffer_.size() < n + 2) {
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  out = buffer_.substr(0, n);
  buffer_.erase(0, n + 2);
  return true;
}

// Appends one reply to out, flattening nested arrays, so a pushed message becomes "message",
// channel, payload. It returns false on a closed connection, a timeout or an empty line.
bool Subscriber::read_value(std::vector<std::string>& out) {
  std::string line;
  if (!read_line(line) || line.empty()) return false;
  switch (line[0]) {
    case '*': {
      const long n = std::stol(line.substr(1));
      for (long i = 0; i < n; ++i)
        if (!read_value(out)) return false;
      return true;
    }
    case '$': {
      const long n = std::stol(line.substr(1));
      // A null bulk string has length -1 and no payload to read; it is stored as an empty string.
      if (n < 0) {
        out.emplace_back();
        return true;
      }
      std::string bulk;
      if (!read_exact(static_cast<size_t>(n), bulk)) return false;
      out.push_back(std::move(bulk));
      return true;
    }
    // Simple strings, integers and errors lose their type byte: ":1" is stored as "1".
    default:
      out.push_back(line.substr(1));
      return true;
  }
}

CuttingRelay::CuttingRelay() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname reads back below. The socket
  // already listens when the constructor returns, so a client can connect at once.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listen_fd_, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CuttingRelay::~CuttingRelay() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // The acceptor is joined first so that no connection or pump is added after the lists are walked
  // below.
  acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    // Shutting the sockets down wakes pumps blocked in recv. They are closed only after the joins,
    // so a descriptor number cannot be reused while a pump still holds it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  for (int fd : fds_) ::close(fd);
}

void CuttingRelay::accept_loop() {
  while (!stopping_) {
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    int server = connect_server();
    if (server < 0) {
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    fds_.push_back(client);
    fds_.push_back(server);
    // One pump per direction; only bytes from client to server count against the budget.
    pumps_.emplace_back([this, client, server] { pump(client, server, true); });
    pumps_.emplace_back([this, client, server] { pump(server, client, false); });
  }
}

// Copies one direction until end of stream, an error or the cut. It then shuts down both sockets,
// which ends the opposite pump too, and leaves closing them to the destructor.
void CuttingRelay::pump(int from, int to, bool counted) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    size_t allowed = static_cast<size_t>(n);
    bool cut = false;
    if (counted) {
      const int64_t budget = budget_.load();
      // A negative budget means no limit.
      if (budget >= 0) {
        const int64_t left = budget - forwarded_.load();
        // With a budget of 100, 90 forwarded and 30 just read, 10 go through and the connection is
        // cut. A chunk that exactly uses up the budget passes whole, and the cut comes with the
        // next one.
        if (left < n) {
          allowed = left > 0 ? static_cast<size_t>(left) : 0;
          cut = true;
        }
      }
      forwarded_ += static_cast<int64_t>(allowed);
    }
    if (allowed > 0 && !send_all(to, std::string(chunk, allowed))) break;
    if (cut) break;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace orvane::storage::testing
