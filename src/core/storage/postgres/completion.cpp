// Completion on PostgreSQL: a batch's live rows deleted at once and checked
// as they come back (or, when an entry does not hold, read at once with
// their rows locked), its writes sent together with the wake of the
// dependents it released; and the other ends of an attempt: the bodies
// written once for both SQL backends (sql_common/settle_flow.hpp) on
// PostgreSQL's session.
//
// A completion never waits on a job row another transaction holds locked:
// an operator's SELECT ... FOR UPDATE may hold it for minutes, and a batch
// waiting on it would hold every other job of the batch, and the worker's
// result loop with them, as long. Such a job is set aside (FenceCheck::Held):
// nothing is written for it, the rest of the batch settles, and the worker
// writes its result again later. A table lock is still waited for: it holds
// every writer alike, and the server's lock_timeout caps it.
// Thread-safety: as PostgresStorage.
//
//   Running --complete_job/complete_batch--> Complete (archived)
//   Running, row locked elsewhere --complete_job/complete_batch--> Running
//           (Held: nothing written)
#include <unordered_map>
#include <unordered_set>

#include "core/records/clock.hpp"
#include "core/records/job_id.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/postgres/wake_notify.hpp"
#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/claim_windows.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/settle_flow.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using postgres::SqlDb;
using sc::Statement;

Result<FenceCheck> PostgresStorage::complete_job(std::string_view id, std::optional<std::vector<uint8_t>> result,
                                                 const std::optional<std::string>& ns,
                                                 const std::optional<AttemptFence>& fence) const {
  bool released = false;
  auto done = transaction([&](Connection& conn) -> Result<FenceCheck> {
    // Read once the write holds its connection: a wait for one must not
    // date the completion before a claim that started meanwhile.
    const int64_t now = now_ms();
    const std::string one[] = {std::string(id)};
    auto found =
        sc::read_jobs(conn, postgres::for_update_skipping_held(postgres::jobs_by_ids(one)), &postgres::job_from_row);
    ORVANE_TRY(found);
    if (found->empty()) {
      // Left out by the locked read, yet there: another transaction holds it.
      auto live = conn.query(postgres::live_job_ids(one));
      ORVANE_TRY(live);
      if (!live->empty()) return FenceCheck::Held;
    }
    std::optional<Job> job;
    if (!found->empty() && found->front().status == JobStatus::Running && (!ns || found->front().namespace_ == ns))
      job = std::move(found->front());
    if (!job) {
      if (fence) return FenceCheck::Superseded;
      return fail(CoreError::job_not_found(std::string(id)));
    }
    if (fence) {
      auto held = postgres::fence_holds(conn, *job, *fence);
      ORVANE_TRY(held);
      if (!*held) return FenceCheck::Superseded;
    }
    Job j = std::move(*job);
    j.status = JobStatus::Complete;
    j.completed_at = now;
    j.result = std::move(result);
    ORVANE_TRY(postgres::archive_job(conn, j));
    const std::string completed[] = {j.id};
    auto notified = conn.query(postgres::notify_released_dependents(shared_->wake_channel, completed));
    ORVANE_TRY(notified);
    released = !notified->empty();
    return FenceCheck::Current;
  });
  if (done && released) shared_->local_wakes.due();
  return done;
}

