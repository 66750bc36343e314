// Claims of due jobs on PostgreSQL: a queue's claim and the execution-claim
// inserts; the walk over the queues and the other claim-row operations are
// the bodies written once for both SQL backends (sql_common/claim_flow.hpp),
// which tell the claim vacuum of every claim. A queue is claimed first by one
// statement committed on its own (claim_statement.hpp), which locks only the
// rows it takes; when a candidate that needs a look of its own (unfinished
// dependencies, an expiry passed) stops it, the rest is claimed in a short
// transaction whose candidate windows lock their rows. Both lock with FOR
// UPDATE SKIP LOCKED: concurrent schedulers on one database split the due
// jobs between them without waiting, and the conditional update (status
// still Pending) guards against a row that changed between selection and
// update. Thread-safety: as PostgresStorage.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/storage/postgres/claim_statement.hpp"
#include "core/storage/postgres/job_rows.hpp"
#include "core/storage/postgres/postgres_internal.hpp"
#include "core/storage/postgres/sql_db.hpp"
#include "core/storage/sql_common/claim_flow.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/window_claim.hpp"

namespace orvane::storage {

namespace sc = sql_common;
using postgres::Connection;
using postgres::kDialect;
using sc::Statement;

namespace {

using sc::QueueClaim;

// PostgreSQL's steps of a queue's claim by windows
// (sql_common/window_claim.hpp), inside its transaction: a window is read
// whole, its rows locked by this transaction until it ends, and its runnable
// candidates are moved to Running together and read back in one statement.
// With an owner their execution claims are written in the same transaction:
// a row left from an earlier attempt (a put-back that could not clear it) is
// stale and replaced, with a fresh epoch, so that attempt's results stay
// fenced out.
struct WindowSteps {
  using Db = postgres::SqlDb;
  Connection& conn;
  int64_t now;
  std::optional<std::string_view> owner;
  std::vector<std::string> runnable;

  template <class More, class Visit>
  Result<int64_t> each_candidate(const Statement& st, More more, Visit visit) {
    auto rows = conn.query(st);
    ORVANE_TRY(rows);
    for (const postgres::Row& row : *rows) {
      if (!more()) break;
      ORVANE_TRY(visit(postgres::job_from_summary_row(row)));
    }
    return static_cast<int64_t>(rows->size());
  }

  size_t held() const { return runnable.size(); }

  Status start(const Job& cand, QueueClaim&) {
    runnable.push_back(cand.id);
    return {};
  }

