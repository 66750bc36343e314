// The members of the session interface (sql_db.hpp) that are the same on both
// SQL backends, written once: a backend's SqlDb derives from
// SqlDbBase<SqlDb, Connection, readers...> (CRTP) and keeps only what its
// dialect does its own way. The row readers are the backend's own (its Row
// type differs), given as template arguments so that each read calls them
// directly.
//
//   Summary            a live job row of the summary columns
//   ArchivedSummary    an archived job row of the summary columns
//   Full               a live job row of the full columns
//
// `Self` gives job_by_id(conn, id), insert_job_rows(conn, job, deps) and
// Session, its side of the facade's SQL session (pooled_sessions.hpp).
// Thread-safety: as the backend's SqlDb.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/built_job.hpp"
#include "core/storage/sql_common/cascade_flow.hpp"
#include "core/storage/sql_common/claim_guard.hpp"
#include "core/storage/sql_common/job_row_flow.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/pooled_sessions.hpp"
#include "core/storage/sql_common/sql_db.hpp"
#include "core/storage/sql_common/statement.hpp"
#include "core/storage/sql_common/transaction_frame.hpp"

namespace orvane::storage::sql_common {

template <class Self, class Conn, auto Summary, auto ArchivedSummary, auto Full>
struct SqlDbBase {
  static Result<std::vector<Job>> jobs(Conn& conn, const Statement& st) { return read_jobs(conn, st, Summary); }
  static Result<std::vector<Job>> archived_jobs(Conn& conn, const Statement& st) {
    return read_jobs(conn, st, ArchivedSummary);
  }
  static Result<std::optional<Job>> job(Conn& conn, const Statement& st) { return read_job(conn, st, Full); }
  static Result<std::vector<Job>> full_jobs(Conn& conn, const Statement& st) { return read_jobs(conn, st, Full); }
  static Result<std::vector<std::string>> texts(Conn& conn, const Statement& st) { return first_texts(conn, st); }
  static auto live_job(Conn& conn, std::string_view id) { return Self::job_by_id(conn, id); }
  // A new job's row, without dependencies.
  static Status insert_job(Conn& conn, const Job& job) { return Self::insert_job_rows(conn, job, {}); }
  static CoreError abort_signal() { return sql_common::abort_signal(); }
  // A new job's writes in a write transaction of their own (enqueue_flow.hpp),
  // where the backend has no cheaper way to send them.
  Status insert_alone(const BuiltJob& b) const {
    const Self& self = static_cast<const Self&>(*this);
    return self.write_tx([&](Conn& conn) { return self.insert_new(conn, b); });
  }
  Status insert_batch_alone(std::span<const JobRow> rows, std::span<const BuiltJob> built) const {
    const Self& self = static_cast<const Self&>(*this);
    return self.write_tx([&](Conn& conn) { return self.insert_batch(conn, rows, built); });
  }

  static auto take_out_jobs(Conn& conn, std::vector<Job> jobs, int64_t now, std::string_view reason) {
    return take_out_jobs_on<Self>(conn, std::move(jobs), now, reason);
  }
  // The fence of a running attempt (claim_guard.hpp, over Self::guard_state).
  static auto claim_guard(Conn& conn, std::string_view job_id, std::string_view owner, int32_t attempt,
                          std::optional<int64_t> epoch, const std::optional<std::string>& ns, bool adopt) {
    return claim_guard_on<Self>(conn, job_id, owner, attempt, epoch, ns, adopt, false);
  }
  // The look at a candidate before it starts (candidate_screen.hpp).
  static auto expire_candidate(Conn& conn, std::string_view id, int64_t now) {
    return expire_candidate_on<Self>(conn, id, now);
  }
  // The transaction's connection for a layer's own statements
  // (tied_enqueue_flow.hpp); it never ends the transaction.
  static std::unique_ptr<SqlSession> session_over(Conn& conn) {
    return std::make_unique<TxSession<typename Self::Session>>(conn);
  }
  // The Pending dependents of jobs just ended cancelled; a failure is logged.
  void cascade_logged(const std::vector<Job>& ended, std::string_view reason, std::string_view operation) const {
    sql_common::cascade_logged(static_cast<const Self&>(*this), ended, reason, operation);
  }
};

}  // namespace orvane::storage::sql_common
