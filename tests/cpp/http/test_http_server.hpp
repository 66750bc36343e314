// A small HTTP/1.1 server of a test's own on 127.0.0.1 (an ephemeral port):
// it records every request (method, target, headers with lower-case names,
// body) and every accepted connection, and answers each request with what
// the test's responder says (status, extra headers, a delay first, or no
// answer at all).
// Keep-alive is honoured, so a client may reuse its connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::http::testing {

// Accepts connections on one thread and serves each on its own thread, which reads a request, asks
// the responder, records the request and then answers, until the peer closes or a reply drops the
// connection. One mutex guards what the test's thread shares with these threads: the responder,
// the record, the open sockets and the thread list. Destruction shuts the sockets down to wake
// blocked threads and then joins them.
struct Request {
  std::string method;
  std::string target;
  // A repeated header keeps only its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  // `name` must be lower case, as the stored names are. A missing header and an empty one both
  // give an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::string> headers;  // "Name: value"
  // Runs after the request is recorded, so wait_for can return while the client is still waiting.
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection without answering
};

class TestHttpServer {
 public:
  using Responder = std::function<Reply(const Request&)>;

  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. Listening starts before the constructor returns, so a client can connect at once.
  explicit TestHttpServer(Responder respond = [](const Request&) { return Reply{}; }) : respond_(std::move(respond)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("the test HTTP server could not listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TestHttpServer() {
    // Set before the shutdown, so that the accept it interrupts finds the flag and ends the loop.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no connection can be added behind the swap below.
    acceptor_.join();
    close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
      // The threads are taken out under the lock but joined outside it, because finish needs the
      // same mutex and would deadlock. A reply still in its delay holds up the join.
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return accepted_.load(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Also affects connections already open, from their next request; a request that has already
  // copied the old responder keeps it.
  void set_responder(Responder r) {
    std::lock_guard lock(mutex_);
    respond_ = std::move(r);
  }
  // Waits until `n` requests arrived; false after `timeout`.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // `n` counts requests since the server started, not since this call, so it returns at once if
    // enough have arrived.
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // A closed peer and a receive error both give false, which ends the connection.
  static bool read_more(int fd, std::string& buf) {
    char chunk[16384];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void serve(int fd) {
    // Outlives a single request: bytes read past one body are the start of the next request.
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buf)) return finish(fd);
      Request req;
      const std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      // For "POST /hook HTTP/1.1" the spaces are at 4 and 10, so the target is the 5 characters
      // from position 5.
      const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      while (line_end != std::string::npos) {
        // The last header has no line break after it in `head`; `next` is then npos, the line runs
        // to the end and the loop stops.
        const size_t next = head.find("\r\n", line_end + 2);
        const std::string line =
            head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        line_end = next;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        req.headers[name] = line.substr(v);
      }
      // Without this header the body is taken as empty.
      const size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (buf.size() < length)
        if (!read_more(fd, buf)) return finish(fd);
      req.body = buf.substr(0, length);
      buf.erase(0, length);

      Responder respond;
      {
        std::lock_guard lock(mutex_);
        // Copied so that the call runs unlocked: a slow responder does not block other
        // connections, and one may call back into the server.
        respond = respond_;
      }
      const Reply reply = respond(req);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer goes out, so a client that has its answer will find its
        // request in requests().
        requests_.push_back(req);
      }
      arrived_.notify_all();
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.drop) return finish(fd);
      // The zero length tells a client that keeps the connection where the answer ends.
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\nContent-Length: 0\r\n";
      for (const auto& h : reply.headers) out += h + "\r\n";
      out += "\r\n";
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
      // kill the test process.
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return finish(fd);
    }
  }

  void finish(int fd) {
    // Removal and close share one lock, so the destructor cannot shut down a descriptor number
    // already reused elsewhere.
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    close(fd);
  }

  Responder respond_;  // guarded by mutex_
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;         // guarded by mutex_
  std::vector<int> open_;                 // guarded by mutex_
  std::vector<std::thread> connections_;  // guarded by mutex_
};

}  // namespace orvane::http::testing