namespace {

// A result batch's settled entries: each job as archived, beside its entry.
struct SettledBatch {
  std::vector<Job> archived;
  std::vector<const BatchCompletion*> entries;
  std::vector<std::string> ids;
};

// The writes that settle a batch, ending with the wake of the dependents it
// released. The archive and metric rows go in one insert each per 32 rows,
// and the live rows in one delete per table: a statement's own cost on the
// server (its portal, snapshot and executor start) is paid a few times a
// batch, not twice a job. Without `live_rows_deleted` the jobs and claims
// rows are deleted here too.
std::vector<Statement> settle_writes(const SettledBatch& batch, int64_t now, std::string_view wake_channel,
                                     bool live_rows_deleted) {
  std::vector<Statement> writes;
  if (batch.archived.empty()) return writes;
  std::vector<sc::TaskMetricRow> metrics;
  metrics.reserve(batch.archived.size());
  std::vector<std::string> metric_ids;
  metric_ids.reserve(batch.archived.size());
  for (size_t i = 0; i < batch.archived.size(); ++i) {
    const BatchCompletion& e = *batch.entries[i];
    metric_ids.push_back(new_job_id());
    metrics.push_back({metric_ids.back(), e.task_name, e.job_id, e.wall_time_ns, 0, true, now,
                       postgres::ns_view(batch.archived[i].namespace_)});
  }
  const std::span<const Job> jobs(batch.archived);
  for (size_t i = 0; i < jobs.size(); i += sc::kArchiveInsertRows) {
    writes.push_back(
        sc::archived_jobs_insert_rows(kDialect, jobs.subspan(i, std::min(sc::kArchiveInsertRows, jobs.size() - i))));
  }
  const std::span<const sc::TaskMetricRow> rows(metrics);
  for (size_t i = 0; i < rows.size(); i += sc::kMetricInsertRows) {
    writes.push_back(
        sc::task_metrics_insert_rows(kDialect, rows.subspan(i, std::min(sc::kMetricInsertRows, rows.size() - i))));
  }
  if (live_rows_deleted) {
    writes.push_back(sc::moved_job_steps_delete(kDialect, batch.ids));
  } else {
    for (Statement& st : sc::archived_moves_delete(kDialect, batch.ids)) writes.push_back(std::move(st));
  }
  // Dependents these completions released are notified with the writes,
  // last: a row of its answer per queue notified (released_any).
  writes.push_back(postgres::notify_released_dependents(wake_channel, batch.ids));
  return writes;
}

// The writes of settle_writes and their COMMIT; `released` tells whether
// they released a dependent, so that this process's schedulers hear of it
// without the notification's trip through the server.
Status commit_settle_writes(Connection& conn, std::span<const Statement> writes, bool& released) {
  auto notified = conn.execute_all_and_commit_reading_last(writes);
  ORVANE_TRY(notified);
  released = !writes.empty() && !notified->empty();
  return {};
}

// The common batch, every entry Running under its fence, settled with the
// reads and the locks they take folded into the deletes of its live rows:
// the jobs rows and their claims are deleted in the first round trip and
// come back to be checked, so the server finds each row once, not once to
// lock it and again to delete it. False (and the transaction rolled back)
// when an entry is anything else, its row held by another transaction
// among them: the locked reads then decide it.
Result<bool> settle_all_current(Connection& conn, const std::vector<BatchCompletion>& entries,
                                std::span<const std::string> ids, const std::optional<std::string>& ns, int64_t now,
                                std::string_view wake_channel, bool& released) {
  const Statement deletes[] = {postgres::delete_unheld_jobs_returning(ids),
                               postgres::delete_claims_of_jobs_returning(ids)};
  auto gone = conn.begin_with_reads("BEGIN", deletes);
  ORVANE_TRY(gone);
  std::unordered_map<std::string, Job> by_id;
  for (const postgres::Row& r : (*gone)[0]) {
    Job j = postgres::job_from_row(r);
    std::string id = j.id;
    by_id.emplace(std::move(id), std::move(j));
  }
  std::unordered_map<std::string, postgres::Row> claims;
  for (const postgres::Row& r : (*gone)[1]) claims.emplace(r.text(0), r);
  SettledBatch batch;
  batch.archived.reserve(entries.size());
  batch.entries.reserve(entries.size());
  bool all_current = by_id.size() == entries.size();
  for (const BatchCompletion& e : entries) {
    if (!all_current) break;
    auto it = by_id.find(e.job_id);
    // A job listed twice was taken by its first entry.
    if (it == by_id.end() || it->second.status != JobStatus::Running || (ns && it->second.namespace_ != ns)) {
      all_current = false;
      break;
    }
    if (e.fence) {
      auto claim = claims.find(e.job_id);
      if (it->second.retry_count != e.fence->attempt ||
          (claim != claims.end() && !postgres::claim_admits(claim->second, 1, e.fence->owner, e.fence->epoch))) {
        all_current = false;
        break;
      }
    }
    Job& j = batch.archived.emplace_back(std::move(it->second));
    by_id.erase(it);
    sc::set_completed(j, e.result, now);
    batch.entries.push_back(&e);
    batch.ids.push_back(e.job_id);
  }
  if (!all_current) {
    ORVANE_TRY(conn.rollback());
    return false;
  }
  const std::vector<Statement> writes = settle_writes(batch, now, wake_channel, true);
  ORVANE_TRY(commit_settle_writes(conn, writes, released));
  return true;
}

}  // namespace

