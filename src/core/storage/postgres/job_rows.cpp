// Row routines shared by the PostgreSQL operation bodies; see job_rows.hpp.
#include "core/storage/postgres/job_rows.hpp"

#include <fmt/format.h>

#include "core/records/claim_outcome.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/claim_guard.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/job_row_flow.hpp"
#include "core/storage/sql_common/job_steps.hpp"
#include "core/storage/sql_common/job_writes.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/row_readers.hpp"

namespace orvane::storage::postgres {

namespace sc = sql_common;

Job job_from_row(const Row& r) { return sc::live_job_from_row(r, true); }
Job job_from_summary_row(const Row& r) { return sc::live_job_from_row(r, false); }
Job archived_job_from_row(const Row& r) { return sc::archived_job_from_row(r, true); }
Job archived_job_from_summary_row(const Row& r) { return sc::archived_job_from_row(r, false); }

Result<std::optional<Job>> job_by_id(Connection& conn, std::string_view id) {
  return sc::read_job(conn, sc::job_by_id(kDialect, id), &job_from_row);
}

namespace {

// The job columns, comma-separated, as every statement of full job rows
// names them.
std::string job_column_list() {
  std::string cols;
  for (std::string_view c : sc::job_column_names()) cols += fmt::format("{}{}", cols.empty() ? "" : ", ", c);
  return cols;
}

Statement by_ids(const std::string& text, std::span<const std::string> ids) {
  return Statement{text, {sc::Value::text_list({ids.begin(), ids.end()})}};
}

}  // namespace

Statement jobs_by_ids(std::span<const std::string> ids) {
  static const std::string text = fmt::format("SELECT {} FROM jobs WHERE id = ANY($1::text[])", job_column_list());
  return by_ids(text, ids);
}

Statement live_job_ids(std::span<const std::string> ids) {
  static const std::string text = "SELECT id FROM jobs WHERE id = ANY($1::text[])";
  return by_ids(text, ids);
}

Status hold_job_row(Connection& conn, std::string_view id) {
  const std::string one[] = {std::string(id)};
  auto locked = conn.query(for_update_skipping_held(live_job_ids(one)));
  ORVANE_TRY(locked);
  if (!locked->empty()) return {};
  // Left out by the locked read, yet there: another transaction holds it.
  auto live = conn.query(live_job_ids(one));
  ORVANE_TRY(live);
  if (!live->empty()) return fail(CoreError::row_held(id));
  return {};
}

Statement delete_unheld_jobs_returning(std::span<const std::string> ids) {
  // The rows are locked first by a read that skips the locked ones, by the
  // primary key, and deleted where that read found them: the delete itself,
  // which would wait, meets no row held elsewhere, and finds each row
  // without a second walk of the index. A row locked here stays where it
  // was found until the transaction ends.
  static const std::string text = fmt::format(
      "DELETE FROM jobs WHERE ctid = ANY(ARRAY(SELECT ctid FROM jobs WHERE id = ANY($1::text[]) "
      "FOR UPDATE SKIP LOCKED)) RETURNING {}",
      job_column_list());
  return by_ids(text, ids);
}

Statement delete_claims_of_jobs_returning(std::span<const std::string> ids) {
  static const std::string text =
      "DELETE FROM execution_claims WHERE job_id = ANY($1::text[]) RETURNING job_id, worker_id, epoch";
  return by_ids(text, ids);
}

Result<std::vector<Job>> jobs_among_ids_in_status(Connection& conn, std::span<const std::string> ids, JobStatus status,
                                                  bool locked) {
  auto rows = sc::read_jobs(conn, locked ? for_update(jobs_by_ids(ids)) : jobs_by_ids(ids), &job_from_row);
  ORVANE_TRY(rows);
  std::erase_if(*rows, [&](const Job& j) { return j.status != status; });
  return rows;
}

Result<std::optional<Job>> live_or_archived_job(Connection& conn, std::string_view id) {
  return sc::live_or_archived_on(conn, kDialect, id, &job_from_row, &archived_job_from_row);
}

Status insert_dependency_rows(Connection& conn, std::string_view job_id, std::span<const std::string> dependency_ids) {
  return sc::insert_dependency_rows_on(conn, kDialect, job_id, dependency_ids);
}

Status insert_job(Connection& conn, const Job& job, std::span<const std::string> dependency_ids) {
  return sc::insert_job_on(conn, kDialect, job, dependency_ids);
}

Status archive_jobs(Connection& conn, std::span<const Job> jobs) {
  std::vector<Statement> statements;
  statements.reserve(jobs.size() * 4);
  for (const Job& job : jobs) {
    for (Statement& st : sc::archive_move(kDialect, job)) statements.push_back(std::move(st));
  }
  auto n = conn.execute_all(statements);
  ORVANE_TRY(n);
  return {};
}

Status insert_dead_letter(Connection& conn, const Job& job, std::string_view error,
                          const std::optional<std::string>& reason, bool shed, int64_t failed_at) {
  return sc::insert_dead_letter_on<SqlDb>(conn, job, error, reason, shed, failed_at);
}

Result<DependencyGate> dependency_gate(Connection& conn, std::string_view job_id) {
  using V = DependencyGate::Verdict;
  auto deps = sc::first_texts(conn, sc::dependency_ids_of_job(kDialect, job_id));
  ORVANE_TRY(deps);
  if (deps->empty()) return DependencyGate{};
  // The live jobs first, then the archive: each statement reads its own
  // snapshot, and a dependency moves from `jobs` to `archived_jobs` in one
  // commit. Read the other way round, a dependency archived as dead between
  // the two reads is in neither and its dependent would run; this way round
  // it is found in one or the other.
  auto open = sc::first_int(conn, sc::incomplete_dependency_count(kDialect, *deps));
  ORVANE_TRY(open);
  if (*open > 0) return DependencyGate{V::Blocked, {}, JobStatus::Pending};
  auto doomed = conn.query_one(sc::archived_unfinished_among(kDialect, *deps));
  ORVANE_TRY(doomed);
  if (*doomed) return DependencyGate{V::Doomed, (*doomed)->text(0), job_status_from_number((*doomed)->int64(1))};
  return DependencyGate{};
}

bool claim_admits(const Row& claim, size_t first, std::string_view owner, std::optional<int64_t> epoch) {
  return sc::claim_admits(claim.view(first), claim.opt_int64(first + 1), owner, epoch);
}

Result<bool> fence_holds(Connection& conn, const Job& job, const AttemptFence& fence) {
  if (job.retry_count != fence.attempt) return false;
  auto claim = conn.query_one(for_update(sc::claim_fence_of_job(kDialect, job.id)));
  ORVANE_TRY(claim);
  return !*claim || claim_admits(**claim, 0, fence.owner, fence.epoch);
}

Result<uint64_t> delete_archived(Connection& conn, std::vector<std::string> ids, bool with_logs) {
  if (ids.empty()) return uint64_t{0};
  std::vector<Statement> statements = sc::archived_links_delete(kDialect, ids);
  if (with_logs) {
    for (Statement& st : sc::archived_history_delete(kDialect, ids)) statements.push_back(std::move(st));
  }
  statements.push_back(sc::archived_jobs_delete_by_ids(kDialect, std::move(ids)));
  auto counts = conn.execute_all(statements);
  ORVANE_TRY(counts);
  return static_cast<uint64_t>(counts->back());
}

}  // namespace orvane::storage::postgres
