// Circuit breakers on Redis: the document of each task at `cb:<task_name>`
// and the set `cb:all` of every task that has one. Saves are plain
// last-writer-wins pipelines; the compare-and-set watches the document,
// compares the decoded state with the caller's and writes in MULTI/EXEC, so
// of two workers changing one breaker at once only one writes.
//
// Thread-safety: as RedisStorage.
#include <fmt/format.h>

#include "core/storage/redis_backend/op_support.hpp"
#include "core/storage/redis_backend/redis_internal.hpp"

namespace orvane::storage {

using redis_backend::Connection;
using redis_backend::Pipeline;

namespace {

// "all" names the set of every breaker under the same family, so a breaker
// of a task of that name would overwrite the index.
Status refuse_reserved_task(std::string_view task_name) {
  if (task_name != "all") return {};
  return fail(CoreError::config(
      fmt::format("task name '{}' is reserved on the redis backend (it names the circuit-breaker index)", task_name)));
}

std::string breaker_key(const RedisStorage& store, std::string_view task_name) {
  return redis_backend::key(store.prefix(), {"cb", task_name});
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

void pipe_save(const RedisStorage& store, Pipeline& pipe, const CircuitBreakerState& state) {
  pipe.add({"SET", breaker_key(store, state.task_name), state.to_json()});
  pipe.add({"SADD", redis_backend::key(store.prefix(), {"cb", "all"}), state.task_name});
}

}  // namespace

Result<std::optional<CircuitBreakerState>> RedisStorage::get_circuit_breaker(std::string_view task_name) const {
  if (task_name == "all") return std::optional<CircuitBreakerState>();
  auto conn = pool().get();
  ORVANE_TRY(conn);
  return read_breaker(*conn, *this, task_name);
}

Result<std::vector<CircuitBreakerState>> RedisStorage::list_circuit_breakers() const {
  auto conn = pool().get();
  ORVANE_TRY(conn);
  auto r = conn->command({"SMEMBERS", redis_backend::key(prefix(), {"cb", "all"})});
  ORVANE_TRY(r);
  auto names = redis_backend::texts_reply(*r);
  ORVANE_TRY(names);
  std::vector<CircuitBreakerState> out;
  for (const std::string& name : *names) {
    if (name == "all") continue;
    auto state = read_breaker(*conn, *this, name);
    ORVANE_TRY(state);
    if (*state) out.push_back(std::move(**state));
  }
  return out;
}

Status RedisStorage::save_circuit_breaker(const CircuitBreakerState& state) const {
  ORVANE_TRY(refuse_reserved_task(state.task_name));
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
  ORVANE_TRY(refuse_reserved_task(state.task_name));
  auto conn = pool().get();
  ORVANE_TRY(conn);
  const std::string key = breaker_key(*this, state.task_name);
  auto watched = conn->command({"WATCH", key});
  if (!watched) return fail(redis_backend::unwatch_after(*conn, std::move(watched.error())));
  auto stored = read_breaker(*conn, *this, state.task_name);
  if (!stored) return fail(redis_backend::unwatch_after(*conn, std::move(stored.error())));
  if (*stored != expected) {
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
