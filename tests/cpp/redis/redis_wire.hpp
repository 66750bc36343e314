// Test helpers that talk to the Redis server below the backend: a raw
// subscriber that collects published messages, and a TCP relay that cuts the
// connection after a byte budget, to lose a connection part way through a
// command stream at every possible point.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::storage::testing {

// SUBSCRIBEs to channels on a connection of its own.
class Subscriber {
 public:
  explicit Subscriber(const std::vector<std::string>& channels);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Publishes a marker on `channel` (one of the subscribed ones) and returns
  // every (channel, payload) received before it. A writer's PUBLISH that was
  // answered before this call was delivered before the marker.
  std::vector<std::pair<std::string, std::string>> drain(const std::string& channel);

 private:
  // One RESP value read as a flat list of texts (arrays are flattened).
  bool read_value(std::vector<std::string>& out);
  bool read_line(std::string& line);
  bool read_exact(size_t n, std::string& out);

  int fd_ = -1;
  std::string buffer_;
};

// Listens on 127.0.0.1 (an ephemeral port) and relays every connection to
// the test server (support/redis_server.hpp). While a budget is set, the bytes from the
// client to the server count against it; the connection whose write
// exhausts it has only the allowed bytes forwarded and is then closed both
// ways, as a lost connection would be.
class CuttingRelay {
 public:
  CuttingRelay();
  ~CuttingRelay();
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  int port() const { return port_; }
  // Bytes still to forward from now on; -1: unlimited.
  void set_budget(int64_t bytes) { budget_.store(bytes < 0 ? -1 : forwarded_.load() + bytes); }
  int64_t forwarded() const { return forwarded_.load(); }

 private:
  void accept_loop();
  void pump(int from, int to, bool counted);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> budget_{-1};
  std::atomic<int64_t> forwarded_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // owned by accept_loop until the destructor joins
  std::vector<int> fds_;
};

}  // namespace orvane::storage::testing
