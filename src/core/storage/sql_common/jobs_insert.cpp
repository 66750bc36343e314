// Job row INSERTs. A single row's text depends only on which optional values
// it holds (its shape): each shape's text is rendered once per dialect and
// kept, and a row then costs its bound values alone. The multi-row
// PostgreSQL chunks render per call. Safe from any thread.
#include "core/storage/sql_common/jobs_insert.hpp"

#include <algorithm>
#include <cstdint>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/insert_shapes.hpp"

namespace orvane::storage::sql_common {
namespace {

using detail::InsertShapes;

// Turns job rows into INSERTs along two paths. job_insert lines up one value per column, and the
// shapes from single_row pick the kept text that fits the optional values present.
// job_insert_batch cuts a list into chunks for job_insert_chunk, which on SQLite repeats
// job_insert per row and on PostgreSQL renders one statement from columns() and cells(). The
// column order is therefore spelled out four times, in columns(), cells(), single_row() and
// job_insert, and a column added or moved in one must change in all four.
const std::vector<std::string>& columns() {
  static const std::vector<std::string> kColumns = {
      "id",         "queue",        "task_name",         "payload",      "status",        "priority",
      "created_at", "scheduled_at", "retry_count",       "max_retries",  "timeout_ms",    "unique_key",
      "metadata",   "notes",        "cancel_requested",  "expires_at",   "result_ttl_ms", "namespace",
      "has_deps",   "topic",        "subscription_name", "debounce_key", "enqueued_by",
  };
  return kColumns;
}

// One row of the multi-row INSERT, in the order of columns(). Empty optionals still take up a
// cell, because the rows of one INSERT share a column list and need the same number of entries.
// Neighbours of one type, such as retry_count and max_retries, could be swapped without a type
// error, so check the order by name.
std::vector<Cell> cells(const JobRow& r) {
  return {
      Cell::of(Value::text(r.id)),
      Cell::of(Value::text(r.queue)),
      Cell::of(Value::text(r.task_name)),
      Cell::of(Value::bytes(r.payload)),
      Cell::of(Value::int32(r.status)),
      Cell::of(Value::int32(r.priority)),
      Cell::of(Value::int64(r.created_at)),
      Cell::of(Value::int64(r.scheduled_at)),
      Cell::of(Value::int32(r.retry_count)),
      Cell::of(Value::int32(r.max_retries)),
      Cell::of(Value::int64(r.timeout_ms)),
      opt_text_cell(r.unique_key),
      opt_text_cell(r.metadata),
      opt_text_cell(r.notes),
      Cell::of(Value::int32(0)),
      opt_int64_cell(r.expires_at),
      opt_int64_cell(r.result_ttl_ms),
      opt_text_cell(r.namespace_),
      Cell::of(Value::boolean(r.has_deps)),
      opt_text_cell(r.topic),
      opt_text_cell(r.subscription_name),
      opt_text_cell(r.debounce_key),
      opt_text_cell(r.enqueued_by),
  };
}

using T = ValueType;

// The trailing true marks a column whose value may be absent. Ten columns carry it, the same ten
// that job_insert passes through opt, so up to 1024 shapes can occur. Keep the flags, the types
// and the values in job_insert in step. The static is built once, on first use, which the language
// makes safe between threads.
const InsertShapes& single_row() {
  static const InsertShapes kShapes("jobs", {
                                                {"id", T::Text},
                                                {"queue", T::Text},
                                                {"task_name", T::Text},
                                                {"payload", T::Bytes},
                                                {"status", T::Int32},
                                                {"priority", T::Int32},
                                                {"created_at", T::Int64},
                                                {"scheduled_at", T::Int64},
                                                {"retry_count", T::Int32},
                                                {"max_retries", T::Int32},
                                                {"timeout_ms", T::Int64},
                                                {"unique_key", T::Text, true},
                                                {"metadata", T::Text, true},
                                                {"notes", T::Text, true},
                                                {"cancel_requested", T::Int32},
                                                {"expires_at", T::Int64, true},
                                                {"result_ttl_ms", T::Int64, true},
                                                {"namespace", T::Text, true},
                                                {"has_deps", T::Bool},
                                                {"topic", T::Text, true},
                                                {"subscription_name", T::Text, true},
                                                {"debounce_key", T::Text, true},
                                                {"enqueued_by", T::Text, true},
                                            });
  return kShapes;
}

// Only presence counts: an empty string that is present remains a value and is not treated as
// absent.
std::optional<Value> opt(std::optional<std::string_view> v) {
  return v ? std::optional<Value>(Value::text(*v)) : std::nullopt;
}

// Tests presence, not the number, so an expires_at of 0 is still written.
std::optional<Value> opt(std::optional<int64_t> v) { return v ? std::optional<Value>(Value::int64(*v)) : std::nullopt; }

}  // namespace

// The array has one entry per column, and its empty entries select the shape. A row with only
// unique_key and namespace set among its optionals has 13 fixed values and 2 optional ones, so 15
// of the 23 entries are present.
Statement job_insert(Dialect d, const JobRow& r) {
  std::optional<Value> values[] = {Value::text(r.id),
                                   Value::text(r.queue),
                                   Value::text(r.task_name),
                                   Value::bytes(r.payload),
                                   Value::int32(r.status),
                                   Value::int32(r.priority),
                                   Value::int64(r.created_at),
                                   Value::int64(r.scheduled_at),
                                   Value::int32(r.retry_count),
                                   Value::int32(r.max_retries),
                                   Value::int64(r.timeout_ms),
                                   opt(r.unique_key),
                                   opt(r.metadata),
                                   opt(r.notes),
                                   Value::int32(0),
                                   opt(r.expires_at),
                                   opt(r.result_ttl_ms),
                                   opt(r.namespace_),
                                   Value::boolean(r.has_deps),
                                   opt(r.topic),
                                   opt(r.subscription_name),
                                   opt(r.debounce_key),
                                   opt(r.enqueued_by)};
  return single_row().bind(d, values);
}

// Does not check the chunk size itself; job_insert_batch keeps it between 1 and kJobInsertChunk,
// and a direct caller has to do the same.
StatementBatch job_insert_chunk(Dialect d, std::span<const JobRow> rows) {
  StatementBatch out;
  if (d == Dialect::Sqlite) {
    // A multi-row INSERT stores all its rows or none. Separate statements need the savepoint to be
    // undone as one unit when a later row fails.
    out.savepoint = true;
    out.statements.reserve(rows.size());
    for (const JobRow& r : rows) out.statements.push_back(job_insert(d, r));
    return out;
  }
  // A full chunk binds at most 50 * 23 = 1150 values, far below the 65535 parameters PostgreSQL
  // accepts in one statement.
  Insert ins("jobs", columns());
  for (const JobRow& r : rows) ins.row(cells(r));
  out.statements.push_back(ins.render_one(d));
  return out;
}

std::vector<StatementBatch> job_insert_batch(Dialect d, std::span<const JobRow> rows) {
  std::vector<StatementBatch> out;
  // With 120 rows, i takes 0, 50 and 100 and the chunks hold 50, 50 and 20 rows. The loop
  // condition keeps i below the size, so the unsigned subtraction cannot wrap.
  for (size_t i = 0; i < rows.size(); i += kJobInsertChunk) {
    out.push_back(job_insert_chunk(d, rows.subspan(i, std::min(kJobInsertChunk, rows.size() - i))));
  }
  return out;
}

}  // namespace orvane::storage::sql_common
