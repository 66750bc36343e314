// Push dispatch, the writing side: whoever makes a job runnable publishes its
// run time (decimal ms) on notify:<seg>:<queue>, and every scheduler of that
// queue polls at once instead of at its next tick. A wake-up only saves
// latency: no failure here ever fails the write it follows.
//
// Thread-safety: functions over the caller's connection and pipeline; the
// refusal flag is swapped atomically, so one warning is logged per backend
// however many writers are refused at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

// Appends PUBLISH notify:<seg>:<queue> <at>.
void pipe_publish_wake(const RedisStorage& store, Pipeline& pipe, const std::optional<std::string>& ns,
                       std::string_view queue, int64_t at);

// Runs a plain pipeline. When every command the server refused is a PUBLISH
// (an ACL that denies it, say), the refusal is logged (once at warning level
// per backend, then at debug) and the call succeeds; any other refusal, or a
// connection failure, is CoreError::Redis.
Status run_with_wake(const RedisStorage& store, Connection& conn, const Pipeline& pipe);

// Publishes `at` on the queue's notify channel on a pooled connection of its
// own. A connection or publish failure is logged, never returned.
void publish_wake(const RedisStorage& store, const std::optional<std::string>& ns, std::string_view queue, int64_t at);

// Sends the wake-ups that follow a write that already succeeded: the write
// stands whatever happens here, so a failure is only logged.
void send_wakes(const RedisStorage& store, Connection& conn, const Pipeline& wakes);

}  // namespace orvane::storage::redis_backend