  Status end_window(QueueClaim& out) {
    if (runnable.empty()) return {};
    // Dated after this window's dependency reads, not at `now` (the time the
    // caller asked at, before the claim waited for its connection): a job
    // whose dependency completed meanwhile is never recorded as started
    // before that completion.
    const int64_t started_at = std::max(now, now_ms());
    std::vector<Statement> updates;
    updates.reserve(runnable.size());
    for (const std::string& id : runnable) updates.push_back(sc::update_job_start(kDialect, id, started_at));
    auto changed = conn.execute_all(updates);
    ORVANE_TRY(changed);
    std::vector<std::string> started;
    for (size_t i = 0; i < runnable.size(); ++i) {
      if ((*changed)[i] > 0) started.push_back(runnable[i]);
    }
    runnable.clear();
    if (started.empty()) return {};
    auto jobs = postgres::jobs_among_ids_in_status(conn, started, JobStatus::Running, false);
    ORVANE_TRY(jobs);
    std::unordered_map<std::string, Job*> by_id;
    for (Job& j : *jobs) by_id.emplace(j.id, &j);
    for (const std::string& id : started) {
      auto it = by_id.find(id);
      if (it == by_id.end()) return fail(CoreError::database(fmt::format("claimed job {} vanished", id)));
      out.claimed.push_back(std::move(*it->second));
    }
    if (!owner) return {};
    std::vector<Statement> claims;
    claims.reserve(started.size() * 2);
    for (const std::string& id : started) {
      const int64_t epoch = postgres::draw_epoch();
      claims.push_back(sc::delete_claim(kDialect, id));
      claims.push_back(sc::claim_insert(kDialect, {id, std::string(*owner), now, epoch}));
      out.epochs.push_back(epoch);
    }
    ORVANE_TRY(conn.execute_all(claims));
    return {};
  }
};

constexpr size_t kStatementRows = 500;

struct SingleStatementClaim {
  QueueClaim taken;
  // Whether a candidate needing a look of its own stopped it: the windowed
  // claim then takes the rest.
  bool held = false;
};

Result<SingleStatementClaim> claim_in_one_statement(Connection& conn, const std::string& queue, int64_t now,
                                                    const std::optional<std::string>& ns, bool lifo, size_t want,
                                                    std::optional<std::string_view> owner) {
  // The commit waits for its log flush, though a drain of one job per claim
  // then waits for a flush per job. Without the wait a server crash can take
  // back a claim whose job the worker already runs: the fence drops that
  // run's result, but the job, Pending again at the same attempt, runs a
  // second time as that attempt (the fault harness's immediate restarts
  // showed it), where every attempt must run at most once.
  auto rows = conn.query_in_own_transaction(
      postgres::claim_settings(want),
      postgres::claim_statement(queue, now, ns, lifo, want, owner, postgres::StaleClaims::Refuse));
  if (!rows && owner && rows.error().code() == ErrorCode::Database &&
      rows.error().db_kind() == DbErrorKind::UniqueViolation) {
    // A candidate still holds a claim row of an earlier attempt: nothing
    // of that transaction stayed, and the claim is made again over it.
    rows = conn.query_in_own_transaction(
        postgres::claim_settings(want),
        postgres::claim_statement(queue, now, ns, lifo, want, owner, postgres::StaleClaims::Replace));
  }
  ORVANE_TRY(rows);
  SingleStatementClaim out;
  const size_t width = postgres::kClaimStatementJobColumns;
  for (const postgres::Row& row : *rows) {
    out.held = out.held || row.int64(width + 2) > 0;
    if (row.is_null(0)) continue;  // nothing started: the one row of counts
    out.taken.claimed.push_back(postgres::job_from_row(row));
    if (owner) {
      if (row.is_null(width)) {
        return fail(CoreError::database(fmt::format("claimed job {} got no execution claim", row.text(0))));
      }
      out.taken.epochs.push_back(row.int64(width));
    }
  }
  return out;
}

// A queue's claim: the single statement first, then the windowed claim in a
// transaction of its own for what is left when a candidate held it up.
Result<QueueClaim> claim_queue_on(Connection& conn, const std::string& queue, int64_t now,
                                  const std::optional<std::string>& ns, bool lifo, int64_t window, size_t want,
                                  std::optional<std::string_view> owner) {
  QueueClaim out;
  bool held = false;
  // A statement takes at most kStatementRows jobs, so a big batch binds
  // no more epochs at once than that.
  while (out.claimed.size() < want) {
    const size_t ask = std::min(want - out.claimed.size(), kStatementRows);
    auto quick = claim_in_one_statement(conn, queue, now, ns, lifo, ask, owner);
    if (!quick) {
      if (out.claimed.empty()) return fail(std::move(quick.error()));
      ORVANE_LOG_WARN(postgres::kLogTarget, "claim: queue '{}' failed after {} jobs were claimed; returning them: {}",
                      queue, out.claimed.size(), quick.error().message());
      return out;
    }
    const size_t got = quick->taken.claimed.size();
    std::move(quick->taken.claimed.begin(), quick->taken.claimed.end(), std::back_inserter(out.claimed));
    out.epochs.insert(out.epochs.end(), quick->taken.epochs.begin(), quick->taken.epochs.end());
    held = quick->held;
    if (held || got < ask) break;
  }
  if (!held || out.claimed.size() >= want) return out;
  auto rest = postgres::run_in_transaction(
      conn,
      [&](Connection& c) {
        WindowSteps steps{c, now, owner, {}};
        return sc::claim_by_windows(steps, queue, now, ns, lifo, window, want - out.claimed.size());
      },
      postgres::kClaimBegin);
  if (!rest) {
    if (out.claimed.empty()) return fail(std::move(rest.error()));
    // What the single statement took is committed and Running: it is
    // returned for the caller to dispatch or put back, never left for nobody.
    ORVANE_LOG_WARN(postgres::kLogTarget, "claim: queue '{}' failed after {} jobs were claimed; returning them: {}",
                    queue, out.claimed.size(), rest.error().message());
    return out;
  }
  std::move(rest->claimed.begin(), rest->claimed.end(), std::back_inserter(out.claimed));
  out.epochs.insert(out.epochs.end(), rest->epochs.begin(), rest->epochs.end());
  std::move(rest->expired.begin(), rest->expired.end(), std::back_inserter(out.expired));
  return out;
}

}  // namespace

namespace postgres {

Result<sc::QueueClaim> claim_queue(const PostgresStorage& store, const std::string& queue, int64_t now,
                                   const std::optional<std::string>& ns, bool lifo, int64_t window, size_t want,
                                   std::optional<std::string_view> owner) {
  return store.with_connection(
      [&](Connection& conn) { return claim_queue_on(conn, queue, now, ns, lifo, window, want, owner); });
}

}  // namespace postgres

using postgres::SqlDb;

uint32_t PostgresStorage::claim_concurrency() const {
  // Eight: with one job a claim, the commits that share a flush are what
  // carries a drain on a disk that flushes slowly, and a pass never has more
  // than the job channel's free places to fill (twice the executors). Batch
  // claims side by side are fewer: as many batches as the places hold.
  constexpr uint32_t kClaimsInFlight = 8;
  // One session stays free for the result loop and one for maintenance: a
  // heartbeat that waited on claims for a session could make a live worker
  // look dead to its peers. A worker of one-job claims side by side settles
  // one result batch at a time (worker_run::result_batches_in_flight), the
  // second batch's session being the claims': a claim more in flight puts
  // more commits in a flush, which is what a slow disk's drain waits on.
  constexpr uint32_t kept_free = 2;
  const uint32_t size = pool().max_size();
  return std::clamp<uint32_t>(size > kept_free ? size - kept_free : 1, 1, kClaimsInFlight);
}

Result<std::vector<std::optional<int64_t>>> PostgresStorage::claim_executions(const std::vector<std::string>& ids,
                                                                              std::string_view owner) const {
  using Epochs = std::vector<std::optional<int64_t>>;
  if (ids.empty()) return Epochs{};
  const int64_t now = now_ms();
  std::vector<sc::ClaimRow> rows;
  rows.reserve(ids.size());
  for (const std::string& id : ids) rows.push_back({id, std::string(owner), now, postgres::draw_epoch()});
  return transaction([&](Connection& conn) -> Result<Epochs> {
    std::unordered_map<std::string, int64_t> written;
    for (const Statement& st : sc::claim_insert_batch(rows)) {
      auto got = conn.query(st);
      ORVANE_TRY(got);
      for (const postgres::Row& r : *got) written[r.text(0)] = r.int64(1);
    }
    Epochs epochs;
    epochs.reserve(ids.size());
    for (const std::string& id : ids) {
      auto it = written.find(id);
      epochs.push_back(it == written.end() ? std::nullopt : std::optional<int64_t>(it->second));
    }
    return epochs;
  });
}

Result<std::optional<int64_t>> PostgresStorage::claim_execution(std::string_view id, std::string_view owner) const {
  return with_connection([&](Connection& conn) -> Result<std::optional<int64_t>> {
    const int64_t epoch = postgres::draw_epoch();
    auto n = conn.execute(sc::claim_insert_if_absent({std::string(id), std::string(owner), now_ms(), epoch}));
    ORVANE_TRY(n);
    if (*n == 0) return std::optional<int64_t>();
    return std::optional<int64_t>(epoch);
  });
}

}  // namespace orvane::storage
