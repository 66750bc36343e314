// execution_claims statements. Fixed texts render once; the one-row insert
// keeps a text per shape (epoch present or not); the multi-row inserts and
// the list reads depend on their lengths and render per call. Safe from any thread.
#include "core/storage/sql_common/execution_claims.hpp"

#include <algorithm>
#include <random>

#include "core/records/job.hpp"
#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/id_chunks.hpp"
#include "core/storage/sql_common/insert_shapes.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/statement_internal.hpp"

namespace orvane::storage::sql_common {

// Builds the statements that create, move, read and remove claim rows; nothing here runs them, so
// callers judge the outcome by changed or returned rows. Statements whose text never varies in
// length are rendered from slots into function-local statics, and each call only binds values.
// Those binds are positional: they must follow the order in which the slots appear in the text, so
// moving a condition means moving its value too. Statements over lists put the values into the
// builder directly.
int64_t draw_epoch() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The shift drops one of the 64 random bits so the cast can never give a negative number: a draw
  // of 2^64-1 becomes 2^63-1.
  return static_cast<int64_t>(gen() >> 1);
}

using detail::FixedText;
using T = ValueType;

namespace {

constexpr std::string_view kClaimsTable = "execution_claims";

// Qualifies the column with its table, which keeps names apart where `jobs` appears in the same
// statement, as in the join and the EXISTS below.
Expr ccol(std::string_view c) { return col(kClaimsTable, c); }

// Shared by both conflict-tolerant inserts, which add their own conflict and returning clauses.
// The cells of a row must stand in the order of the column list.
Insert claim_rows(std::span<const ClaimRow> rows) {
  Insert ins(kClaimsTable, {"job_id", "worker_id", "claimed_at", "epoch"});
  for (const ClaimRow& r : rows) {
    ins.row({Cell::of(Value::text(r.job_id)), Cell::of(Value::text(r.worker_id)), Cell::of(Value::int64(r.claimed_at)),
             Cell::optional(r.epoch ? std::optional<Value>(Value::int64(*r.epoch)) : std::nullopt)});
  }
  return ins;
}

}  // namespace

Statement claim_insert(Dialect d, const ClaimRow& row) {
  // The trailing true marks epoch as the column that may be absent; `values` must keep this column
  // order.
  static const detail::InsertShapes kShapes(
      std::string(kClaimsTable),
      {{"job_id", T::Text}, {"worker_id", T::Text}, {"claimed_at", T::Int64}, {"epoch", T::Int64, true}});
  std::optional<Value> values[] = {Value::text(row.job_id), Value::text(row.worker_id), Value::int64(row.claimed_at),
                                   row.epoch ? std::optional<Value>(Value::int64(*row.epoch)) : std::nullopt};
  return kShapes.bind(d, values);
}

Statement claim_insert_if_absent(const ClaimRow& row) {
  return claim_rows({&row, 1}).on_conflict_do_nothing({"job_id"}).render_one(Dialect::Postgres);
}

std::vector<Statement> claim_insert_batch(std::span<const ClaimRow> rows) {
  std::vector<Statement> out;
  size_t i = 0;
  // The body runs before the test, so an empty span still gives one statement, with n = 0. With
  // 12000 rows the chunks are 5000, 5000 and 2000.
  do {
    const size_t n = std::min(kClaimInsertChunk, rows.size() - i);
    out.push_back(claim_rows(rows.subspan(i, n))
                      .on_conflict_do_nothing({"job_id"})
                      .returning({ccol("job_id"), ccol("epoch")})
                      .render_one(Dialect::Postgres));
    i += n;
  } while (i < rows.size());
  return out;
}

