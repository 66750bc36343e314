// The facade's Redis session over one pooled connection of the backend.
// Thread-safety: see redis_session.hpp.
#include <map>
#include <mutex>

#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {
namespace {

using redis_backend::Connection;
using redis_backend::Pipeline;
using redis_backend::Reply;
using redis_backend::Script;

RedisValue value_of(Reply&& r) {
  RedisValue v;
  switch (r.kind) {
    case Reply::Kind::Nil:
      v.kind = RedisValue::Kind::Nil;
      break;
    case Reply::Kind::Integer:
      v.kind = RedisValue::Kind::Integer;
      break;
    case Reply::Kind::String:
      v.kind = RedisValue::Kind::String;
      break;
    case Reply::Kind::Status:
      v.kind = RedisValue::Kind::Status;
      break;
    case Reply::Kind::Error:
      v.kind = RedisValue::Kind::Error;
      break;
    case Reply::Kind::Array:
      v.kind = RedisValue::Kind::Array;
      break;
  }
  v.integer = r.integer;
  v.text = std::move(r.text);
  v.elements.reserve(r.elements.size());
  for (Reply& e : r.elements) v.elements.push_back(value_of(std::move(e)));
  return v;
}

std::vector<RedisValue> values_of(std::vector<Reply>&& replies) {
  std::vector<RedisValue> out;
  out.reserve(replies.size());
  for (Reply& r : replies) out.push_back(value_of(std::move(r)));
  return out;
}

Pipeline pipeline_of(std::span<const RedisCommand> commands) {
  Pipeline p;
  for (const RedisCommand& c : commands) p.add(c);
  return p;
}

// The digest of a script text, computed once per distinct text: callers
// pass a handful of fixed scripts, so the map stays small.
const Script& script_for(std::string_view source) {
  static std::mutex mutex;
  static std::map<std::string, Script, std::less<>> scripts;
  const std::lock_guard lock(mutex);
  auto it = scripts.find(source);
  if (it == scripts.end()) it = scripts.emplace(std::string(source), Script(source)).first;
  return it->second;
}

class BackendRedisSession final : public RedisSession {
 public:
  explicit BackendRedisSession(Connection conn) : conn_(std::move(conn)) {}

  Result<RedisValue> command(const RedisCommand& words) override {
    auto r = conn_.command(words);
    ORVANE_TRY(r);
    return value_of(std::move(*r));
  }

  Result<std::vector<RedisValue>> pipeline(std::span<const RedisCommand> commands) override {
    auto r = conn_.run(pipeline_of(commands));
    ORVANE_TRY(r);
    return values_of(std::move(*r));
  }

  Result<std::optional<std::vector<RedisValue>>> transaction(std::span<const RedisCommand> commands) override {
    auto r = conn_.run_transaction(pipeline_of(commands));
    ORVANE_TRY(r);
    if (!*r) return std::optional<std::vector<RedisValue>>();
    return std::optional<std::vector<RedisValue>>(values_of(std::move(**r)));
  }

  Result<RedisValue> eval(std::string_view script, std::span<const std::string> keys,
                          std::span<const std::string> args) override {
    auto r = conn_.eval(script_for(script), keys, args);
    ORVANE_TRY(r);
    return value_of(std::move(*r));
  }

 private:
  Connection conn_;
};

}  // namespace

Result<std::unique_ptr<RedisSession>> RedisStorage::redis_session() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return std::unique_ptr<RedisSession>(new BackendRedisSession(std::move(*conn)));
}

}  // namespace orvane::storage
