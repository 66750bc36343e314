// A job on Redis: its document at job:<id> with the live indices (status set,
// the queue's pending sorted set, queue, task and namespace sets, jobs:all),
// and, once final, at archived:<id> with the archive indices. The write that
// records a final status also moves the job under the archive keys, in one
// MULTI/EXEC, so no reader finds a final status under the live keys.
//
// Thread-safety: functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/job_id.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

// (1000 - clamp(priority, 0, 999)) * 10^13 + scheduled_at: a higher priority
// first, then the earlier run time.
int64_t pending_score(int32_t priority, int64_t scheduled_at);
// The score as Redis takes it (a decimal integer text).
std::string pending_score_text(int32_t priority, int64_t scheduled_at);

// Whether a caller's id has the form of the ids this system makes. An id
// arriving from outside is checked before a key is built from it: key parts
// are joined by ':', so "<id>:dependents" would address the job's
// dependents set instead of a job. One that is no id names no job.
inline bool is_job_id(std::string_view id) { return is_uuid_text(id); }

// Reads a stored job document: the shared reader, plus the refusal of a
// document without `cancel_requested`. CoreError::Json on a refusal.
Result<Job> decode_job_document(std::string_view text);

// None when the key is absent; CoreError::Json when the document does not
// decode.
Result<std::optional<Job>> load_job(Connection& conn, const RedisStorage& store, std::string_view id);
// The same on archived:<id>; the job's debounce key is cleared.
Result<std::optional<Job>> load_archived_job(Connection& conn, const RedisStorage& store, std::string_view id);
// CoreError::JobNotFound with the id when absent or, with a namespace, of
// another namespace (or of none).
Result<Job> load_job_checked(Connection& conn, const RedisStorage& store, std::string_view id,
                             const std::optional<std::string>& ns);

// The live document, else the archived one, when visible in `ns` (without
// one every job is); none otherwise.
Result<std::optional<Job>> load_visible_job(Connection& conn, const RedisStorage& store, std::string_view id,
                                            const std::optional<std::string>& ns);

// jobs:debounce:<seg>:<debounce_key>, none without a debounce key.
std::optional<std::string> job_debounce_key(const RedisStorage& store, const Job& job);

// Appends the commands that put a new Pending job under the live keys (the
// document, the status set, the pending set and every index).
void pipe_new_live_job(const RedisStorage& store, Pipeline& pipe, const Job& job, const std::string& document);
// Appends the return of a live job (already changed) to Pending from
// `old_status`: the document, the status sets, the pending score, the
// debounce window and, with `drop_claim`, the removal of its execution claim.
void pipe_set_pending(const RedisStorage& store, Pipeline& pipe, const Job& job, JobStatus old_status, bool drop_claim);
// Appends the move of a live job, which already carries its final status,
// from the live keys of `old_status` to the archive keys.
void pipe_store_job(const RedisStorage& store, Pipeline& pipe, const Job& job, JobStatus old_status,
                    const std::string& document);
// Appends a quota-shed job that was never stored (its `error` the reason):
// its dead letter, marked shed with `marker`, and its dead copy in the
// archive, without its unique and debounce keys (the job never held them,
// and the archive must not release a pointer a live job holds).
void pipe_shed_job(const RedisStorage& store, Pipeline& pipe, const Job& job, const std::optional<std::string>& marker,
                   int64_t now);
// pipe_store_job alone in one MULTI/EXEC.
Status store_job_transition(const RedisStorage& store, Connection& conn, const Job& job, JobStatus old_status);
// Deletes an archived job and its indices, dependency edges and replays (and
// its job errors and task log lines when asked), then releases its unique key
// if it still names it.
Status pipe_delete_archived(const RedisStorage& store, Connection& conn, const Job& job, bool purge_errors);
// Deletes the unique-key pointer only while it still holds `id`.
Status compare_and_delete(const RedisStorage& store, Connection& conn, const std::optional<std::string>& ns,
                          std::string_view unique_key, std::string_view id);
// The topic-subscription backlog indices of a delivery job entering
// `status` (nothing for a job whose notes name no subscription).
void backlog_index_commands(const RedisStorage& store, Pipeline& pipe, const Job& job, JobStatus status);

}  // namespace orvane::storage::redis_backend
