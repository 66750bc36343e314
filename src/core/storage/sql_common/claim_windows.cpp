// Claim windows; composed per call. Safe from any thread.
#include "core/storage/sql_common/claim_windows.hpp"

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

namespace {}  // namespace

// Builds the SELECT for one follow-up window by keyset paging: rather than an offset, the WHERE
// clause admits due Pending rows that sort behind `last` by priority, then scheduled_at, then id.
// The three-part comparison has to agree with claim_order(lifo), or consecutive windows would
// repeat or skip jobs.
Statement claim_candidates_after(Dialect d, std::string_view queue, int64_t now_ms, std::optional<std::string_view> ns,
                                 bool lifo, int64_t limit, const Job& last) {
  std::optional<Cond> w;
  and_into(w, eq(jobs_col("queue"), val(Value::text(queue))));
  and_into(w, eq(jobs_col("status"), val(Value::int32(job_status_number(JobStatus::Pending)))));
  and_into(w, Cond::cmp(jobs_col("scheduled_at"), CmpOp::Le, val(Value::int64(now_ms))));
  and_into(w, detail::strict_namespace("jobs", ns));
  const CmpOp later = lifo ? CmpOp::Lt : CmpOp::Gt;
  // With `last` at priority 5, scheduled_at 1000, id "b" and lifo false, a job passes at priority
  // 4 whatever its time, at priority 5 from 1001 on, or at 5 and 1000 with an id above "b". `last`
  // itself fails all three branches.
  Cond after = Cond::cmp(jobs_col("priority"), CmpOp::Lt, val(Value::int32(last.priority))) ||
               (eq(jobs_col("priority"), val(Value::int32(last.priority))) &&
                Cond::cmp(jobs_col("scheduled_at"), later, val(Value::int64(last.scheduled_at)))) ||
               (eq(jobs_col("priority"), val(Value::int32(last.priority))) &&
                eq(jobs_col("scheduled_at"), val(Value::int64(last.scheduled_at))) &&
                Cond::cmp(jobs_col("id"), later, val(Value::text(last.id))));
  and_into(w, std::move(after));
  Select s("jobs", claim_candidate_columns(d));
  s.where(w).order_by(claim_order(lifo)).limit(limit);
  if (d == Dialect::Postgres) s.suffix("FOR UPDATE SKIP LOCKED");
  return s.render(d);
}

}  // namespace orvane::storage::sql_common
