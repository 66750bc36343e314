// The facade's Redis session over one pooled connection of the backend.
// Thread-safety: see redis_session.hpp.
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {
namespace {

using redis_backend::Connection;
using redis_backend::Pipeline;
using redis_backend::Script;

// Keeps the caller's order, which Redis also follows in its replies, so reply i answers
// commands[i]; an empty span gives an empty pipeline.
Pipeline pipeline_of(std::span<const RedisCommand> commands) {
  Pipeline p;
  for (const RedisCommand& c : commands) p.add(c);
  return p;
}

// Holds one connection for its whole life, so state the server ties to a connection, such as a
// WATCH, carries over from one call to the next.
class BackendRedisSession final : public RedisSession {
 public:
  explicit BackendRedisSession(Connection conn) : conn_(std::move(conn)) {}

  Result<RedisValue> command(const RedisCommand& words) override { return conn_.command(words); }

  Result<std::vector<RedisValue>> pipeline(std::span<const RedisCommand> commands) override {
    return conn_.run(pipeline_of(commands));
  }

  // Runs on the connection command() uses, so a WATCH sent there beforehand guards this
  // transaction.
  Result<std::optional<std::vector<RedisValue>>> transaction(std::span<const RedisCommand> commands) override {
    return conn_.run_transaction(pipeline_of(commands));
  }

  Result<RedisValue> eval(const Script& script, std::span<const std::string> keys,
                          std::span<const std::string> args) override {
    return conn_.eval(script, keys, args);
  }

 private:
  Connection conn_;
};

}  // namespace

// A failed pool get returns its error before any session exists; otherwise the connection moves
// into the session, which keeps it until destroyed.
Result<std::unique_ptr<RedisSession>> RedisStorage::redis_session() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return std::unique_ptr<RedisSession>(new BackendRedisSession(std::move(*conn)));
}

}  // namespace orvane::storage
