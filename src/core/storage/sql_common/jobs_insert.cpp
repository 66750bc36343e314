// Job row INSERTs. The text depends on which optional values are present, so
// it renders per call. Safe from any thread.
#include "core/storage/sql_common/jobs_insert.hpp"

#include <algorithm>

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {
namespace {

const std::vector<std::string>& columns() {
  static const std::vector<std::string> kColumns = {
      "id",         "queue",        "task_name",         "payload",      "status",        "priority",
      "created_at", "scheduled_at", "retry_count",       "max_retries",  "timeout_ms",    "unique_key",
      "metadata",   "notes",        "cancel_requested",  "expires_at",   "result_ttl_ms", "namespace",
      "has_deps",   "topic",        "subscription_name", "debounce_key", "enqueued_by",
  };
  return kColumns;
}

Cell opt_text(std::optional<std::string_view> v) {
  return Cell::optional(v ? std::optional<Value>(Value::text(*v)) : std::nullopt);
}

Cell opt_int64(std::optional<int64_t> v) {
  return Cell::optional(v ? std::optional<Value>(Value::int64(*v)) : std::nullopt);
}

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
      opt_text(r.unique_key),
      opt_text(r.metadata),
      opt_text(r.notes),
      Cell::of(Value::int32(0)),
      opt_int64(r.expires_at),
      opt_int64(r.result_ttl_ms),
      opt_text(r.namespace_),
      Cell::of(Value::boolean(r.has_deps)),
      opt_text(r.topic),
      opt_text(r.subscription_name),
      opt_text(r.debounce_key),
      opt_text(r.enqueued_by),
  };
}

}  // namespace

Statement job_insert(Dialect d, const JobRow& row) { return Insert("jobs", columns()).row(cells(row)).render_one(d); }

std::vector<StatementBatch> job_insert_batch(Dialect d, std::span<const JobRow> rows) {
  std::vector<StatementBatch> out;
  for (size_t i = 0; i < rows.size(); i += kJobInsertChunk) {
    Insert ins("jobs", columns());
    for (const JobRow& r : rows.subspan(i, std::min(kJobInsertChunk, rows.size() - i))) {
      ins.row(cells(r));
    }
    out.push_back(ins.render(d));
  }
  return out;
}

}  // namespace orvane::storage::sql_common
