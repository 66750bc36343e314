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
// fenced out. The epochs are drawn before the transaction, one per job it
// may take, so that a claim whose answer is lost can be found by them.
struct WindowSteps {
  using Db = postgres::SqlDb;
  Connection& conn;
  int64_t now;
  std::optional<std::string_view> owner;
  const std::vector<int64_t>& epochs;
  std::vector<std::string> runnable;
  size_t next_epoch = 0;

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
      const int64_t epoch = next_epoch < epochs.size() ? epochs[next_epoch] : postgres::draw_epoch();
      ++next_epoch;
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

// One fresh epoch per job a claim may take, drawn before it is sent.
std::vector<int64_t> fresh_epochs(std::optional<std::string_view> owner, size_t want) {
  std::vector<int64_t> epochs;
  if (!owner) return epochs;
  epochs.reserve(want);
  for (size_t i = 0; i < want; ++i) epochs.push_back(postgres::draw_epoch());
  return epochs;
}

// A claim sent and not answered may have committed: kept, by its owner,
// time and epochs, for the owner's next claims to look up (take_lost_claims).
bool note_if_lost(const PostgresStorage& store, const CoreError& error, std::optional<std::string_view> owner,
                  int64_t now, const std::vector<int64_t>& epochs) {
  if (!owner || !error.unanswered() || epochs.empty()) return false;
  store.lost_claims().add(*owner, now, epochs);
  return true;
}

Result<SingleStatementClaim> claim_in_one_statement(Connection& conn, const std::string& queue, int64_t now,
                                                    const std::optional<std::string>& ns, bool lifo, size_t want,
                                                    std::optional<std::string_view> owner,
                                                    const std::vector<int64_t>& epochs) {
  // The commit waits for its log flush, though a drain of one job per claim
  // then waits for a flush per job. Without the wait a server crash can take
  // back a claim whose job the worker already runs: the fence drops that
  // run's result, but the job, Pending again at the same attempt, runs a
  // second time as that attempt (the fault harness's immediate restarts
  // showed it), where every attempt must run at most once.
  auto rows = conn.query_in_own_transaction(
      postgres::claim_settings(want),
      postgres::claim_statement(queue, now, ns, lifo, want, owner, epochs, postgres::StaleClaims::Refuse));
  if (!rows && owner && rows.error().code() == ErrorCode::Database &&
      rows.error().db_kind() == DbErrorKind::UniqueViolation) {
    // A candidate still holds a claim row of an earlier attempt: nothing
    // of that transaction stayed, and the claim is made again over it.
    rows = conn.query_in_own_transaction(
        postgres::claim_settings(want),
        postgres::claim_statement(queue, now, ns, lifo, want, owner, epochs, postgres::StaleClaims::Replace));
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
// `lost` is set when a claim of it went unanswered (note_if_lost).
Result<QueueClaim> claim_queue_on(const PostgresStorage& store, Connection& conn, const std::string& queue, int64_t now,
                                  const std::optional<std::string>& ns, bool lifo, int64_t window, size_t want,
                                  std::optional<std::string_view> owner, bool& lost) {
  QueueClaim out;
  bool held = false;
  // A statement takes at most kStatementRows jobs, so a big batch binds
  // no more epochs at once than that.
  while (out.claimed.size() < want) {
    const size_t ask = std::min(want - out.claimed.size(), kStatementRows);
    const std::vector<int64_t> epochs = fresh_epochs(owner, ask);
    auto quick = claim_in_one_statement(conn, queue, now, ns, lifo, ask, owner, epochs);
    if (!quick) {
      lost = note_if_lost(store, quick.error(), owner, now, epochs) || lost;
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
  const std::vector<int64_t> epochs = fresh_epochs(owner, want - out.claimed.size());
  auto rest = postgres::run_in_transaction(
      conn,
      [&](Connection& c) {
        WindowSteps steps{c, now, owner, epochs, {}};
        return sc::claim_by_windows(steps, queue, now, ns, lifo, window, want - out.claimed.size());
      },
      postgres::kClaimBegin);
  if (!rest) {
    lost = note_if_lost(store, rest.error(), owner, now, epochs) || lost;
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

// The jobs of one lost claim still Running under it, appended to `out` with
// their epochs; how many.
Result<size_t> find_lost_claim(Connection& conn, const LostClaim& lost, QueueClaim& out) {
  auto rows = conn.query(postgres::lost_claim_lookup(lost.owner, lost.now, lost.epochs));
  ORVANE_TRY(rows);
  const size_t width = postgres::kClaimStatementJobColumns;
  for (const postgres::Row& row : *rows) {
    out.claimed.push_back(postgres::job_from_row(row));
    out.epochs.push_back(row.int64(width));
  }
  return rows->size();
}

// Looks up the lost claims of `owner` that are due, until `out` holds `want`
// jobs; whatever they took is claimed by this call, so the owner runs those
// jobs at once rather than leave them Running until their time-out. Those
// not found, or whose lookup failed, are kept for a later look, those not
// looked up given back for the next claim (lost_claims.hpp): a one-job
// claim returns only its first job, and must not be handed the jobs of
// several.
void take_lost_claims(const PostgresStorage& store, std::string_view owner, size_t want, QueueClaim& out) {
  std::vector<LostClaim> due = store.lost_claims().take_due(owner);
  if (due.empty()) return;
  std::vector<LostClaim> unsettled;
  std::vector<LostClaim> failed;
  std::vector<LostClaim> untried;
  size_t found = 0;
  bool ran = false;
  (void)store.with_connection([&](Connection& conn) -> Status {
    ran = true;
    for (size_t i = 0; i < due.size(); ++i) {
      LostClaim& lost = due[i];
      if (out.claimed.size() >= want) {
        untried.push_back(std::move(lost));
        continue;
      }
      auto n = find_lost_claim(conn, lost, out);
      if (!n) {
        // The rest wait for a later look, this one among them.
        for (size_t j = i; j < due.size(); ++j) failed.push_back(std::move(due[j]));
        return fail(std::move(n.error()));
      }
      if (*n == 0) unsettled.push_back(std::move(lost));
      found += *n;
    }
    return {};
  });
  // No connection to look on: every entry waits for a later look.
  if (!ran) failed = std::move(due);
  if (found > 0) {
    ORVANE_LOG_WARN(postgres::kLogTarget,
                    "the reply to a claim was lost; found the {} job(s) it claimed for {} and took them", found, owner);
  }
  store.lost_claims().keep(std::move(unsettled));
  store.lost_claims().retry(std::move(failed));
  store.lost_claims().give_back(std::move(untried));
}

// Appends `rest` to `out`.
void append_claim(QueueClaim& out, QueueClaim rest) {
  std::move(rest.claimed.begin(), rest.claimed.end(), std::back_inserter(out.claimed));
  out.epochs.insert(out.epochs.end(), rest.epochs.begin(), rest.epochs.end());
  std::move(rest.expired.begin(), rest.expired.end(), std::back_inserter(out.expired));
}

}  // namespace

namespace postgres {

// The owner's lost claims come first: the jobs they took count against
// `want`. A claim of this call that goes unanswered is looked up at once
// on a fresh connection, and again later while that finds nothing.
Result<sc::QueueClaim> claim_queue(const PostgresStorage& store, const std::string& queue, int64_t now,
                                   const std::optional<std::string>& ns, bool lifo, int64_t window, size_t want,
                                   std::optional<std::string_view> owner) {
  QueueClaim out;
  if (owner && want > 0) take_lost_claims(store, *owner, want, out);
  if (want > 0 && out.claimed.size() >= want) return out;
  bool lost = false;
  auto claimed = store.with_connection([&](Connection& conn) {
    return claim_queue_on(store, conn, queue, now, ns, lifo, window, want - out.claimed.size(), owner, lost);
  });
  if (claimed) append_claim(out, std::move(*claimed));
  if (lost && out.claimed.size() < want) take_lost_claims(store, *owner, want, out);
  if (!claimed) {
    if (out.claimed.empty()) return fail(std::move(claimed.error()));
    ORVANE_LOG_WARN(postgres::kLogTarget, "claim: queue '{}' failed after {} jobs were claimed; returning them: {}",
                    queue, out.claimed.size(), claimed.error().message());
  }
  return out;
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
