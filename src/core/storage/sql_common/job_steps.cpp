// job_steps statements. Safe from any thread.
#include "core/storage/sql_common/job_steps.hpp"

#include <algorithm>

#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

using detail::FixedText;
using T = ValueType;

namespace {

// Builds the SQL that records the steps of a job, reads them back and deletes them. new_step_row
// fills a row and step_insert renders its INSERT on each call. The remaining functions keep their
// text in a function-local static FixedText and supply fresh values per call. Those values must
// follow the order of the slots in the text: job id first, further conditions next, a limit last.
constexpr std::string_view kStepsTable = "job_steps";

Expr step_col(std::string_view c) { return col(kStepsTable, c); }
Cond job_is_slot() { return eq(step_col("job_id"), slot(T::Text)); }

// An empty optional stays empty, so the cell is written as absent and not as an empty string. The
// flag picks the bound type: the namespace goes in as text, the result as bytes.
std::optional<Value> opt(const std::optional<std::string>& v, bool bytes) {
  if (!v) return std::nullopt;
  return bytes ? Value::bytes(*v) : Value::text(*v);
}

// Shared text of the two reads by position, which differ only in their third column. It does not
// filter on kind: the caller gets whatever step holds that position and has to compare step_key
// and kind itself. Slots in order: job_id, seq, limit.
std::string step_at_position(Dialect d, std::string_view third) {
  return Select(kStepsTable, {step_col("step_key"), step_col("kind"), step_col(third)})
      .where(job_is_slot() && eq(step_col("seq"), slot(T::Int32)))
      .limit(slot(T::Int64))
      .render(d)
      .sql;
}

}  // namespace

StepRow new_step_row(std::string_view job_id, const std::optional<std::string>& ns, std::string_view step_key,
                     int32_t position, StepKind kind, const std::optional<std::string>& result,
                     std::optional<int64_t> wake_at) {
  StepRow row;
  row.id = new_job_id();
  row.job_id = std::string(job_id);
  row.ns = ns;
  row.step_key = std::string(step_key);
  row.seq = position;
  row.kind = std::string(step_kind_text(kind));
  row.result = result;
  row.result_len = result ? static_cast<int32_t>(result->size()) : 0;
  row.wake_at = kind == StepKind::Sleep ? wake_at : std::nullopt;
  row.created_at = std::max<int64_t>(now_ms(), 0);
  return row;
}

// Columns and cells are paired by position alone. seq and result_len are both 32-bit integers, so
// swapping their cells would still bind and would store each in the other's column.
Statement step_insert(Dialect d, const StepRow& r) {
  return Insert(kStepsTable, {"id", "job_id", "namespace", "step_key", "seq", "kind", "result", "result_len", "wake_at",
                              "created_at"})
      .row({Cell::of(Value::text(r.id)), Cell::of(Value::text(r.job_id)), Cell::optional(opt(r.ns, false)),
            Cell::of(Value::text(r.step_key)), Cell::of(Value::int32(r.seq)), Cell::of(Value::text(r.kind)),
            Cell::optional(opt(r.result, true)), Cell::of(Value::int32(r.result_len)),
            Cell::optional(r.wake_at ? std::optional<Value>(Value::int64(*r.wake_at)) : std::nullopt),
            Cell::of(Value::int64(r.created_at))})
      .render_one(d);
}

Statement steps_of_job(Dialect d, std::string_view job_id, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Select s(kStepsTable, {step_col("id"), step_col("job_id"), step_col("namespace"), step_col("step_key"),
                           step_col("seq"), step_col("kind"), step_col("result"), step_col("result_len"),
                           step_col("wake_at"), step_col("created_at")});
    s.where(job_is_slot());
    // Added after the job condition, so the namespace is the second slot, matching the order in
    // which the binds are pushed below.
    if (has_ns) s.and_where(eq(step_col("namespace"), slot(T::Text)));
    return s.order_by({asc(step_col("seq"))}).render(d).sql;
  });
  std::vector<Value> binds{Value::text(job_id)};
  if (ns) binds.push_back(Value::text(*ns));
  // The index must agree with the binds: shape 0 has one slot, shape 1 has two.
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// COUNT(*) without grouping returns one row even for a job without steps, holding 0.
Statement step_count_of_job(Dialect d, std::string_view job_id) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select(kStepsTable, {Expr::raw("COUNT(*)")}).where(job_is_slot()).render(d).sql;
  });
  return text.bind(d, {Value::text(job_id)});
}

// Adds up the stored lengths, so the result bytes themselves are not read. Results of 10 and 20
// bytes plus a sleep step give 30.
Statement step_bytes_of_job(Dialect d, std::string_view job_id) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select(kStepsTable, {Expr::call("sum", step_col("result_len"))})
        .where(job_is_slot())
        .limit(slot(T::Int64))
        .render(d)
        .sql;
  });
  // The aggregate yields a single row anyway, but the text has a limit slot, so the 1 must be
  // bound.
  return text.bind(d, {Value::text(job_id), Value::int64(1)});
}

// A step key is looked up within one job; no row means that this job has not recorded it.
Statement step_position_of_key(Dialect d, std::string_view job_id, std::string_view step_key) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select(kStepsTable, {step_col("seq")})
        .where(job_is_slot() && eq(step_col("step_key"), slot(T::Text)))
        .limit(slot(T::Int64))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::text(job_id), Value::text(step_key), Value::int64(1)});
}

// For a sleep step at this position the row still comes back, with kind "sleep".
Statement run_step_at_position(Dialect d, std::string_view job_id, int32_t seq) {
  static const FixedText<> text([](Dialect d, size_t) { return step_at_position(d, "result"); });
  return text.bind(d, {Value::text(job_id), Value::int32(seq), Value::int64(1)});
}

// For a run step at this position wake_at is NULL, since new_step_row drops it for that kind.
Statement sleep_step_at_position(Dialect d, std::string_view job_id, int32_t seq) {
  static const FixedText<> text([](Dialect d, size_t) { return step_at_position(d, "wake_at"); });
  return text.bind(d, {Value::text(job_id), Value::int32(seq), Value::int64(1)});
}

// Matches by job id alone, in any namespace; a job without steps simply deletes no rows.
Statement delete_job_steps(Dialect d, std::string_view job_id) {
  static const FixedText<> text(
      [](Dialect d, size_t) { return Delete(kStepsTable).where(job_is_slot()).render(d).sql; });
  return text.bind(d, {Value::text(job_id)});
}

}  // namespace orvane::storage::sql_common
