// A job and its tie to a record of the layer above (job_tie.hpp), written
// once for both SQL backends: the unique key's holder is looked up, the
// layer's claim ties the record to the holder or to the new job, and only
// then, when the claim tied it, are the new job's rows written, all in the
// one write transaction. Two callers of one record are kept apart by the
// claim itself: on SQLite the write transaction holds the database from its
// begin; on PostgreSQL the claim's UPDATE locks the record's row, so the
// second caller waits for the first to commit and then finds the tie. A
// lost race on the unique key (a writer outside this flow) fails the insert,
// which rolls the claim back with it, and the flow runs again. A job shed by
// its namespace quota is written, once tied, as its dead-letter row (the
// rows record_shed_jobs writes), in the same transaction.
//
// What the session adds (sql_db.hpp):
//   Db::session_over(conn)  the transaction's connection as an SqlSession,
//                           for the claim's own statements
// Runs on the caller's thread.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "core/records/core_error.hpp"
#include "core/records/job_tie.hpp"
#include "core/storage/sql_common/built_job.hpp"
#include "core/storage/sql_common/enqueue_flow.hpp"
#include "core/storage/sql_common/job_row_flow.hpp"
#include "core/storage/sql_common/shed_flow.hpp"

namespace orvane::storage::sql_common {

inline constexpr std::string_view kTiedEnqueueContended = "enqueue_tied: unique key contended across retries";

template <class Db>
Result<TiedEnqueue> enqueue_tied(const Db& db, NewJob input, const SqlTieClaim& claim, const ShedRow* shed) {
  using Out = TiedEnqueue;
  if (shed && !shed->row.error)
    return fail(CoreError::other(fmt::format("shed job {} carries no dead-letter reason", shed->row.id)));
  const std::optional<std::string> marker = shed ? std::optional<std::string>(shed->marker) : std::nullopt;
  BuiltJob b = build_job(std::move(input));
  for (int attempt = 0; attempt < enqueue_detail::kUniqueAttempts; ++attempt) {
    auto out = db.write_tx([&](auto& conn) -> Result<Out> {
      std::optional<Job> holder;
      if (b.job.unique_key) {
        auto found = find_unique_holder_on<Db>(conn, *b.job.unique_key, b.job.namespace_);
        ORVANE_TRY(found);
        holder = std::move(*found);
      }
      auto session = Db::session_over(conn);
      auto answer = claim(*session, holder ? holder->id : shed ? shed->row.id : b.job.id);
      ORVANE_TRY(answer);
      if (answer->kind != TieAnswer::Kind::Tied) return Out{std::move(*answer), std::nullopt};
      if (holder) return Out{std::move(*answer), std::move(holder)};
      if (shed) {
        ORVANE_TRY(write_shed_row<Db>(conn, shed->row, *shed->row.error, marker, now_ms()));
        answer->created = true;
        return Out{std::move(*answer), shed->row};
      }
      ORVANE_TRY(enqueue_detail::check_all<Db>(conn, b));
      ORVANE_TRY(db.insert_new(conn, b));
      answer->created = true;
      return Out{std::move(*answer), b.job};
    });
    if (out || !enqueue_detail::is_unique_violation(out.error()))
      return told_whether_stored(std::move(out), {shed ? &shed->row.id : &b.job.id, 1});
  }
  return fail(CoreError::other(std::string(kTiedEnqueueContended)));
}

}  // namespace orvane::storage::sql_common
