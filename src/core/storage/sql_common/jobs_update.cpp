// Job UPDATEs and the job DELETE. Every SET list here is fixed, so every text
// renders once per dialect and namespace shape. Safe from any thread.
#include "core/storage/sql_common/jobs_update.hpp"

#include <limits>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

using detail::FixedText;
using T = ValueType;

namespace {

// Builds the UPDATEs that move a job between Pending and Running or change single fields, and the
// DELETE of its row. Statements that return a job to Pending share the SET list of back_to_pending
// and add their own conditions. Those with an optional namespace pair guarded, which adds the
// condition to the text, with bind_ns, which adds its value. Binds follow the slots: SET values
// first, then the id, the expected status if tested, and the namespace last.
constexpr int32_t kUpdatePending = 0;
constexpr int32_t kUpdateRunning = 1;
constexpr int32_t kMaxRetryCount = std::numeric_limits<int32_t>::max();

Cond id_is_slot() { return eq(jobs_col("id"), slot(T::Text)); }

// The SET lists never come out empty, so render cannot refuse them.
std::string text_of(Dialect d, const Update& u) { return u.render(d)->sql; }

// Adds the namespace guard as the last condition when the shape has one.
Update& guarded(Update& u, size_t has_ns) {
  // Without a namespace no condition is added, so the statement reaches the job in whichever
  // namespace it is.
  if (has_ns) u.and_where(eq(jobs_col("namespace"), slot(T::Text)));
  return u;
}

// Counterpart of guarded: call it after all other binds are in the list, since the namespace slot
// is the last one in the text.
void bind_ns(std::vector<Value>& binds, std::optional<std::string_view> ns) {
  if (ns) binds.push_back(Value::text(*ns));
}

// SET status = pending, scheduled_at, [retry_count + 1 below its cap],
// started_at = NULL, completed_at = NULL, error = NULL.
Update back_to_pending(bool retry) {
  Update u("jobs");
  u.set("status", slot(T::Int32)).set("scheduled_at", slot(T::Int64));
  // The count saturates at the largest 32-bit value: past it PostgreSQL's
  // integer column fails the statement, and SQLite would store a count that
  // reads back as a negative attempt number.
  if (retry) {
    // Binds the cap first, then the increment. A count of 4 becomes 5; at 2147483647 the
    // comparison fails and the ELSE branch writes the old value back, so the addition is never
    // stored past the cap.
    u.set("retry_count", Expr::case_when(Cond::cmp(jobs_col("retry_count"), CmpOp::Lt, slot(T::Int32)),
                                         Expr::add(jobs_col("retry_count"), slot(T::Int32)), jobs_col("retry_count")));
  }
  // These are slots and not literal NULLs, so each caller must bind three typed nulls here, two
  // Int64 and one Text.
  u.set("started_at", slot(T::Int64)).set("completed_at", slot(T::Int64)).set("error", slot(T::Text));
  return u;
}

}  // namespace

// Tests no status: the time changes on a Running row as well as on a Pending one.
Statement update_job_run_time(Dialect d, std::string_view id, int64_t scheduled_at) {
  static const FixedText<> text([](Dialect d, size_t) {
    return text_of(d, Update("jobs").set("scheduled_at", slot(T::Int64)).where(id_is_slot()));
  });
  return text.bind(d, {Value::int64(scheduled_at), Value::text(id)});
}

Statement update_job_run_time_and_payload(Dialect d, std::string_view id, int64_t scheduled_at,
                                          std::string_view payload) {
  static const FixedText<> text([](Dialect d, size_t) {
    return text_of(
        d, Update("jobs").set("scheduled_at", slot(T::Int64)).set("payload", slot(T::Bytes)).where(id_is_slot()));
  });
  return text.bind(d, {Value::int64(scheduled_at), Value::bytes(payload), Value::text(id)});
}

// The status test makes the claim a compare-and-set. Once one claimer has set the row to Running,
// a second run of this statement matches no row, so the affected row count tells whether the claim
// succeeded.
Statement update_job_start(Dialect d, std::string_view id, int64_t claim_time) {
  static const FixedText<> text([](Dialect d, size_t) {
    return text_of(d, Update("jobs")
                          .set("status", slot(T::Int32))
                          .set("started_at", slot(T::Int64))
                          .where(id_is_slot() && eq(jobs_col("status"), slot(T::Int32))));
  });
  // Status is bound twice: the new value 1 for SET comes first, the expected value 0 for WHERE
  // last.
  return text.bind(
      d, {Value::int32(kUpdateRunning), Value::int64(claim_time), Value::text(id), Value::int32(kUpdatePending)});
}

