// Statements on `replay_history`, rendered per call (an absent value changes
// the SQLite column list; SQLite expands lists).
#include "core/storage/sql_common/replay_history_statements.hpp"

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {

namespace {

constexpr std::string_view kTable = "replay_history";

Expr c(std::string_view column) { return col(kTable, column); }

Cell opt_text(const std::optional<std::string>& v) {
  return Cell::optional(v ? std::optional<Value>(Value::text(*v)) : std::nullopt);
}

Cell opt_bytes(const std::optional<std::vector<uint8_t>>& v) {
  return Cell::optional(v ? std::optional<Value>(Value::bytes(std::span<const uint8_t>(*v))) : std::nullopt);
}

}  // namespace

Statement replay_history_insert(Dialect d, const ReplayHistoryEntry& row) {
  return Insert(kTable, {"id", "original_job_id", "replay_job_id", "replayed_at", "original_result", "replay_result",
                         "original_error", "replay_error"})
      .row({Cell::of(Value::text(row.id)), Cell::of(Value::text(row.original_job_id)),
            Cell::of(Value::text(row.replay_job_id)), Cell::of(Value::int64(row.replayed_at)),
            opt_bytes(row.original_result), opt_bytes(row.replay_result), opt_text(row.original_error),
            opt_text(row.replay_error)})
      .render_one(d);
}

Statement replay_history_by_original(Dialect d, std::string_view original_job_id) {
  return Select(kTable, {c("id"), c("original_job_id"), c("replay_job_id"), c("replayed_at"), c("original_result"),
                         c("replay_result"), c("original_error"), c("replay_error")})
      .where(eq(c("original_job_id"), val(Value::text(original_job_id))))
      .order_by({desc(c("replayed_at"))})
      .render(d);
}

Statement replay_history_delete_by_originals(Dialect d, std::vector<std::string> original_job_ids) {
  return Delete(kTable)
      .where(Cond::in_list(c("original_job_id"), Value::text_list(std::move(original_job_ids))))
      .render(d);
}

}  // namespace orvane::storage::sql_common