// Works as a compare-and-set: when the claim has moved on, no row changes. The new epoch is always
// written, so an empty `epoch` overwrites the old one with NULL.
Statement update_claim_owner(Dialect d, std::string_view new_owner, int64_t now_ms, std::optional<int64_t> epoch,
                             std::string_view job_id, std::string_view expected_owner,
                             std::optional<int64_t> expected_epoch) {
  // Shape 0: by owner; shape 1: by owner and epoch.
  static const FixedText<2> text([](Dialect d, size_t shape) {
    Update u(kClaimsTable);
    u.set("worker_id", slot(T::Text))
        .set("claimed_at", slot(T::Int64))
        .set("epoch", slot(T::Int64))
        .where(eq(ccol("job_id"), slot(T::Text)) && eq(ccol("worker_id"), slot(T::Text)));
    // SQL equality is never true for NULL, so a claim without an epoch is not matched once an
    // expected epoch is given.
    if (shape == 1) u.and_where(eq(ccol("epoch"), slot(T::Int64)));
    return u.render(d)->sql;
  });
  std::vector<Value> binds{Value::text(new_owner), Value::int64(now_ms), Value::nullable_int64(epoch),
                           Value::text(job_id), Value::text(expected_owner)};
  // The sixth value exists only for shape 1, whose extra slot comes last in the text.
  if (expected_epoch) binds.push_back(Value::int64(*expected_epoch));
  return text.bind(d, expected_epoch ? 1 : 0, std::move(binds));
}

Statement update_claim_settle_deadline(Dialect d, std::string_view job_id, storage::SettleMode mode) {
  using Kind = storage::SettleMode::Kind;
  // The shape index is the numeric value of the mode's kind, so the kinds must stay within 0 to 2;
  // a new kind needs a larger table and its own branch here.
  static const FixedText<3> text([](Dialect d, size_t shape) {
    Update u(kClaimsTable);
    u.set("settle_deadline_ms", slot(T::Int64))
        .where(eq(ccol("job_id"), slot(T::Text)) && Cond::is_not_null(ccol("settle_deadline_ms")));
    // Requiring a set deadline means a changed row shows that one was really cleared.
    if (shape == static_cast<size_t>(Kind::ExactEpoch)) {
      u.and_where(eq(ccol("epoch"), slot(T::Int64)));
    } else if (shape == static_cast<size_t>(Kind::DeadlinePassed)) {
      // The bound is inclusive: a deadline of 1000 is cleared at time 1000 but not at 999.
      u.and_where(Cond::cmp(ccol("settle_deadline_ms"), CmpOp::Le, slot(T::Int64)));
    }
    return u.render(d)->sql;
  });
  std::vector<Value> binds{Value::null(T::Int64), Value::text(job_id)};
  // Unconditional has no third slot, so it must not get a third value.
  if (mode.kind != Kind::Unconditional) binds.push_back(Value::int64(mode.value));
  return text.bind(d, static_cast<size_t>(mode.kind), std::move(binds));
}

// Checks neither owner nor epoch: the claim goes whoever holds it, so a caller that needs a fence
// has to establish it first.
Statement delete_claim(Dialect d, std::string_view job_id) {
  static const FixedText<> text(
      [](Dialect d, size_t) { return Delete(kClaimsTable).where(eq(ccol("job_id"), slot(T::Text))).render(d).sql; });
  return text.bind(d, {Value::text(job_id)});
}

Statement delete_stale_claims(Dialect d, int64_t cutoff, int64_t now_ms) {
  // Age alone does not make a claim stale: a job may run for longer than the
  // cutoff allows, and its claim is what the orphan scan finds it by when its
  // owner dies. Only the claims of jobs that no longer run are removed.
  static const FixedText<> text([](Dialect d, size_t) {
    const Cond job_runs =
        Cond::exists("jobs", eq(col("jobs", "id"), ccol("job_id")) && eq(col("jobs", "status"), slot(T::Int32)));
    // Both time bounds are strict. With cutoff 5000 and now 9000, a claim taken at 4999 with
    // deadline 8999 goes if its job is not running; one taken at 5000, or with deadline 9000,
    // stays. The job status is bound last because the negated EXISTS is the last condition.
    return Delete(kClaimsTable)
        .where(Cond::cmp(ccol("claimed_at"), CmpOp::Lt, slot(T::Int64)) &&
               (Cond::is_null(ccol("settle_deadline_ms")) ||
                Cond::cmp(ccol("settle_deadline_ms"), CmpOp::Lt, slot(T::Int64))) &&
               Cond::negate(job_runs))
        .render(d)
        .sql;
  });
  return text.bind(d,
                   {Value::int64(cutoff), Value::int64(now_ms), Value::int32(job_status_number(JobStatus::Running))});
}

