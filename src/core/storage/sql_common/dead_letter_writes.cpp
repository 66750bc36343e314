// The dead_letter insert; renders per call since the SQLite column list
// depends on which optional values are present.
#include "core/storage/sql_common/dead_letter_writes.hpp"

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {
namespace {

constexpr std::string_view kDeadLetterTable = "dead_letter";

}  // namespace

// Names and cells are matched by position, 22 of each, so a new column needs both at the same
// place. The read lists leave out topic, subscription_name and shed, so their indexes differ:
// counted from 0, origin_job_id is 19 here but 16 in dead_letter_retry_columns.
Statement dead_letter_insert(Dialect d, const DeadLetterRow& r) {
  Insert ins(kDeadLetterTable,
             {"id",          "original_job_id", "queue",        "task_name",       "payload",  "error",
              "retry_count", "failed_at",       "metadata",     "notes",           "priority", "max_retries",
              "timeout_ms",  "result_ttl_ms",   "namespace",    "dlq_retry_count", "topic",    "subscription_name",
              "shed",        "origin_job_id",   "job_metadata", "enqueued_by"});
  // The payload is bound as bytes, not text, which agrees with the blob reader that
  // dead_letter_retry_job uses for it.
  ins.row({Cell::of(Value::text(r.id)),
           Cell::of(Value::text(r.original_job_id)),
           Cell::of(Value::text(r.queue)),
           Cell::of(Value::text(r.task_name)),
           Cell::of(Value::bytes(r.payload)),
           opt_text_cell(r.error),
           Cell::of(Value::int32(r.retry_count)),
           Cell::of(Value::int64(r.failed_at)),
           opt_text_cell(r.metadata),
           opt_text_cell(r.notes),
           Cell::of(Value::int32(r.priority)),
           Cell::of(Value::int32(r.max_retries)),
           Cell::of(Value::int64(r.timeout_ms)),
           Cell::optional(r.result_ttl_ms ? std::optional<Value>(Value::int64(*r.result_ttl_ms)) : std::nullopt),
           opt_text_cell(r.ns),
           Cell::of(Value::int32(r.dlq_retry_count)),
           opt_text_cell(r.topic),
           opt_text_cell(r.subscription_name),
           Cell::of(Value::boolean(r.shed)),
           opt_text_cell(r.origin_job_id),
           opt_text_cell(r.job_metadata),
           opt_text_cell(r.enqueued_by)});
  return ins.render_one(d);
}

// Fits the id batches that the trim, purge and time-to-live selections return; the size of the
// list is up to the caller.
Statement dead_letter_delete_ids(Dialect d, std::vector<std::string> ids) {
  return Delete(kDeadLetterTable)
      .where(Cond::in_list(col(kDeadLetterTable, "id"), Value::text_list(std::move(ids))))
      .render(d);
}

// The changed-row count carries the outcome: retry_dead_on takes 0 to mean that another retry or
// delete got the entry first, and fails so that its new job is rolled back.
Statement dead_letter_delete_by_id(Dialect d, std::string_view id) {
  return Delete(kDeadLetterTable).where(eq(col(kDeadLetterTable, "id"), val(Value::text(id)))).render(d);
}

Statement dead_letter_delete_filtered(Dialect d, DeadLetterKey key, std::string_view value,
                                      std::optional<std::string_view> ns) {
  // Set from the start, so the dereference at the end always has a value; it is an optional only
  // because and_into extends one.
  std::optional<Cond> where =
      eq(col(kDeadLetterTable, key == DeadLetterKey::Id ? "id" : "task_name"), val(Value::text(value)));
  // Without a namespace the delete reaches matching entries in all of them, so purge_dead_by_task
  // then clears the task everywhere. With one, entries whose namespace is NULL stay.
  if (ns) and_into(where, eq(col(kDeadLetterTable, "namespace"), val(Value::text(*ns))));
  return Delete(kDeadLetterTable).where(std::move(*where)).render(d);
}

}  // namespace orvane::storage::sql_common