// Puts a Running job back to wait until wake_at. retry_count and cancel_requested keep their
// values, so this does not count as a retry and a pending cancel request survives. A job no longer
// Running is left alone.
Statement update_job_pending_from_running(Dialect d, std::string_view id, int64_t wake_at) {
  static const FixedText<> text([](Dialect d, size_t) {
    return text_of(d, back_to_pending(false).where(id_is_slot() && eq(jobs_col("status"), slot(T::Int32))));
  });
  return text.bind(d, {Value::int32(kUpdatePending), Value::int64(wake_at), Value::null(T::Int64),
                       Value::null(T::Int64), Value::null(T::Text), Value::text(id), Value::int32(kUpdateRunning)});
}

Statement update_job_requeue_running(Dialect d, std::string_view id, int64_t now_ms,
                                     std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Update u = back_to_pending(false);
    // Unlike update_job_pending_from_running, this also clears the cancel flag, so a request made
    // during the earlier run does not carry over to the next. Its slot follows the three nulls and
    // precedes the id.
    u.set("cancel_requested", slot(T::Int32)).where(id_is_slot() && eq(jobs_col("status"), slot(T::Int32)));
    return text_of(d, guarded(u, has_ns));
  });
  std::vector<Value> binds{
      Value::int32(kUpdatePending), Value::int64(now_ms), Value::null(T::Int64), Value::null(T::Int64),
      Value::null(T::Text),         Value::int32(0),      Value::text(id),       Value::int32(kUpdateRunning)};
  bind_ns(binds, ns);
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// Raises the flag only; the job stays Running. A job in another status matches no row, and
// repeating the request writes the same 1 again.
Statement update_job_cancel_requested(Dialect d, std::string_view id, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Update u("jobs");
    u.set("cancel_requested", slot(T::Int32)).where(id_is_slot() && eq(jobs_col("status"), slot(T::Int32)));
    return text_of(d, guarded(u, has_ns));
  });
  std::vector<Value> binds{Value::int32(1), Value::text(id), Value::int32(kUpdateRunning)};
  bind_ns(binds, ns);
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// Writes the number as given, with neither a range check nor a status test.
Statement update_job_progress(Dialect d, std::string_view id, int32_t progress, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Update u("jobs");
    u.set("progress", slot(T::Int32)).where(id_is_slot());
    return text_of(d, guarded(u, has_ns));
  });
  std::vector<Value> binds{Value::int32(progress), Value::text(id)};
  bind_ns(binds, ns);
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// Tests no status, so the row goes back to Pending from whatever state it is in; a caller that
// needs a certain state must make sure of it first. retry_count is unchanged.
Statement update_job_reschedule(Dialect d, std::string_view id, int64_t run_at, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Update u = back_to_pending(false);
    u.where(id_is_slot());
    return text_of(d, guarded(u, has_ns));
  });
  std::vector<Value> binds{Value::int32(kUpdatePending), Value::int64(run_at), Value::null(T::Int64),
                           Value::null(T::Int64),        Value::null(T::Text), Value::text(id)};
  bind_ns(binds, ns);
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// As update_job_reschedule, but counts an attempt: a job with retry_count 2 comes back Pending
// with 3, due at run_at.
Statement update_job_retry(Dialect d, std::string_view id, int64_t run_at, std::optional<std::string_view> ns) {
  static const FixedText<2> text([](Dialect d, size_t has_ns) {
    Update u = back_to_pending(true);
    u.where(id_is_slot());
    return text_of(d, guarded(u, has_ns));
  });
  // The cap and the increment sit between run_at and the nulls, where back_to_pending places the
  // CASE.
  std::vector<Value> binds{
      Value::int32(kUpdatePending), Value::int64(run_at),  Value::int32(kMaxRetryCount), Value::int32(1),
      Value::null(T::Int64),        Value::null(T::Int64), Value::null(T::Text),         Value::text(id)};
  bind_ns(binds, ns);
  return text.bind(d, ns ? 1 : 0, std::move(binds));
}

// Names the jobs table alone and tests neither status nor namespace; delete_job_steps is the
// matching statement for the job's steps.
Statement delete_job(Dialect d, std::string_view id) {
  static const FixedText<> text([](Dialect d, size_t) { return Delete("jobs").where(id_is_slot()).render(d).sql; });
  return text.bind(d, {Value::text(id)});
}

}  // namespace orvane::storage::sql_common
