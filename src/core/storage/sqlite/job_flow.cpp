// Row routines shared by the claim, completion, dependents and read
// operations (see job_flow_internal.hpp).
#include "core/records/claim_outcome.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/id_chunks.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_error_statements.hpp"
#include "core/storage/sql_common/job_lists.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/job_row_flow.hpp"
#include "core/storage/sql_common/row_readers.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"

namespace orvane::storage::sqlite {

namespace {

std::vector<std::string> to_vector(std::span<const std::string> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace

// The flag must match the column list of the select: true for the full row, false for the listing
// row without payload and result.
Job archived_job_from_row(const Row& r) { return sc::archived_job_from_row(r, true); }
Job archived_job_from_summary_row(const Row& r) { return sc::archived_job_from_row(r, false); }

// Each table gets its own decoder because live and archived rows differ in shape.
Result<std::optional<Job>> live_or_archived_job(Connection& conn, std::string_view id) {
  return sc::live_or_archived_on(conn, kDialect, id, &job_from_row, &archived_job_from_row);
}

// Two passes in a fixed order: all chunks are searched for a doomed dependency before any is
// counted as incomplete. Doomed therefore wins over Blocked even when the doomed id sits in the
// last chunk and an earlier one is still pending.
Result<DependencyGate> dependency_gate(Connection& conn, std::string_view job_id) {
  using V = DependencyGate::Verdict;
  auto deps = sc::first_texts(conn, sc::dependency_ids_of_job(kDialect, job_id));
  ORVANE_TRY(deps);
  if (deps->empty()) return DependencyGate{};
  // Chunked so that a job with thousands of dependencies stays under the
  // bound-value limit; all chunks share the caller's transaction.
  for (size_t i = 0; i < deps->size(); i += sc::kIdChunk) {
    std::span<const std::string> part(deps->data() + i, std::min(sc::kIdChunk, deps->size() - i));
    auto row = conn.query_one(sc::archived_unfinished_among(kDialect, part));
    ORVANE_TRY(row);
    // The first row found settles the verdict, so later chunks are not queried. The gate carries
    // that row's text and status.
    if (*row) return DependencyGate{V::Doomed, (*row)->text(0), job_status_from_number((*row)->int64(1))};
  }
  // One nonzero count is enough to block, so the counts are never summed across chunks.
  for (const Statement& st : sc::incomplete_dependency_count_chunks(kDialect, *deps)) {
    auto n = sc::first_int(conn, st);
    ORVANE_TRY(n);
    if (*n > 0) return DependencyGate{V::Blocked, {}, JobStatus::Pending};
  }
  return DependencyGate{};
}

// Child rows go before the archive rows. No transaction is opened here, so after a failure midway
// it is the caller's transaction that must undo the deletes already made.
Result<uint64_t> delete_children_chunked(Connection& conn, std::span<const std::string> ids, bool with_logs) {
  if (ids.empty()) return uint64_t{0};
  auto run_chunked = [&](auto statements_of) -> Status {
    // The last chunk may be short: were kIdChunk 500, 1200 ids would give parts of 500, 500 and
    // 200.
    for (size_t i = 0; i < ids.size(); i += sc::kIdChunk) {
      for (const Statement& st : statements_of(ids.subspan(i, std::min(sc::kIdChunk, ids.size() - i)))) {
        // A failure here returns only from the lambda, which is why each call to run_chunked is
        // wrapped in ORVANE_TRY as well.
        ORVANE_TRY(conn.execute(st));
      }
    }
    return {};
  };
  ORVANE_TRY(run_chunked([](auto part) { return sc::archived_links_delete(kDialect, part); }));
  if (with_logs) {
    ORVANE_TRY(run_chunked([](auto part) { return sc::archived_history_delete(kDialect, part); }));
  }
  auto n = conn.execute(sc::archived_jobs_delete_by_ids(kDialect, to_vector(ids)));
  ORVANE_TRY(n);
  // Child rows are not in this count, and ids without an archive row add nothing: three ids of
  // which one is already gone give 2.
  return static_cast<uint64_t>(*n);
}

}  // namespace orvane::storage::sqlite
