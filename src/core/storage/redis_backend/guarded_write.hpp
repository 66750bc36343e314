// A change of one live job that applies only to the job as it was read: a
// script runs the writes after checking, on the server, that the document is
// still byte for byte the one read and that the id still sits in the status
// set of the status read. Every writer of a job rewrites its document (the
// claim, the slides, every transition), so a job claimed, cancelled or
// rescheduled between the read and the write makes the check fail, and the
// change is decided again from a fresh read instead of overwriting it.
//
// The writes are the ordinary pipeline builders' (job_store.hpp), handed to
// the script as counted words, so the key layout has one author.
//
// Thread-safety: functions over the caller's connection.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

// Lua: `apply_counted(from[, to])` runs the counted commands of ARGV from
// index `from` to `to` (the last argument without one), in order
// (Pipeline::counted_words). Scripts start with it.
extern const std::string_view kApplyCountedLua;

// Given the job as read (status `status`), changes it in place and returns
// the writes, or none to write nothing.
using GuardedPlan = std::function<Result<std::optional<Pipeline>>(Job&)>;

// Reads job:<id>; when it exists and has `status`, asks `plan` and applies
// its writes under the guard above, reading and deciding again while the
// guard fails. The changed job once written; none when the job is absent,
// not in `status`, or the plan wrote nothing. After kWatchRounds lost
// rounds: CoreError::Redis "<what>: the data kept changing during <n>
// attempts".
Result<std::optional<Job>> guarded_job_write(Connection& conn, const RedisStorage& store, std::string_view id,
                                             JobStatus status, const GuardedPlan& plan, std::string_view what);

}  // namespace orvane::storage::redis_backend
