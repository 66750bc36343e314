// The five ways a job enters the PostgreSQL store: the bodies written once
// for both SQL backends (sql_common/enqueue_flow.hpp) on PostgreSQL's
// session, and PostgreSQL's own parts of them (enqueue_writes.hpp): the wake
// notification sent with each enqueue's last write, and the advisory lock of
// a debounce key.
// Thread-safety: as PostgresStorage.
#include <cstdint>

#include "core/records/job_id.hpp"
#include "core/records/new_job_row.hpp"
#include "core/storage/postgres/enqueue_writes.hpp"
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/postgres/wake_notify.hpp"
#include "core/storage/sql_common/enqueue_flow.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/tied_enqueue_flow.hpp"

namespace orvane::storage {

namespace postgres {

namespace {

// The advisory lock key of a debounced enqueue: 64-bit FNV-1a over
// "orvane:debounce:", the namespace when there is one, a 0x1F separator and
// the key, passed on with the same 64 bits as a signed number.
int64_t debounce_lock_key(const std::optional<std::string>& ns, std::string_view key) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  feed("orvane:debounce:");
  if (ns) feed(*ns);
  feed("\x1f");
  feed(key);
  return static_cast<int64_t>(hash);
}

}  // namespace

Status notify_jobs(Connection& conn, std::string_view channel, std::span<const Job> jobs) {
  auto st = notify_enqueued(channel, jobs);
  if (!st) return {};
  return run(conn, *st);
}

namespace {

// The job's row, its dependency rows, then its notification.
std::vector<sql_common::Statement> job_writes(std::string_view channel, const Job& job,
                                              std::span<const std::string> deps) {
  const auto topic = metadata_topic_subscription(job.notes);
  std::vector<sql_common::Statement> writes{sql_common::job_insert(kDialect, new_job_row(job, topic))};
  for (const std::string& dep : deps)
    writes.push_back(sql_common::dependency_insert(kDialect, new_job_id(), job.id, dep));
  if (auto st = notify_enqueued(channel, {&job, 1})) writes.push_back(std::move(*st));
  return writes;
}

// The 50-row inserts, every dependency row, then the notification.
std::vector<sql_common::Statement> batch_writes(std::string_view channel, std::span<const sql_common::JobRow> rows,
                                                std::span<const sql_common::BuiltJob> built) {
  std::vector<sql_common::Statement> writes;
  for (sql_common::StatementBatch& chunk : sql_common::job_insert_batch(kDialect, rows)) {
    for (sql_common::Statement& st : chunk.statements) writes.push_back(std::move(st));
  }
  for (const sql_common::BuiltJob& b : built) {
    for (const std::string& dep : b.deps) {
      writes.push_back(sql_common::dependency_insert(kDialect, new_job_id(), b.job.id, dep));
    }
  }
  std::vector<Job> jobs;
  jobs.reserve(built.size());
  for (const sql_common::BuiltJob& b : built) jobs.push_back(b.job);
  if (auto st = notify_enqueued(channel, jobs)) writes.push_back(std::move(*st));
  return writes;
}

}  // namespace

Status insert_and_notify(Connection& conn, std::string_view channel, const sql_common::BuiltJob& b) {
  auto n = conn.execute_all(job_writes(channel, b.job, b.deps));
  ORVANE_TRY(n);
  return {};
}

Status insert_alone_and_notify(Connection& conn, std::string_view channel, const Job& job) {
  return conn.execute_all_in_own_transaction(job_writes(channel, job, {}));
}

Status insert_batch_and_notify(Connection& conn, std::string_view channel, std::span<const sql_common::JobRow> rows,
                               std::span<const sql_common::BuiltJob> built) {
  auto n = conn.execute_all(batch_writes(channel, rows, built));
  ORVANE_TRY(n);
  return {};
}

Status insert_batch_alone_and_notify(Connection& conn, std::string_view channel,
                                     std::span<const sql_common::JobRow> rows,
                                     std::span<const sql_common::BuiltJob> built) {
  return conn.execute_all_in_own_transaction(batch_writes(channel, rows, built));
}

Status debounce_lock(Connection& conn, const std::optional<std::string>& ns, std::string_view key) {
  return run(conn, sql_common::Statement{"SELECT pg_advisory_xact_lock($1)",
                                         {sql_common::Value::int64(debounce_lock_key(ns, key))}});
}

}  // namespace postgres

}  // namespace orvane::storage
