// Worker registry statements. Fixed texts are rendered once per dialect; the
// stale delete spells out one ? per id on SQLite and renders per call.
#include "core/storage/sql_common/worker_statements.hpp"

#include <vector>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

using detail::FixedText;
using T = ValueType;

namespace {

constexpr std::string_view kWorkersTable = "workers";

// Qualifies a column with the table name, so every statement here names its columns the same way.
Expr wcol(std::string_view c) { return col(kWorkersTable, c); }
// Holds a typed placeholder instead of a value, so the text around it can be kept and reused; each
// caller binds the id at the position this condition takes in its statement.
Cond id_slot() { return eq(wcol("worker_id"), slot(T::Text)); }

// The order here is the order of cells in each row workers_list returns, which list_workers hands
// to worker_from_row. Adding, dropping or moving a name must go together with that reader and
// kWorkerColumnCount.
std::vector<Expr> worker_columns() {
  std::vector<Expr> cols;
  for (std::string_view c :
       {"worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads",
        "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint", "namespace"}) {
    cols.push_back(wcol(c));
  }
  return cols;
}

}  // namespace

Statement worker_heartbeat_update(Dialect d, std::string_view worker_id, int64_t now_ms,
                                  const std::optional<std::string>& resource_health) {
  // The text outlives this call, so the lambda captures nothing and each value goes in through
  // bind.
  static const FixedText<> text([](Dialect d, size_t) {
    return Update(kWorkersTable)
        .set("last_heartbeat", slot(T::Int64))
        .set("resource_health", slot(T::Text))
        .where(id_slot())
        .render(d)
        ->sql;
  });
  // Binds follow the order of the slots in the text: the two SET values first, then the id of the
  // WHERE.
  return text.bind(d, {Value::int64(now_ms), Value::nullable_text(resource_health), Value::text(worker_id)});
}

Statement worker_status_read(Dialect d, std::string_view worker_id) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select(kWorkersTable, {wcol("status")}).where(id_slot()).limit(slot(T::Int64)).render(d).sql;
  });
  // The limit is a slot too and comes after the condition, so its 1 is bound last.
  return text.bind(d, {Value::text(worker_id), Value::int64(1)});
}

Statement worker_status_update(Dialect d, std::string_view worker_id, bool draining) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Update(kWorkersTable).set("status", slot(T::Text)).where(id_slot()).render(d)->sql;
  });
  // worker_heartbeat compares the stored status with exactly "draining", so this spelling and the
  // one in worker_drain_request must stay in step with it.
  return text.bind(d, {Value::text(draining ? "draining" : "active"), Value::text(worker_id)});
}

Statement worker_drain_request(Dialect d, std::string_view worker_id, std::optional<std::string_view> ns) {
  // Keeps two texts per dialect, picked by has_ns: 0 without a namespace, 1 with one.
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    return Update(kWorkersTable)
        .set("status", slot(T::Text))
        .where(id_slot() && detail::strict_namespace_slot(kWorkersTable, has_ns))
        .render(d)
        ->sql;
  });
  std::vector<Value> binds{Value::text("draining"), Value::text(worker_id)};
  // The bind count must match the chosen text: two values for variant 0, three for variant 1, the
  // namespace last.
  if (ns) binds.push_back(Value::text(*ns));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

Statement worker_delete(Dialect d, std::string_view worker_id) {
  static const FixedText<> text([](Dialect d, size_t) { return Delete(kWorkersTable).where(id_slot()).render(d).sql; });
  return text.bind(d, {Value::text(worker_id)});
}

Statement workers_stale(Dialect d, int64_t cutoff) {
  static const FixedText<> text([](Dialect d, size_t) {
    // Strictly below the cutoff, the complement of workers_live: with a cutoff of 1000, a
    // heartbeat of 999 is stale and one of 1000 is live.
    return Select(kWorkersTable, {wcol("worker_id")})
        .where(Cond::cmp(wcol("last_heartbeat"), CmpOp::Lt, slot(T::Int64)))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::int64(cutoff)});
}

// The length of the id list varies, so values are put in with val and rendered along with the
// text. reap_dead_workers returns before calling this when its scan found no ids.
Statement workers_delete_stale(Dialect d, std::span<const std::string> ids, int64_t cutoff) {
  Statement st = Delete(kWorkersTable)
                     .where(Cond::in_list(wcol("worker_id"), detail::text_list(ids)) &&
                            Cond::cmp(wcol("last_heartbeat"), CmpOp::Lt, val(Value::int64(cutoff))))
                     .render(d);
  // Appended after rendering; it adds no parameter, so the binds already in the statement still
  // line up.
  st.sql += " RETURNING " + quote_ident(d, "worker_id");
  return st;
}

Statement workers_live(Dialect d, int64_t cutoff) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select(kWorkersTable, {wcol("worker_id")})
        .where(Cond::cmp(wcol("last_heartbeat"), CmpOp::Ge, slot(T::Int64)))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::int64(cutoff)});
}

Statement workers_list(Dialect d, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    return Select(kWorkersTable, worker_columns())
        .where(detail::strict_namespace_slot(kWorkersTable, has_ns))
        .render(d)
        .sql;
  });
  // Stays empty for variant 0, whose text takes no value.
  std::vector<Value> binds;
  if (ns) binds.push_back(Value::text(*ns));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

}  // namespace orvane::storage::sql_common
