// Claims of due jobs on SQLite: a queue's claim, stepping a cursor of
// candidates, and the execution-claim inserts; the walk over the queues and
// the other claim-row operations are the bodies written once for both SQL
// backends (sql_common/claim_flow.hpp). Each queue is claimed in its own
// BEGIN IMMEDIATE transaction, so two claimers on one file never take the
// same job and a long batch does not hold the write lock across queues. A
// claim that names its owner writes the execution claims in that same
// transaction: there is no moment at which a job is Running and nobody's
// claim, so a claimer killed at any point leaves only jobs the orphan scan
// can see. Thread-safety: as SqliteStorage.
#include <algorithm>
#include <limits>

#include "core/records/clock.hpp"
#include "core/storage/sql_common/claim_flow.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/window_claim.hpp"
#include "core/storage/sqlite/sql_db.hpp"

namespace orvane::storage {

namespace {

using sc::QueueClaim;

// The execution claim of a job just moved to Running. A row left from an
// earlier attempt (a put-back that could not clear it) is stale: replaced,
// with a fresh epoch, so that attempt's results stay fenced out.
// Nearly always there is none, so the insert is tried first and the row
// deleted only when the insert meets it.
Result<int64_t> write_claim(Connection& conn, const std::string& id, std::string_view owner, int64_t now) {
  const int64_t epoch = sqlite::draw_epoch();
  const sc::ClaimRow row{id, std::string(owner), now, epoch};
  auto inserted = conn.execute(sc::claim_insert(kDialect, row));
  if (inserted) return epoch;
  if (inserted.error().db_kind() != DbErrorKind::UniqueViolation) return fail(std::move(inserted.error()));
  ORVANE_TRY(conn.execute(sc::delete_claim(kDialect, id)));
  ORVANE_TRY(conn.execute(sc::claim_insert(kDialect, row)));
  return epoch;
}

// SQLite's steps of a queue's claim (sql_common/window_claim.hpp), inside the
// claim's BEGIN IMMEDIATE transaction. Candidates are stepped one at a time:
// a claim that is satisfied by its first rows never reads or decodes the
// rest of the window. Only the candidate in hand is ever changed while the
// cursor is open, and a change moves it out of the Pending range the cursor
// walks, so later rows are those an up-front read would have returned.
struct CursorSteps {
  using Db = sqlite::SqlDb;
  Connection& conn;
  int64_t now;
  // The start recorded for each job claimed: read once the write lock is
  // held, so no job is dated before a completion of its dependency that
  // committed while the claim waited for the lock (`now`, the time the
  // caller asked at, may be older than that).
  int64_t started;
  std::optional<std::string_view> owner;

  template <class More, class Visit>
  Result<int64_t> each_candidate(const Statement& st, More more, Visit visit) {
    auto cursor = conn.cursor(st);
    ORVANE_TRY(cursor);
    int64_t seen = 0;
    while (more()) {
      auto row = cursor->next();
      ORVANE_TRY(row);
      if (!*row) break;
      ++seen;
      ORVANE_TRY(visit(sqlite::job_from_row(**row)));
    }
    return seen;
  }

  // Started as it comes, so nothing is ever held for the window's end.
  static size_t held() { return 0; }
  static Status end_window(QueueClaim&) { return {}; }

  Status start(const Job& cand, QueueClaim& out) {
    auto changed = conn.execute(sc::update_job_start(kDialect, cand.id, started));
    ORVANE_TRY(changed);
    if (*changed == 0) return {};
    // The row came whole with the window and the update changed only these
    // two fields: the claimed job is the candidate as started, with no
    // read-back.
    Job job = cand;
    job.status = JobStatus::Running;
    job.started_at = started;
    if (owner) {
      auto epoch = write_claim(conn, cand.id, *owner, now);
      ORVANE_TRY(epoch);
      out.epochs.push_back(*epoch);
    }
    out.claimed.push_back(std::move(job));
    return {};
  }
};

}  // namespace

namespace sqlite {

Result<sc::QueueClaim> claim_queue(const SqliteStorage& store, const std::string& queue, int64_t now,
                                   const std::optional<std::string>& ns, bool lifo, int64_t window, size_t want,
                                   std::optional<std::string_view> owner) {
  return store.write_tx([&](Connection& conn) {
    CursorSteps steps{conn, now, std::max(now, now_ms()), owner};
    return sc::claim_by_windows(steps, queue, now, ns, lifo, window, want);
  });
}

}  // namespace sqlite

using sqlite::SqlDb;

Result<std::vector<std::optional<int64_t>>> SqliteStorage::claim_executions(const std::vector<std::string>& ids,
                                                                            std::string_view owner) const {
  using Epochs = std::vector<std::optional<int64_t>>;
  if (ids.empty()) return Epochs{};
  const int64_t now = now_ms();
  return write_tx([&](Connection& conn) -> Result<Epochs> {
    Epochs epochs;
    epochs.reserve(ids.size());
    for (const std::string& id : ids) {
      const int64_t epoch = sqlite::draw_epoch();
      auto r = conn.execute(sc::claim_insert(kDialect, {id, std::string(owner), now, epoch}));
      if (r) {
        epochs.emplace_back(epoch);
      } else if (r.error().db_kind() == DbErrorKind::UniqueViolation) {
        epochs.emplace_back(std::nullopt);
      } else {
        return fail(std::move(r.error()));
      }
    }
    return epochs;
  });
}

Result<std::optional<int64_t>> SqliteStorage::claim_execution(std::string_view id, std::string_view owner) const {
  return with_writer([&](Connection& conn) -> Result<std::optional<int64_t>> {
    const int64_t epoch = sqlite::draw_epoch();
    auto r = conn.execute(sc::claim_insert(kDialect, {std::string(id), std::string(owner), now_ms(), epoch}));
    if (r) return std::optional<int64_t>(epoch);
    if (r.error().db_kind() == DbErrorKind::UniqueViolation) return std::optional<int64_t>();
    return fail(std::move(r.error()));
  });
}

}  // namespace orvane::storage
