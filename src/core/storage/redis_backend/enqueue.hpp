// What the enqueues of the Redis backend share: the dependency check made
// before anything is written, the write of a job's dependency edges, and the
// wake-up values of a batch.
//
// Thread-safety: functions over the caller's connection and pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/redis_backend/connection.hpp"
#include "core/storage/redis_backend/grouped_writes.hpp"
#include "core/storage/redis_backend/pipeline.hpp"
#include "core/storage/redis_backend/redis_storage.hpp"

namespace orvane::storage::redis_backend {

// Job id -> namespace of every job of a batch being enqueued.
using BatchMembers = std::unordered_map<std::string, std::optional<std::string>>;

// Every dependency must exist in the new job's namespace and still be able
// to finish: live and not Dead or Cancelled, or archived Complete. A
// dependency on a member of the batch is judged by its namespace alone.
// CoreError::DependencyNotFound "dependency not found or already
// dead/cancelled" on the first refusal, naming no dependency.
Status check_dependencies(Connection& conn, const RedisStorage& store, const std::vector<std::string>& deps,
                          const std::optional<std::string>& ns, const BatchMembers* batch);

// Appends the dependency edges of a new job: job:<id>:depends_on and each
// dependency's job:<dep>:dependents.
void pipe_dependencies(const RedisStorage& store, Pipeline& pipe, const Job& job, const std::vector<std::string>& deps);

// The writes that put a new Pending job under the live keys (the document,
// the status set, the pending set and every index), collected with those of
// the other jobs of its batch: one command a key for the whole batch. A
// delivery's backlog indexes are not among them (backlog_index_commands).
void group_new_live_job(const RedisStorage& store, GroupedWrites& writes, const Job& job, std::string document);

// A job's texts as the SQL backends refuse them: none may hold NUL, so that
// one input gives one result on every backend.
Status refuse_nul_texts(const NewJob& job);

// Runs the writes of new jobs (`writes`, the jobs' own commands) when some of
// `jobs` carry a unique key: in one script that first checks every such key
// is free (no active holder, not repeated among `jobs`) and then takes them.
// A held key writes nothing: CoreError::Database of kind UniqueViolation.
Status write_keyed_jobs(Connection& conn, const RedisStorage& store, const std::vector<const Job*>& jobs,
                        const Pipeline& writes);

// Lua: `active_holder(pointer)` is the document of the Pending or Running job
// a unique-key pointer names, or nil (a stale pointer deleted); ARGV[1] the
// job key prefix, ARGV[2] and ARGV[3] the names of the active statuses.
extern const std::string_view kActiveHolderLua;

struct QueueWakes {
  std::optional<std::string> ns;
  std::string queue;
  std::vector<int64_t> times;
};
// Per (namespace, queue), no namespace first and then by bytes: the earliest
// run time once when it is due by `now`, then each distinct later time once.
std::vector<QueueWakes> batch_wake_times(const std::vector<Job>& jobs, int64_t now);

}  // namespace orvane::storage::redis_backend