Result<std::vector<FenceCheck>> PostgresStorage::complete_batch(const std::vector<BatchCompletion>& entries,
                                                                const std::optional<std::string>& ns) const {
  if (entries.empty()) return std::vector<FenceCheck>{};
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const BatchCompletion& e : entries) ids.push_back(e.job_id);
  const bool fenced = std::any_of(entries.begin(), entries.end(), [](const BatchCompletion& e) { return e.fence; });
  // Two round trips: BEGIN with the reads (or the deletes) of the batch's
  // rows, then every write of the batch with the COMMIT. A result batch
  // waits for the server twice, not five times.
  bool released = false;
  auto settled = with_connection([&](Connection& conn) -> Result<std::vector<FenceCheck>> {
    // As complete_job: dated once the connection is held.
    const int64_t now = now_ms();
    auto quick = settle_all_current(conn, entries, ids, ns, now, shared_->wake_channel, released);
    ORVANE_TRY(quick);
    if (*quick) return std::vector<FenceCheck>(entries.size(), FenceCheck::Current);
    // Some entry is superseded, missing, listed twice or held: the batch's
    // rows are read locked and each entry decided on its own. A row another
    // transaction holds is left out of the locked read, and found by the
    // plain read after it: that entry is set aside. (A claim's row is
    // waited for: no writer holds one for long, and a claim left out would
    // read as no claim at all.)
    std::vector<Statement> reads{postgres::for_update_skipping_held(postgres::jobs_by_ids(ids)),
                                 postgres::live_job_ids(ids)};
    if (fenced) reads.push_back(postgres::for_update(sc::claim_fences_of_jobs(kDialect, ids)));
    auto read = conn.begin_with_reads("BEGIN", reads);
    ORVANE_TRY(read);
    std::vector<Job> found;
    std::unordered_set<std::string> locked;
    for (const postgres::Row& r : (*read)[0]) {
      Job j = postgres::job_from_row(r);
      locked.insert(j.id);
      if (j.status == JobStatus::Running) found.push_back(std::move(j));
    }
    std::unordered_set<std::string> held;
    for (const postgres::Row& r : (*read)[1]) {
      if (!locked.contains(r.text(0))) held.insert(r.text(0));
    }
    std::unordered_map<std::string, Job*> by_id;
    for (Job& j : found) {
      if (!ns || j.namespace_ == ns) by_id.emplace(j.id, &j);
    }
    std::unordered_map<std::string, postgres::Row> claims;
    if (fenced) {
      for (const postgres::Row& r : (*read)[2]) claims.emplace(r.text(0), r);
    }
    std::unordered_set<std::string_view> done;
    std::vector<FenceCheck> verdicts;
    verdicts.reserve(entries.size());
    SettledBatch batch;
    batch.archived.reserve(entries.size());
    batch.entries.reserve(entries.size());
    for (const BatchCompletion& e : entries) {
      if (held.contains(e.job_id)) {
        verdicts.push_back(FenceCheck::Held);
        continue;
      }
      auto it = by_id.find(e.job_id);
      // A job listed twice is no longer Running the second time.
      const bool running = it != by_id.end() && !done.contains(e.job_id);
      if (e.fence) {
        auto claim = claims.find(e.job_id);
        if (!running || it->second->retry_count != e.fence->attempt ||
            (claim != claims.end() && !postgres::claim_admits(claim->second, 1, e.fence->owner, e.fence->epoch))) {
          verdicts.push_back(FenceCheck::Superseded);
          continue;
        }
      } else if (!running) {
        (void)conn.rollback();
        return fail(CoreError::job_not_found(e.job_id));
      }
      done.insert(e.job_id);
      verdicts.push_back(FenceCheck::Current);
      Job& j = batch.archived.emplace_back(std::move(*it->second));
      sc::set_completed(j, e.result, now);
      batch.entries.push_back(&e);
      batch.ids.push_back(e.job_id);
    }
    const std::vector<Statement> writes = settle_writes(batch, now, shared_->wake_channel, false);
    ORVANE_TRY(commit_settle_writes(conn, writes, released));
    return verdicts;
  });
  if (settled && released) shared_->local_wakes.due();
  return settled;
}

uint32_t PostgresStorage::result_batches_in_flight() const {
  // Two: a batch's settle is two round trips and a commit that waits for the
  // log's flush; two batches side by side wait at once, and the server
  // flushes both commits together. Their row locks never meet (a job is in
  // one batch at a time). A pool too small for a second session beside the
  // claims and maintenance keeps one.
  constexpr uint32_t kSideBySide = 2;
  constexpr uint32_t kFewestSessions = 4;
  return pool().max_size() >= kFewestSessions ? kSideBySide : 1;
}

}  // namespace orvane::storage
