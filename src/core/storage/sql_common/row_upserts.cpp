// Upsert rows of the operations and topic tables. Their texts depend on which
// optional values are present, so they render per call. Safe from any thread.
#include "core/storage/sql_common/row_upserts.hpp"

#include <vector>

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {
namespace {

// Builds the writes for worker registrations, locks and dashboard settings. For workers, this list
// and worker_values run in parallel: worker_insert pairs them for the row, and worker_upsert walks
// them again for the conflict assignments. A new column therefore needs the same position in both,
// and in worker_from_row, which reads by index. Each call builds its own values, so a statement
// can move them out freely.
const std::vector<std::string> kWorkerColumns = {
    "worker_id",  "last_heartbeat", "queues", "status",    "tags", "resources",   "resource_health",      "threads",
    "started_at", "hostname",       "pid",    "pool_type", "sdk",  "sdk_version", "registry_fingerprint", "namespace",
};

// The worker's values in column order; empty entries are absent optionals.
std::vector<std::pair<std::optional<Value>, bool>> worker_values(const WorkerRow& r) {
  // The flag says whether the column may be absent, not whether this row has a value. Entries
  // marked false must always hold one, because worker_insert dereferences them unchecked.
  return {
      {Value::text(r.worker_id), false},
      {Value::int64(r.last_heartbeat), false},
      {Value::text(r.queues), false},
      {Value::text(r.status), false},
      {opt_text(r.tags), true},
      {opt_text(r.resources), true},
      {opt_text(r.resource_health), true},
      {Value::int32(r.threads), false},
      {opt_int64(r.started_at), true},
      {opt_text(r.hostname), true},
      {opt_int32(r.pid), true},
      {opt_text(r.pool_type), true},
      {opt_text(r.sdk), true},
      {opt_text(r.sdk_version), true},
      {opt_text(r.registry_fingerprint), true},
      {opt_text(r.ns), true},
  };
}

Insert worker_insert(const WorkerRow& r) {
  std::vector<Cell> cells;
  for (auto& [v, optional] : worker_values(r)) {
    // The choice goes by the flag, so an absent pid still takes its slot as an optional cell and
    // later values stay under their own columns.
    cells.push_back(optional ? Cell::optional(std::move(v)) : Cell::of(std::move(*v)));
  }
  return Insert("workers", kWorkerColumns).row(std::move(cells));
}

}  // namespace

Statement worker_upsert(const WorkerRow& r) {
  std::vector<Assignment> set;
  size_t i = 0;
  for (auto& [v, optional] : worker_values(r)) {
    std::optional<Expr> e;
    if (v) e = val(std::move(*v));
    // The index advances for an absent value too. Without tags, slot 4 becomes an assignment with
    // no expression, and resources still pairs with slot 5.
    set.push_back({kWorkerColumns[i++], std::move(e)});
  }
  // worker_insert calls worker_values afresh, so the values already moved into `set` are not
  // missing from the row.
  return worker_insert(r).on_conflict_do_update({"worker_id"}, std::move(set)).render_one(Dialect::Postgres);
}

Statement worker_replace(const WorkerRow& r) { return worker_insert(r).replace().render_one(Dialect::Sqlite); }

Statement worker_registration(Dialect d, const WorkerRow& r) {
  return d == Dialect::Postgres ? worker_upsert(r) : worker_replace(r);
}

Statement lock_insert_if_absent(std::string_view lock_name, std::string_view owner_id, int64_t acquired_at,
                                int64_t expires_at) {
  // The conflict is on the name alone: an existing row blocks the insert even when its expires_at
  // has passed, and keeps its owner and times.
  return Insert("distributed_locks", {"lock_name", "owner_id", "acquired_at", "expires_at"})
      .row({Cell::of(Value::text(lock_name)), Cell::of(Value::text(owner_id)), Cell::of(Value::int64(acquired_at)),
            Cell::of(Value::int64(expires_at))})
      .on_conflict_do_nothing({"lock_name"})
      .render_one(Dialect::Postgres);
}

namespace {

// The one row shape behind both setting inserts, so they cannot drift apart in columns.
Insert setting_row(std::string_view key, std::string_view value, int64_t updated_at) {
  return Insert("dashboard_settings", {"key", "value", "updated_at"})
      .row({Cell::of(Value::text(key)), Cell::of(Value::text(value)), Cell::of(Value::int64(updated_at))});
}

}  // namespace

Statement setting_upsert(Dialect d, std::string_view key, std::string_view value, int64_t updated_at) {
  return setting_row(key, value, updated_at)
      .on_conflict_do_update({"key"},
                             {{"value", val(Value::text(value))}, {"updated_at", val(Value::int64(updated_at))}})
      .render_one(d);
}

Statement setting_insert_if_absent(Dialect d, std::string_view key, std::string_view value, int64_t updated_at) {
  return setting_row(key, value, updated_at).on_conflict_do_nothing().render_one(d);
}

}  // namespace orvane::storage::sql_common