// The debounce lookup treats the result as a set and takes the first candidate that is not in it,
// so row order does not matter.
Statement claimed_job_ids(Dialect d, std::span<const std::string> job_ids) {
  return Select(kClaimsTable, {ccol("job_id")})
      .where(Cond::in_list(ccol("job_id"), detail::text_list(job_ids)))
      .render(d);
}

Statement settle_deadlines_of_jobs(Dialect d, std::span<const std::string> job_ids) {
  return Select(kClaimsTable, {ccol("job_id"), ccol("settle_deadline_ms")})
      .where(Cond::in_list(ccol("job_id"), detail::text_list(job_ids)) && Cond::is_not_null(ccol("settle_deadline_ms")))
      .render(d);
}

std::vector<Statement> settle_deadlines_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids) {
  return detail::chunked(d, job_ids, kIdChunk,
                         [&](std::span<const std::string> part) { return settle_deadlines_of_jobs(d, part); });
}

Statement claims_of_jobs(Dialect d, std::span<const std::string> job_ids) {
  return Select(kClaimsTable, {ccol("job_id"), ccol("worker_id"), ccol("epoch")})
      .where(Cond::in_list(ccol("job_id"), detail::text_list(job_ids)))
      .render(d);
}

std::vector<Statement> claims_of_jobs_chunks(Dialect d, std::span<const std::string> job_ids) {
  return detail::chunked(d, job_ids, kIdChunk,
                         [&](std::span<const std::string> part) { return claims_of_jobs(d, part); });
}

Statement claims_not_owned_by(Dialect d, std::span<const std::string> owners) {
  return Select(kClaimsTable, {ccol("job_id"), ccol("worker_id")})
      .where(Cond::negate(Cond::in_list(ccol("worker_id"), detail::text_list(owners))))
      .render(d);
}

// Why chunks must be intersected: with owners A and B in separate chunks, a claim held by B comes
// back from A's chunk but not from B's. Merging the rows instead would make B's claim look
// orphaned.
std::vector<Statement> claims_not_owned_by_chunks(Dialect d, std::span<const std::string> owners) {
  return detail::chunked(d, owners, kIdChunk,
                         [&](std::span<const std::string> part) { return claims_not_owned_by(d, part); });
}

Statement claims_owned_by(Dialect d, std::string_view owner) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select(kClaimsTable, {ccol("job_id"), ccol("worker_id")})
        .where(eq(ccol("worker_id"), slot(T::Text)))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::text(owner)});
}

// No row means the job has no claim, while a row with a NULL epoch is a claim made without one.
Statement claim_fence_of_job(Dialect d, std::string_view job_id) {
  static const FixedText<> text([](Dialect d, size_t) {
    return Select(kClaimsTable, {ccol("worker_id"), ccol("epoch")})
        .where(eq(ccol("job_id"), slot(T::Text)))
        .limit(slot(T::Int64))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::text(job_id), Value::int64(1)});
}

// The left join keeps the job's row when no claim exists, so an empty result means the job itself
// is missing.
Statement job_with_claim_by_id(Dialect d, std::string_view job_id) {
  static const FixedText<> text([](Dialect d, size_t) {
    std::vector<Expr> columns = job_columns();
    // Appended after the job columns so that their positions stay unchanged for code that reads a
    // job by index.
    columns.push_back(ccol("worker_id"));
    columns.push_back(ccol("epoch"));
    return Select("jobs", std::move(columns))
        .left_join(kClaimsTable, eq(ccol("job_id"), col("jobs", "id")))
        .where(eq(col("jobs", "id"), slot(T::Text)))
        .limit(slot(T::Int64))
        .render(d)
        .sql;
  });
  return text.bind(d, {Value::text(job_id), Value::int64(1)});
}

// Renders one statement whatever the list's length, and jobs without a claim simply have no row in
// the result.
Statement claim_fences_of_jobs(Dialect d, std::span<const std::string> job_ids) {
  return Select(kClaimsTable, {ccol("job_id"), ccol("worker_id"), ccol("epoch")})
      .where(Cond::in_list(ccol("job_id"), detail::text_list(job_ids)))
      .render(d);
}

}  // namespace orvane::storage::sql_common
