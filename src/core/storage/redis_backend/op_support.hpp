// Reply checks and the optimistic-update frame shared by the small operation
// families of the backend (settings, locks, limits, breakers, workers,
// metrics, dead letters). Nothing outside the backend includes it.
//
// Thread-safety: functions over the caller's connection.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/reply.hpp"
#include "core/storage/redis_backend/reply_checks.hpp"

namespace orvane::storage::redis_backend {

// The refusal of the first text that holds NUL, as the SQL backends refuse
// it where they bind it, so that one input gives one answer on every
// backend; an absent optional text is skipped.
Status refuse_nul(std::initializer_list<std::optional<std::string_view>> texts);

// A pipeline of WATCH-guarded reads failed: UNWATCH once more so the
// connection goes back to the pool unwatched, logging (at debug level) an
// UNWATCH that fails too, and hand back the first error.
CoreError unwatch_after(Connection& conn, CoreError first);

}  // namespace orvane::storage::redis_backend
