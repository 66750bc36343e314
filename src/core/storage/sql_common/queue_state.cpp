// queue_state statements; each text has two shapes (namespace or none),
// rendered once per dialect. Safe from any thread.
#include "core/storage/sql_common/queue_state.hpp"

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

using detail::FixedText;
using T = ValueType;

namespace {

constexpr std::string_view kQueueStateTable = "queue_state";

Expr qcol(std::string_view c) { return col(kQueueStateTable, c); }

// `has_ns` is the shape index, 0 or 1; only shape 1 has a namespace slot to bind.
Cond queue_ns_filter(size_t has_ns) { return detail::strict_namespace_slot(kQueueStateTable, has_ns); }
// The namespace slot comes before the queue slot; `ns_then` must list its values in the same
// order.
Cond ns_and_queue(size_t has_ns) { return queue_ns_filter(has_ns) && eq(qcol("queue_name"), slot(T::Text)); }

// Binds for a WHERE whose optional namespace slot comes first: namespace "a" and last value "q"
// give {"a", "q"}, no namespace gives {"q"}.
std::vector<Value> ns_then(std::optional<std::string_view> ns, Value last) {
  std::vector<Value> binds;
  if (ns) binds.push_back(Value::text(*ns));
  binds.push_back(std::move(last));
  return binds;
}

}  // namespace

// Inserts the row already paused. The namespace cell is present even without a namespace, so the
// row always has one cell per named column.
Statement queue_state_insert(Dialect d, std::string_view queue, int64_t paused_at, std::optional<std::string_view> ns) {
  std::optional<Value> ns_value;
  if (ns) ns_value = Value::text(*ns);
  return Insert(kQueueStateTable, {"queue_name", "paused", "paused_at", "namespace"})
      .row({Cell::of(Value::text(queue)), Cell::of(Value::boolean(true)), Cell::of(Value::int64(paused_at)),
            Cell::optional(std::move(ns_value))})
      .render_one(d);
}

Statement update_queue_paused(Dialect d, std::string_view queue, int64_t now_ms, std::optional<std::string_view> ns) {
  // Built on the first call and reused after it, so the lambda may depend only on dialect and
  // shape; the call's own values go in through `bind`.
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    return Update(kQueueStateTable)
        .set("paused", slot(T::Bool))
        .set("paused_at", slot(T::Int64))
        .where(ns_and_queue(has_ns))
        .render(d)
        ->sql;
  });
  // SET slots precede WHERE slots, so with time 5, namespace "a" and queue "q" the binds are
  // {true, 5, "a", "q"} with shape 1, and without a namespace {true, 5, "q"} with shape 0.
  std::vector<Value> binds{Value::boolean(true), Value::int64(now_ms)};
  for (Value& v : ns_then(ns, Value::text(queue))) binds.push_back(std::move(v));
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// Removes the row itself instead of clearing its flag, so `paused_queue_names` no longer finds the
// queue.
Statement delete_queue_state(Dialect d, std::string_view queue, std::optional<std::string_view> ns) {
  static const FixedText<2> text(
      [](Dialect d, size_t has_ns) { return Delete(kQueueStateTable).where(ns_and_queue(has_ns)).render(d).sql; });
  return text.bind(d, ns ? 1 : 0, ns_then(ns, Value::text(queue)));
}

Statement paused_queue_names(Dialect d, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    return Select(kQueueStateTable, {qcol("queue_name")})
        .where(queue_ns_filter(has_ns) && eq(qcol("paused"), slot(T::Bool)))
        .render(d)
        .sql;
  });
  // The flag is a bound value too, and its slot follows the namespace's, so `true` goes last.
  return text.bind(d, ns ? 1 : 0, ns_then(ns, Value::boolean(true)));
}

}  // namespace orvane::storage::sql_common
