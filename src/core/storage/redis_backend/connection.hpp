// A connection checked out of the pool, and the command layer over it. Every
// operation of the backend takes one, sends its commands, pipelines,
// transactions and scripts through it, and lets it go: the destructor gives
// it back to the pool, or closes it when it broke or was taken in another
// process (a fork).
//
// A round trip never raises SIGPIPE (sigpipe_guard.hpp): a closed socket is
// an ordinary connection-level failure.
//
// Failures: a connection-level failure (I/O, end of stream, time-out,
// protocol) marks the connection broken and gives CoreError::Redis with the
// server's address and the client's text ("127.0.0.1:6379: command timed out
// after 5000 ms"); an error reply of a single command or a script gives
// CoreError::Redis with the server's text. In a pipeline an error reply is
// handed back as a Reply of kind Error for the caller to judge.
//
// Thread-safety: owned by one operation on one thread.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/reply.hpp"
#include "core/storage/redis_backend/reply_checks.hpp"
#include "core/storage/redis_backend/script.hpp"

struct redisContext;

namespace orvane::storage::redis_backend {

class Pool;

// One open client connection: the hiredis context and what the pool keeps
// beside it.
struct Client {
  struct Free {
    void operator()(redisContext* c) const;
  };
  std::unique_ptr<redisContext, Free> context;
  // host:port and the command time limit, for the texts of failures.
  std::string address;
  std::chrono::milliseconds command_timeout{0};
  // Whether the client saw the connection close or fail.
  bool closed() const;
};

class Connection {
 public:
  Connection(std::shared_ptr<Pool> pool, Client client, int pid);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  Result<Reply> command(std::initializer_list<std::string_view> words);
  Result<Reply> command(const std::vector<std::string>& words);
  // Sends every command in one write and reads every reply, in order.
  Result<std::vector<Reply>> run(const Pipeline& pipeline);
  // The commands between MULTI and EXEC, in one round trip: the replies of
  // the commands, or none when a watched key changed (EXEC answered nil). A
  // command the server refused while queueing fails the whole transaction.
  Result<std::optional<std::vector<Reply>>> run_transaction(const Pipeline& pipeline);
  // EVALSHA with the script's digest, then EVAL on NOSCRIPT. An error the
  // script raised is CoreError::Redis with the server's text.
  Result<Reply> eval(const Script& script, std::span<const std::string> keys, std::span<const std::string> args);

  bool broken() const { return broken_; }
  // Whether the connection failed after the whole request had been written:
  // the server may have run it, and its reply was lost. False when the
  // failure came before the last byte went out (an incomplete command is
  // never run) or when nothing failed.
  bool sent_unanswered() const { return sent_unanswered_; }

 private:
  // Reads one reply; a connection-level failure marks the connection broken.
  Result<Reply> read_reply();
  Status write_packed(const std::string& packed);
  Status consult_fault(std::string_view what);

  std::shared_ptr<Pool> pool_;  // null: closed when dropped
  Client client_;
  int pid_;
  bool broken_ = false;
  bool sent_unanswered_ = false;
};

}  // namespace orvane::storage::redis_backend
