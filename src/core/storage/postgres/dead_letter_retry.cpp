// Dead-letter auto-retry on PostgreSQL: the candidate scan of the maintenance
// tick and the re-creation of one entry's job. The entry is read outside any
// transaction; its new job is inserted and the entry deleted in one
// transaction, and a delete that finds nothing (a concurrent retry or delete
// won) rolls the insert back, so an entry becomes at most one job.
// Thread-safety: as PostgresStorage.
#include "core/storage/clock.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/sql_common/dead_letter_reads.hpp"
#include "core/storage/sql_common/dead_letter_rows.hpp"
#include "core/storage/sql_common/row_readers.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;

Result<std::vector<DeadJobEntry>> PostgresStorage::dlq_retry_candidates(int64_t cutoff, uint32_t max_retries,
                                                                         const std::optional<std::string>& ns,
                                                                         const std::vector<std::string>& queues,
                                                                         int64_t limit) const {
  const sc::Statement st =
      sc::dlq_retry_candidates_select(kDialect, cutoff, max_retries, postgres::ns_view(ns), queues, limit);
  return with_connection([&](Connection& conn) -> Result<std::vector<DeadJobEntry>> {
    auto rows = conn.query(st);
    ORVANE_TRY(rows);
    std::vector<DeadJobEntry> out;
    out.reserve(rows->size());
    for (const postgres::Row& r : *rows) out.push_back(sc::dead_entry_from_row(r));
    return out;
  });
}

Result<std::string> PostgresStorage::retry_dead(std::string_view id, const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<std::string> {
    auto row = conn.query_one(sc::dead_letter_retry_source(kDialect, id));
    ORVANE_TRY(row);
    if (!*row) return fail(CoreError::job_not_found(std::string(id)));
    const postgres::Row& r = **row;
    const auto entry_ns = r.opt_text(9);
    if (ns && entry_ns != ns) return fail(CoreError::job_not_found(std::string(id)));

    NewJob n;
    n.queue = r.text(0);
    n.task_name = r.text(1);
    n.payload = r.blob(2);
    const auto job_metadata = r.opt_text(13);
    const std::string origin = r.opt_text(11).value_or(r.text(12));
    n.metadata = sc::dead_letter_retry_metadata(job_metadata ? job_metadata : r.opt_text(3), r.int32(10), origin);
    n.notes = r.opt_text(4);
    n.priority = r.int32(5);
    n.max_retries = r.int32(6);
    n.timeout_ms = r.int64(7);
    n.result_ttl_ms = r.opt_int64(8);
    n.namespace_ = entry_ns;
    n.enqueued_by = r.opt_text(14);
    n.scheduled_at = now_ms();
    Job job = Job::create(std::move(n));

    auto done = postgres::run_in_transaction(conn, [&](Connection& c) -> Status {
      ORVANE_TRY(postgres::insert_job(c, job, {}));
      auto gone = c.execute(sc::dead_letter_delete(kDialect, id));
      ORVANE_TRY(gone);
      // Another caller retried or deleted the entry since it was read.
      if (*gone == 0) return fail(CoreError::job_not_found(std::string(id)));
      return {};
    });
    ORVANE_TRY(done);
    return job.id;
  });
}

}  // namespace orvane::storage
