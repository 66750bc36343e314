// Dead-letter auto-retry on SQLite: the candidate scan of the maintenance tick
// and the re-creation of one entry's job. The entry is read outside any
// transaction; its new job is inserted and the entry deleted in one deferred
// transaction, and a delete that finds nothing (a concurrent retry or delete
// won) rolls the insert back, so an entry becomes at most one job.
// Thread-safety: as SqliteStorage.
#include "core/storage/sql_common/dead_letter_reads.hpp"
#include "core/storage/sql_common/dead_letter_rows.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage {

namespace {

// Both methods render their SQL before they ask for a connection, and every error comes back
// through the Result. The scan applies the limits on age, retry count, queue and shedding; the
// retry checks only the id and, when given, the namespace, so a caller that must respect those
// limits has to take its ids from the scan.
constexpr std::string_view kDead = "dead_letter";

}  // namespace

Result<std::vector<DeadJobEntry>> SqliteStorage::dlq_retry_candidates(int64_t cutoff, uint32_t max_retries,
                                                                       const std::optional<std::string>& ns,
                                                                       const std::vector<std::string>& queues,
                                                                       int64_t limit) const {
  // No namespace here means entries whose namespace is NULL, not entries of every namespace;
  // retry_dead differs, since there an absent `ns` skips the check.
  const Cond ns_cond =
      ns ? sc::eq(col(kDead, "namespace"), val(Value::text(*ns))) : Cond::is_null(col(kDead, "namespace"));
  // The cutoff is inclusive and the retry count strict: with max_retries 3, entries retried 0, 1
  // or 2 times qualify, and with 0 none do. Oldest failures come first, so when `limit` cuts the
  // list, the newest wait for a later scan.
  const Statement st = sc::Select(kDead, sc::dead_letter_summary_columns())
                           .where(Cond::cmp(col(kDead, "failed_at"), CmpOp::Le, val(Value::int64(cutoff))) &&
                                  Cond::cmp(col(kDead, "dlq_retry_count"), CmpOp::Lt,
                                            val(Value::int64(int64_t{max_retries}))) &&
                                  Cond::in_list(col(kDead, "queue"), Value::text_list(queues)) &&
                                  sc::eq(col(kDead, "shed"), val(Value::boolean(false))) && ns_cond)
                           .order_by({sc::asc(col(kDead, "failed_at"))})
                           .limit(limit)
                           .render(kDialect);
  return with_connection([&](Connection& conn) -> Result<std::vector<DeadJobEntry>> {
    auto rows = conn.query(st);
    ORVANE_TRY(rows);
    std::vector<DeadJobEntry> out;
    out.reserve(rows->size());
    for (const sqlite::Row& r : *rows) out.push_back(sc::dead_entry_from_row(r));
    return out;
  });
}

Result<std::string> SqliteStorage::retry_dead(std::string_view id, const std::optional<std::string>& ns) const {
  std::vector<sc::Expr> columns;
  // The order is a contract: the row is read below by position, from queue at 0 to enqueued_by at
  // 14. Add a column at the end, or renumber the reads.
  for (std::string_view c : {"queue", "task_name", "payload", "metadata", "notes", "priority", "max_retries",
                             "timeout_ms", "result_ttl_ms", "namespace", "dlq_retry_count", "origin_job_id",
                             "original_job_id", "job_metadata", "enqueued_by"})
    columns.push_back(col(kDead, c));
  const Statement read = sc::Select(kDead, std::move(columns))
                             .where(sc::eq(col(kDead, "id"), val(Value::text(id))))
                             .limit(1)
                             .render(kDialect);
  return with_connection([&](Connection& conn) -> Result<std::string> {
    auto row = conn.query_one(read);
    ORVANE_TRY(row);
    if (!*row) return fail(CoreError::job_not_found(std::string(id)));
    const sqlite::Row& r = **row;
    const auto entry_ns = r.opt_text(9);
    // An entry of another namespace, or of none, gets the same error as a missing id, so the
    // caller cannot tell that it exists.
    if (ns && entry_ns != ns) return fail(CoreError::job_not_found(std::string(id)));

    NewJob n;
    n.queue = r.text(0);
    n.task_name = r.text(1);
    n.payload = r.blob(2);
    const auto job_metadata = r.opt_text(13);
    // An entry without an origin_job_id counts its original_job_id as the origin.
    const std::string origin = r.opt_text(11).value_or(r.text(12));
    // The job_metadata column wins over metadata, which is used only when the former is NULL.
    n.metadata = sc::dead_letter_retry_metadata(job_metadata ? job_metadata : r.opt_text(3), r.int32(10), origin);
    n.notes = r.opt_text(4);
    n.priority = r.int32(5);
    n.max_retries = r.int32(6);
    n.timeout_ms = r.int64(7);
    n.result_ttl_ms = r.opt_int64(8);
    n.namespace_ = entry_ns;
    n.enqueued_by = r.opt_text(14);
    // The new job is scheduled for the present moment; no earlier schedule is carried over.
    n.scheduled_at = now_ms();
    Job job = Job::create(std::move(n));

    const Statement del =
        sc::Delete(kDead).where(sc::eq(col(kDead, "id"), val(Value::text(id)))).render(kDialect);
    // A deferred BEGIN takes no lock; the insert takes the write lock, so no other writer can
    // commit between it and the delete, whose row count then settles who won the entry.
    auto done = sqlite::run_in_transaction(conn, sqlite::Begin::Deferred, [&](Connection& c) -> Status {
      ORVANE_TRY(sqlite::insert_job(c, job, {}));
      auto gone = c.execute(del);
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
