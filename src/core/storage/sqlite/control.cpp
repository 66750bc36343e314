// Job control on request on SQLite: cancel a Pending job, flag a Running one,
// set progress, take every Pending job of a task or queue out in bounded
// passes, and the retention purge of archived jobs.
//
//   Pending --cancel_job--> Cancelled (archived), then its dependents
//   Pending --revoke_task / purge_queue--> Cancelled "revoked" / "purged"
//           (archived, 500 per pass), then their dependents
//   Running --request_cancel--> Running with cancel_requested = 1
// Thread-safety: as SqliteStorage.

#include "core/storage/sqlite/sqlite_internal.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/purge.hpp"
#include "core/storage/sqlite/control_internal.hpp"
#include "core/storage/sqlite/dependents_internal.hpp"
#include "core/storage/sqlite/job_flow_internal.hpp"

namespace orvane::storage {

namespace {
constexpr std::string_view kArchive = "archived_jobs";
}  // namespace

namespace sqlite {

Result<uint64_t> take_out_in_passes(const SqliteStorage& storage,
                                    const std::function<Statement()>& select, int64_t now,
                                    std::string_view reason, std::string_view operation,
                                    const std::function<void(const std::vector<Job>&)>& observer) {
  uint64_t total = 0;
  for (;;) {
    auto pass = storage.write_tx([&](Connection& conn) -> Result<std::vector<Job>> {
      auto jobs = query_jobs(conn, select(), &job_from_row);
      ORVANE_TRY(jobs);
      return take_out_jobs(conn, std::move(*jobs), now, reason);
    });
    ORVANE_TRY(pass);
    total += pass->size();
    if (!pass->empty()) {
      if (observer) observer(*pass);
      cascade_logged(storage, *pass, kReasonCancelled, operation);
    }
    if (static_cast<int64_t>(pass->size()) < kPassSize) return total;
  }
}

}  // namespace sqlite

Result<std::pair<bool, std::vector<Job>>> SqliteStorage::cancel_job(std::string_view id,
                                                                    const std::optional<std::string>& ns) const {
  using Out = std::pair<bool, std::vector<Job>>;
  const int64_t now = now_ms();
  auto cancelled = write_tx([&](Connection& conn) -> Result<bool> {
    auto job = sqlite::query_job(conn, sc::pending_job_by_id(kDialect, id), &sqlite::job_from_row);
    ORVANE_TRY(job);
    if (!*job || !sqlite::visible_in((*job)->namespace_, ns)) return false;
    Job j = std::move(**job);
    j.status = JobStatus::Cancelled;
    j.completed_at = now;
    ORVANE_TRY(sqlite::archive_job(conn, j));
    return true;
  });
  ORVANE_TRY(cancelled);
  if (!*cancelled) return Out{false, {}};
  auto dependents = cascade_to_dependents(id, sqlite::kReasonCancelled, ns);
  ORVANE_TRY(dependents);
  return Out{true, std::move(*dependents)};
}

Result<bool> SqliteStorage::request_cancel(std::string_view id, const std::optional<std::string>& ns) const {
  return with_connection([&](Connection& conn) -> Result<bool> {
    auto n = conn.execute(sc::update_job_cancel_requested(kDialect, id, sqlite::ns_view(ns)));
    ORVANE_TRY(n);
    return *n > 0;
  });
}

Status SqliteStorage::update_progress(std::string_view id, int32_t progress,
                                      const std::optional<std::string>& ns) const {
  if (static_cast<uint32_t>(progress) > 100) {
    return fail(CoreError::other("progress must be between 0 and 100"));
  }
  return with_connection([&](Connection& conn) -> Status {
    auto n = conn.execute(sc::update_job_progress(kDialect, id, progress, sqlite::ns_view(ns)));
    ORVANE_TRY(n);
    if (*n == 0) return fail(CoreError::job_not_found(std::string(id)));
    return {};
  });
}

Result<uint64_t> SqliteStorage::revoke_task(std::string_view task_name,
                                            const std::optional<std::string>& ns) const {
  return sqlite::take_out_in_passes(
      *this, [&] { return sc::pending_batch_of_task(kDialect, task_name, sqlite::ns_view(ns)); }, now_ms(),
      "revoked", "revoke_task", {});
}

Result<uint64_t> SqliteStorage::purge_queue(std::string_view queue, const std::optional<std::string>& ns) const {
  return sqlite::take_out_in_passes(
      *this, [&] { return sc::pending_batch_of_queue(kDialect, queue, sqlite::ns_view(ns)); }, now_ms(),
      "purged", "purge_queue", {});
}

Result<uint64_t> SqliteStorage::purge_completed_with_ttl(std::optional<int64_t> cutoff,
                                                         const std::optional<std::string>& ns) const {
  const int64_t now = now_ms();
  if (cutoff && *cutoff > now) {
    // A cutoff ahead of the clock comes from a negative age and would delete
    // every archived job: refuse it rather than widen the purge.
    return fail(CoreError::config(
        fmt::format("purge cutoff {} lies after the current time {}; retention windows must not be negative",
                    *cutoff, now)));
  }
  auto batch_of = [&](std::function<Cond()> where) {
    return [this, where, &ns](int64_t size) -> Result<uint64_t> {
      return write_tx([&](Connection& conn) -> Result<uint64_t> {
        sc::Select select(kArchive, {col(kArchive, "id")});
        select.where(where());
        if (ns) select.and_where(sc::eq(col(kArchive, "namespace"), val(Value::text(*ns))));
        const Statement st = select.limit(size).render(kDialect);
        auto ids = sqlite::query_texts(conn, st);
        ORVANE_TRY(ids);
        return sqlite::delete_children_chunked(conn, *ids, false);
      });
    };
  };
  uint64_t total = 0;
  if (cutoff) {
    const int64_t c = *cutoff;
    auto first = sc::purge::batched_delete(std::nullopt, batch_of([c] {
      return Cond::is_null(col("archived_jobs", "result_ttl_ms")) &&
             Cond::cmp(col("archived_jobs", "completed_at"), CmpOp::Lt, val(Value::int64(c)));
    }));
    ORVANE_TRY(first);
    total += *first;
  }
  auto second = sc::purge::batched_delete(std::nullopt, batch_of([now] {
    return Cond::is_not_null(col("archived_jobs", "result_ttl_ms")) &&
           Cond::is_not_null(col("archived_jobs", "completed_at")) &&
           Cond::cmp(sc::Expr::add(col("archived_jobs", "completed_at"), col("archived_jobs", "result_ttl_ms")),
                     CmpOp::Lt, val(Value::int64(now)));
  }));
  ORVANE_TRY(second);
  return total + *second;
}

}  // namespace orvane::storage
