// Statements on `replay_history`, rendered per call (an absent value changes
// the SQLite column list; SQLite expands lists).
#include "core/storage/sql_common/replay_history_statements.hpp"

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {

namespace {

// Builds the insert, the lookup and the bulk delete of replay rows. The lookup and the delete both
// match on original_job_id, so a job's id finds the replays made of it, not the replay that
// created it.
constexpr std::string_view kReplayTable = "replay_history";

Expr replay_col(std::string_view column) { return col(kReplayTable, column); }

}  // namespace

Statement replay_history_insert(Dialect d, const ReplayHistoryEntry& row) {
  // Cells pair with column names by position, so both lists must change together. With only
  // replay_error absent, SQLite gets seven columns, while PostgreSQL still gets eight, the last as
  // DEFAULT.
  return Insert(kReplayTable, {"id", "original_job_id", "replay_job_id", "replayed_at", "original_result",
                               "replay_result", "original_error", "replay_error"})
      .row({Cell::of(Value::text(row.id)), Cell::of(Value::text(row.original_job_id)),
            Cell::of(Value::text(row.replay_job_id)), Cell::of(Value::int64(row.replayed_at)),
            opt_bytes_cell(row.original_result), opt_bytes_cell(row.replay_result), opt_text_cell(row.original_error),
            opt_text_cell(row.replay_error)})
      .render_one(d);
}

Statement replay_history_by_original(Dialect d, std::string_view original_job_id) {
  // replay_entry_from_row reads by index (3 as an integer, 4 and 5 as blobs), so a reordered list
  // would fill the wrong fields.
  return Select(kReplayTable, {replay_col("id"), replay_col("original_job_id"), replay_col("replay_job_id"),
                               replay_col("replayed_at"), replay_col("original_result"), replay_col("replay_result"),
                               replay_col("original_error"), replay_col("replay_error")})
      .where(eq(replay_col("original_job_id"), val(Value::text(original_job_id))))
      .order_by({desc(replay_col("replayed_at"))})
      .render(d);
}

Statement replay_history_delete_by_originals(Dialect d, std::vector<std::string> original_job_ids) {
  // Removes every replay of each listed job, however many rows that is.
  return Delete(kReplayTable)
      .where(Cond::in_list(replay_col("original_job_id"), Value::text_list(std::move(original_job_ids))))
      .render(d);
}

}  // namespace orvane::storage::sql_common
