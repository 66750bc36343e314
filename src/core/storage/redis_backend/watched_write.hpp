// Optimistic read-modify-write on Redis: WATCH the keys a decision rests on,
// read them, decide, and send the writes in MULTI/EXEC; when another client
// changed a watched key meanwhile, EXEC runs nothing and the whole round is
// made again from a fresh read. So the decision and the write are atomic
// without moving the decision into a script (the job document keeps the
// exact form its writer gave it, which the claim script searches as text).
//
// Thread-safety: over the caller's connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/pipeline.hpp"

namespace orvane::storage::redis_backend {

// Rounds before a write gives up on a key that keeps changing.
inline constexpr int kWatchRounds = 16;

// What a round decided: the writes to run in MULTI/EXEC, or none to write
// nothing. The decision may WATCH further keys itself before reading them.
using WatchedPlan = std::function<Result<std::optional<Pipeline>>(Connection&)>;

// The EXEC replies, or none when the plan wrote nothing. A round whose plan
// failed or wrote nothing leaves the connection unwatched. After
// kWatchRounds lost rounds: CoreError::Redis "<what>: the data kept changing
// during <n> attempts".
Result<std::optional<std::vector<Reply>>> watched_write(Connection& conn, const std::vector<std::string>& watched,
                                                        const WatchedPlan& plan, std::string_view what);

}  // namespace orvane::storage::redis_backend
