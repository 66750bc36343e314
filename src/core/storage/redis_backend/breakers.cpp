// Circuit breakers on Redis: the document of each task at `cb:<task_name>`
// and the set `cbs:all` of every task that has one. Saves are plain
// last-writer-wins pipelines; the compare-and-set watches the document,
// compares the decoded state with the caller's and writes in MULTI/EXEC, so
// of two workers changing one breaker at once only one writes.
//
// Thread-safety: as RedisStorage.
#include <cmath>
#include <span>

#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;

namespace {

// Moves the breaker index of an older store, a set at `cb:all` (where a
// task named "all" now keeps its document), into `cbs:all`: its members
// join the new index and the old set goes, in one step. Only a set is an
// old index; a document at `cb:all` is left alone. KEYS: the old index,
// the new one.
const redis_backend::Script kMoveBreakerIndex{R"lua(
if redis.call('TYPE', KEYS[1])['ok'] ~= 'set' then return 0 end
redis.call('SUNIONSTORE', KEYS[2], KEYS[2], KEYS[1])
redis.call('DEL', KEYS[1])
return 1
)lua"};

std::string breaker_key(const RedisStorage& store, std::string_view task_name) {
  return redis_backend::breaker_key(store.prefix(), task_name);
}

Result<std::optional<CircuitBreakerState>> decode_breaker(const std::optional<std::string>& doc) {
  if (!doc) return std::optional<CircuitBreakerState>();
  auto state = CircuitBreakerState::from_json(*doc);
  if (!state) return fail(CoreError::json(state.error().text()));
  return std::optional<CircuitBreakerState>(std::move(*state));
}

Result<std::optional<CircuitBreakerState>> read_breaker(Connection& conn, const RedisStorage& store,
                                                        std::string_view task_name) {
  auto r = conn.command({"GET", breaker_key(store, task_name)});
  ORVANE_TRY(r);
  auto doc = redis_backend::text_reply(*r);
  ORVANE_TRY(doc);
  return decode_breaker(*doc);
}

// The state as it is stored: a rate that is not finite is written as null,
// which the reader refuses, so it is stored as the default rate instead, as
// the SQL backends store it.
CircuitBreakerState as_stored(CircuitBreakerState state) {
  if (!std::isfinite(state.half_open_success_rate)) state.half_open_success_rate = 0.8;
  return state;
}

void pipe_save(const RedisStorage& store, Pipeline& pipe, const CircuitBreakerState& state) {
  pipe.add({"SET", breaker_key(store, state.task_name), as_stored(state).to_json()});
  pipe.add({"SADD", redis_backend::breakers_key(store.prefix()), state.task_name});
}

}  // namespace

Result<std::optional<CircuitBreakerState>> RedisStorage::get_circuit_breaker(std::string_view task_name) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return read_breaker(*conn, *this, task_name);
}

Result<std::vector<CircuitBreakerState>> RedisStorage::list_circuit_breakers() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto r = conn->command({"SMEMBERS", redis_backend::breakers_key(prefix())});
  ORVANE_TRY(r);
  auto names = redis_backend::texts_reply(*r);
  ORVANE_TRY(names);
  std::vector<CircuitBreakerState> out;
  for (const std::string& name : *names) {
    auto state = read_breaker(*conn, *this, name);
    ORVANE_TRY(state);
    if (*state) out.push_back(std::move(**state));
  }
  return out;
}

Status RedisStorage::save_circuit_breaker(const CircuitBreakerState& state) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  Pipeline pipe;
  pipe_save(*this, pipe, state);
  auto replies = conn->run(pipe);
  ORVANE_TRY(replies);
  return redis_backend::first_error(*replies);
}

Result<bool> RedisStorage::save_circuit_breaker_if(const std::optional<CircuitBreakerState>& expected,
                                                   const CircuitBreakerState& state) const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string key = breaker_key(*this, state.task_name);
  auto watched = conn->command({"WATCH", key});
  if (!watched) return fail(redis_backend::unwatch_after(*conn, std::move(watched.error())));
  auto stored = read_breaker(*conn, *this, state.task_name);
  if (!stored) return fail(redis_backend::unwatch_after(*conn, std::move(stored.error())));
  if (expected ? *stored != as_stored(*expected) : stored->has_value()) {
    ORVANE_TRY(conn->command({"UNWATCH"}));
    return false;
  }
  Pipeline pipe;
  pipe_save(*this, pipe, state);
  // A nil EXEC means another writer changed the breaker since the read: the
  // caller re-reads and decides again, as when the comparison fails.
  auto done = conn->run_transaction(pipe);
  if (!done) return fail(redis_backend::unwatch_after(*conn, std::move(done.error())));
  return done->has_value();
}

}  // namespace orvane::storage

namespace orvane::storage::redis_backend {

Status move_breaker_index(Connection& conn, std::string_view prefix) {
  const std::string keys[] = {breaker_key(prefix, "all"), breakers_key(prefix)};
  auto moved = conn.eval(kMoveBreakerIndex, keys, std::span<const std::string>{});
  ORVANE_TRY(moved);
  if (moved->is_error()) return fail(redis_backend::reply_error(moved->text));
  return {};
}

}  // namespace orvane::storage::redis_backend
